#pragma once
// The databases a synchronization task addresses: a scope (one of the owner's connections, a
// database and a schema) opened as an adapter, the name of the database instance it points at,
// and the source side of a comparison as a snapshot: captured live from a schema, or a stored
// offline snapshot narrowed to the request.
//
// Errors are finished user messages; a database failure never carries the driver's own text.
#include <string>
#include <string_view>
#include <tuple>

#include "database/adapter.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "workbench/tasks.h"

namespace vorn::workbench {

// A data capture reads at most this many rows over all its tables; a compare reads at most as
// many rows of one target table.
inline constexpr std::int64_t rowBudget = 100000;
// A target table of more rows than that; the comparison refuses it, and a verification cannot
// read it back.
inline constexpr std::string_view tooManyTargetRows = "目标表超过当前比对行数限制。";

// An offline snapshot as the package validation stores it under "snapshots": only tasks of its
// owner may use it.
struct savedSnapshot {
  std::string Owner;
  domain::Snapshot Snapshot;
};

struct openedScope {
  domain::Connection connection;
  database::Adapter adapter;  // the caller closes it
};

// Closes an opened scope's pool on every way out of a task body.
struct closeOnExit {
  database::Adapter& adapter;
  ~closeOnExit() { (void)adapter.Close(); }
};

// The owner's connection, opened on the scope's database with its in-memory password.
platform::Result<openedScope> openScope(const platform::Context& ctx, repository& store, std::string_view owner,
                                        std::string_view connectionID, std::string_view database,
                                        std::string_view schema);

// engine "/" host ":" port "/" database: the host in lower case without one trailing ".", in
// brackets when it holds a ":". Two saved connections to one server and database share it.
std::string scopeKey(const domain::Connection& connection, const domain::Scope& scope);

// The request's source schema read live: its tables' structure, and for "data" their rows
// (at most rowBudget in all) from one read-only repeatable-read transaction.
platform::Result<domain::Snapshot> captureSource(const platform::Context& ctx, const job& j,
                                                 const taskRequest& request);

// The source of a compare: the live capture, or with "snapshotId" the owner's stored offline
// snapshot narrowed to the request's kind and tables.
platform::Result<domain::Snapshot> sourceFor(const platform::Context& ctx, const job& j, const taskRequest& request);

// A database failure as a task's error: `prefix` and the failure's user message, without the
// driver's error. A failure that is the stop of the task keeps that kind, so the task ends
// "cancelled" rather than "failed".
platform::Error databaseError(const platform::Error& err, std::string_view prefix = {});

// Reads the first JSON value of the file into `out`, numbers kept as their text; keys the
// record does not know are ignored and nothing after that value is read.
template <class T>
platform::Status readJSONFile(const std::string& path, T& out) {
  auto text = platform::fs::ReadFile(path);
  if (!text) return platform::Fail(std::move(text.error()));
  platform::json::Decoder decoder(*text);
  auto value = platform::json::Next<T>(decoder);
  if (!value) return platform::Fail(std::move(value.error()));
  if (!*value) return platform::Fail("EOF");
  out = std::move(**value);
  return {};
}

}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::savedSnapshot> {
  using T = vorn::workbench::savedSnapshot;
  static constexpr std::string_view name = "savedSnapshot";
  static constexpr auto fields = std::make_tuple(Field("owner", &T::Owner), Field("snapshot", &T::Snapshot));
};
