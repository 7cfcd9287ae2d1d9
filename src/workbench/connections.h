#pragma once
// The connections API: testing, saving and deleting a caller's database connections and
// browsing their databases, schemas, tables and rows; and the classification of database
// failures into an API code and a fixed user message, which every handler that touches a
// database uses, so that a driver's own text (which may quote a connection string) never
// reaches the user.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/adapter.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/json/record.h"
#include "workbench/store.h"

namespace vorn::workbench {

// The body of the test and save routes.
struct connectionRequest {
  domain::Connection Connection;
  std::string Password;
  std::string Database;
};

// The time each kind of request may spend with the database; tests shorten them.
struct connectionLimits {
  std::chrono::milliseconds test{12000};
  std::chrono::milliseconds browse{30000};
};

// The routes under "connection-tests" (`first`) and "connections" for the owner; `parts` are
// the path parts after the first.
void serveConnections(platform::http::ResponseWriter& w, platform::http::Request& r, repository& store,
                      std::string_view owner, std::string_view first, const std::vector<std::string>& parts,
                      const connectionLimits& limits = {});

// POST connections: stores the body's connection for the owner and keeps, replaces or forgets
// its password. Answers the stored connection, or the error.
void saveConnection(platform::http::ResponseWriter& w, platform::http::Request& r, repository& store,
                    std::string_view owner);
// DELETE connections/{id}: removes the connection and its password.
void deleteConnection(platform::http::ResponseWriter& w, repository& store, std::string_view owner,
                      std::string_view id);

// A known engine, a port of 1 to 65535, a host and user that are not blank, and a host free of
// the characters that would make it something else than a host name in a connection string.
bool validConnection(const domain::Connection& c);
// Whether a stored password of one may be used for the other: hosts equal ignoring letter
// case; ports, users, engines and modes exactly equal.
bool sameCredentialsEndpoint(const domain::Connection& a, const domain::Connection& b);

struct dbFailure {
  std::string code;
  std::string message;
};
// The API code (`defaultCode` unless the failure names one) and the fixed user message of a
// database failure, chosen by the error's kinds and server error through its whole chain.
dbFailure classifyDatabaseFailure(const platform::Error& err, std::string_view defaultCode);
// The SQLSTATE a failure stands for: the MySQL-protocol numbers that have one mapped, else the
// server's own SQLSTATE of the PostgreSQL-family drivers; empty otherwise.
std::string dbFailureSQLState(const platform::Error& err);
// Answers 502 for a failed connect; a login failure without a password asks for one.
void connectionFailure(platform::http::ResponseWriter& w, const platform::Error& err, bool passwordUsed);

// The catalog tree of one database: every schema, the current one first, with the tables of
// the selected schema (`schema`, else the current one, else the first) only.
platform::Result<std::vector<domain::DbDatabase>> catalog(const platform::Context& ctx, database::Adapter& adapter,
                                                          std::string_view database, std::string_view schema);

// The page a "table-rows" query asks for: limit 1 to 200 (else 50), offset 0 or more (else 0).
struct rowWindow {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};
rowWindow rowWindowOf(std::string_view limit, std::string_view offset);

}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::connectionRequest> {
  using T = vorn::workbench::connectionRequest;
  static constexpr std::string_view name = "connectionRequest";
  static constexpr auto fields = std::make_tuple(Field("connection", &T::Connection), Field("password", &T::Password),
                                                 Field("database", &T::Database));
};
