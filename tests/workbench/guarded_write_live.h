#pragma once
// What the live tests of the guarded write share: the plan of one table made from the source and
// target as read, a table state reader as the apply task's, and one write with its intents kept.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "closed_loop/loop.h"
#include "database/adapter.h"
#include "database/rows.h"
#include "platform/json/record.h"
#include "transfer/plan.h"
#include "workbench/compare.h"
#include "workbench/guarded_write.h"

namespace vorn::workbench::live {

// The apply task's table state reader; `onRead` sees each transaction a read ran in.
inline tableStateFunc tableStateReader(std::function<void(platform::sql::Tx&)> onRead = {}) {
  return [onRead](const platform::Context& ctx, database::Adapter& adapter, platform::sql::Tx* tx,
                  const domain::Scope& target, std::string_view name, std::string_view kind,
                  bool present) -> platform::Result<std::optional<domain::DbTable>> {
    if (present && tx != nullptr && onRead) onRead(*tx);
    return tableState(ctx, adapter, tx, target, name, kind, present);
  };
}

// The plan of one table between two schemas of the adapter's database (or two databases of one
// server), stored and read back as the workbench keeps it.
inline void planTable(database::Adapter& source, database::Adapter& target, const platform::Context& ctx,
                      std::string_view engine, const std::string& src, const std::string& dst,
                      const std::string& table, const std::string& kind, const std::string& mode,
                      closedloop::loopResult& out) {
  const bool data = kind == "data";
  auto sourceTable = data ? closedloop::readTable(source, ctx, src, table) : source.Table(ctx, src, table);
  ASSERT_TRUE(sourceTable) << sourceTable.error().message();
  std::vector<domain::DbTable> targets;
  auto listed = target.Tables(ctx, dst);
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& t : *listed) {
    if (t.Name != table) continue;
    // The comparison reads the structure alone for a structure plan and for a table it empties.
    auto read = !data || mode == "truncate-insert" ? target.Table(ctx, dst, table)
                                                   : closedloop::readTable(target, ctx, dst, table);
    ASSERT_TRUE(read) << read.error().message();
    targets.push_back(std::move(*read));
  }
  domain::Snapshot snapshot = closedloop::snapshotOf(engine, src, std::move(*sourceTable), data);
  out.config = data ? closedloop::dataConfig(engine, dst, table, mode)
                    : transfer::PlanConfig{.Kind = "structure",
                                           .TargetEngine = std::string(engine),
                                           .TargetMode = engine == "OceanBase" ? "MySQL" : "",
                                           .TargetSchema = dst};
  auto plans = transfer::MakePlan(snapshot, targets, out.config);
  ASSERT_TRUE(plans) << plans.error().message();
  ASSERT_EQ(plans->size(), 1u);
  out.plan = std::move(plans->front());
  out.config.SourceEngine = std::string(engine);
  out.config.SourceMode = snapshot.SourceMode;
  closedloop::reload(out);
}

// Whether the table exists in the schema now, as the apply task sees it when the table's turn
// begins.
inline bool present(database::Adapter& adapter, const platform::Context& ctx, const std::string& schema,
                    const std::string& table) {
  auto listed = adapter.Tables(ctx, schema);
  EXPECT_TRUE(listed) << listed.error().message();
  if (!listed) return false;
  for (const auto& t : *listed)
    if (t.Name == table) return true;
  return false;
}

// `q` with "$S" standing for `schema`.
inline std::string inSchema(std::string q, const std::string& schema) {
  for (size_t at; (at = q.find("$S")) != std::string::npos;) q.replace(at, 2, schema);
  return q;
}

// Runs each statement in `schema`; the first failure fails the test (check HasFatalFailure).
inline void execEach(platform::sql::DB& db, const std::vector<std::string>& statements, const std::string& schema) {
  for (const auto& statement : statements) {
    const std::string q = inSchema(statement, schema);
    auto r = db.ExecContext(platform::Context::Background(), q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
}

// The one text a query in `schema` answers.
inline std::string queryText(platform::sql::DB& db, const std::string& query, const std::string& schema) {
  const std::string q = inSchema(query, schema);
  std::string out;
  auto st = db.QueryRowContext(platform::Context::Background(), q).Scan(out);
  EXPECT_TRUE(st) << q << ": " << (st ? "" : st.error().message());
  return out;
}

struct recordedWrite {
  targetWrite result;
  std::vector<applyIntent> intents;  // each call of the intent callback, as the task would store it
};

inline recordedWrite write(database::Adapter& adapter, const platform::Context& ctx, const domain::Scope& scope,
                           const closedloop::loopResult& plan, bool isPresent, const tableStateFunc& reader) {
  recordedWrite out;
  auto record = [&](const std::string& beforeHash, std::optional<int64_t> rowsCleared) -> platform::Status {
    applyIntent intent{.PlanID = "plan", .Table = plan.plan.Name, .Tables = {plan.plan.Name},
                       .BeforeHash = beforeHash, .RowsCleared = rowsCleared, .StructureColumns = {}};
    // Stored as JSON text: it must survive the trip.
    auto text = platform::json::Marshal(intent);
    if (!text) return platform::Fail(text.error());
    auto back = platform::json::Unmarshal<applyIntent>(*text);
    if (!back) return platform::Fail(back.error());
    out.intents.push_back(std::move(*back));
    return {};
  };
  out.result = writeTarget(ctx, adapter, scope, plan.plan, plan.config, isPresent, record, reader);
  return out;
}

inline std::string messageOf(const targetWrite& w) { return w.error ? w.error->message() : ""; }

}  // namespace vorn::workbench::live
