#pragma once
// The steps of the loop that do not depend on the engine.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "database/adapter.h"
#include "database/rows.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/text/format.h"
#include "transfer/plan.h"
#include "transfer/statements.h"
#include "transfer/verify.h"

namespace vorn::closedloop {

// A table as the workbench reads it: its structure and all of its rows.
inline platform::Result<domain::DbTable> readTable(database::Adapter& adapter,
                                                   const platform::Context& ctx,
                                                   std::string_view schema, std::string_view name) {
  auto table = adapter.Table(ctx, schema, name);
  if (!table) return platform::Fail(std::move(table.error()));
  auto page = database::Rows(adapter, ctx, schema, name, database::kMaxPageRows, 0);
  if (!page) return platform::Fail(std::move(page.error()));
  table->Rows = page->toRows();
  return table;
}

// The statements that must run on their own first, then the rest in one transaction, each
// touching exactly the rows it expects.
inline platform::Status apply(database::Adapter& target, const platform::Context& ctx,
                              const std::vector<transfer::Statement>& statements) {
  std::optional<platform::sql::Tx> tx;
  for (const auto& statement : statements) {
    platform::Result<platform::sql::ExecResult> result;
    if (statement.NonTransactional) {
      if (tx) return platform::Fail("a non-transactional statement after the transaction began");
      result = target.ExecContext(ctx, statement.SQL, statement.Args);
    } else {
      if (!tx) {
        auto begun = target.BeginTx(ctx);
        if (!begun) return platform::Fail(std::move(begun.error()));
        tx = std::move(*begun);
      }
      result = tx->ExecContext(ctx, statement.SQL, statement.Args);
    }
    if (!result) return platform::Fail(std::move(result.error()));
    if (statement.ExpectAffected && result->RowsAffected != *statement.ExpectAffected)
      return platform::Fail(platform::Sprintf("%s: %d rows affected, %d expected", statement.SQL,
                                              result->RowsAffected, *statement.ExpectAffected));
  }
  return tx ? tx->Commit() : platform::Status{};
}

struct loopResult {
  transfer::PlanTable plan;
  transfer::PlanConfig config;
  std::vector<transfer::Statement> statements;
};

// The workbench stores the plan and its settings as JSON and reads them back before each later
// step; the source settings, which are not stored, it refills from the snapshot. Storing the
// reloaded plan again must give the same text.
inline void reload(loopResult& loop) {
  auto plan = platform::json::Marshal(loop.plan);
  ASSERT_TRUE(plan) << plan.error().message();
  auto config = platform::json::Marshal(loop.config);
  ASSERT_TRUE(config) << config.error().message();
  auto planBack = platform::json::Unmarshal<transfer::PlanTable>(*plan);
  ASSERT_TRUE(planBack) << planBack.error().message();
  auto configBack = platform::json::Unmarshal<transfer::PlanConfig>(*config);
  ASSERT_TRUE(configBack) << configBack.error().message();
  auto again = platform::json::Marshal(*planBack);
  ASSERT_TRUE(again);
  ASSERT_EQ(*again, *plan);
  configBack->SourceEngine = loop.config.SourceEngine;
  configBack->SourceMode = loop.config.SourceMode;
  configBack->SourceVersion = loop.config.SourceVersion;
  loop.plan = std::move(*planBack);
  loop.config = std::move(*configBack);
}

inline domain::Snapshot snapshotOf(std::string_view engine, const std::string& schema,
                                   domain::DbTable table, bool data) {
  domain::SnapshotTable captured;
  static_cast<domain::DbTable&>(captured) = std::move(table);
  captured.IncludeStructure = true;
  captured.IncludeData = data;
  if (data) captured.RowCount = static_cast<int32_t>(captured.Rows->size());
  return domain::Snapshot{.ID = "closed-loop",
                          .Engine = std::string(engine),
                          .SourceMode = engine == "OceanBase" ? "MySQL" : "",
                          .Schema = schema,
                          .Tables = {std::move(captured)}};
}

inline transfer::PlanConfig dataConfig(std::string_view engine, const std::string& targetSchema,
                                       const std::string& table, const std::string& mode) {
  return transfer::PlanConfig{.Kind = "data",
                              .TargetEngine = std::string(engine),
                              .TargetMode = engine == "OceanBase" ? "MySQL" : "",
                              .TargetSchema = targetSchema,
                              .WriteModes = std::map<std::string, std::string>{{table, mode}}};
}

// The two engines of a loop: the same one for a loop within one engine.
struct engines {
  std::string_view source;
  std::string_view target;
  engines(std::string_view engine) : source(engine), target(engine) {}
  engines(std::string_view s, std::string_view t) : source(s), target(t) {}
};

// The row changes a data plan of the table would make now (upsert).
inline platform::Result<size_t> pendingChanges(database::Adapter& source,
                                               database::Adapter& target,
                                               const platform::Context& ctx,
                                               engines engine,
                                               const std::string& sourceSchema,
                                               const std::string& targetSchema,
                                               const std::string& table) {
  auto sourceTable = readTable(source, ctx, sourceSchema, table);
  if (!sourceTable) return platform::Fail(std::move(sourceTable.error()));
  auto targetTable = readTable(target, ctx, targetSchema, table);
  if (!targetTable) return platform::Fail(std::move(targetTable.error()));
  auto plans = transfer::MakePlan(
      snapshotOf(engine.source, sourceSchema, std::move(*sourceTable), true), {*targetTable},
      dataConfig(engine.target, targetSchema, table, "upsert"));
  if (!plans) return platform::Fail(std::move(plans.error()));
  const transfer::PlanTable& plan = plans->front();
  if (plan.DataIssues && !plan.DataIssues->empty())
    return platform::Fail(transfer::joinIssues(*plan.DataIssues));
  return plan.Data ? plan.Data->size() : 0;
}

// Reads the source and the target table, plans the data of the one table in the given write
// mode, builds its statements and runs them on the target.
inline void planAndApply(database::Adapter& source, database::Adapter& target,
                         const platform::Context& ctx, engines engine,
                         const std::string& sourceSchema, const std::string& targetSchema,
                         const std::string& table, const std::string& mode, loopResult& out,
                         const std::optional<domain::RuleSet>& rules = std::nullopt) {
  auto sourceTable = readTable(source, ctx, sourceSchema, table);
  ASSERT_TRUE(sourceTable) << sourceTable.error().message();
  auto targetTable = readTable(target, ctx, targetSchema, table);
  ASSERT_TRUE(targetTable) << targetTable.error().message();

  domain::Snapshot snapshot =
      snapshotOf(engine.source, sourceSchema, std::move(*sourceTable), true);
  out.config = dataConfig(engine.target, targetSchema, table, mode);
  out.config.Rule = rules;
  auto plans = transfer::MakePlan(snapshot, {*targetTable}, out.config);
  ASSERT_TRUE(plans) << plans.error().message();
  ASSERT_EQ(plans->size(), 1u);
  out.plan = std::move(plans->front());
  ASSERT_FALSE(out.plan.DataIssues && !out.plan.DataIssues->empty())
      << transfer::joinIssues(*out.plan.DataIssues);
  // The stored plan's target is the table as read: same fingerprint.
  auto planned = transfer::Fingerprint(*out.plan.Target);
  auto read = transfer::Fingerprint(*targetTable);
  ASSERT_TRUE(planned && read);
  EXPECT_EQ(*planned, *read);

  // The workbench refills the source settings of a stored plan before applying it.
  out.config.SourceEngine = std::string(engine.source);
  out.config.SourceMode = snapshot.SourceMode;
  reload(out);
  if (::testing::Test::HasFatalFailure()) return;
  auto statements = transfer::BuildChanges(out.plan, out.config);
  ASSERT_TRUE(statements) << statements.error().message();
  out.statements = std::move(*statements);
  auto applied = apply(target, ctx, out.statements);
  std::string sql;
  for (const auto& st : out.statements) sql += st.SQL + "\n";
  ASSERT_TRUE(applied) << applied.error().message() << "\n" << sql;
}

// Plans the structure of the one table (the target may lack it), builds the selected actions and
// runs them on the target.
inline void planAndApplyStructure(database::Adapter& source, database::Adapter& target,
                                  const platform::Context& ctx, engines engine,
                                  const std::string& sourceSchema, const std::string& targetSchema,
                                  const std::string& table, loopResult& out,
                                  const std::optional<domain::RuleSet>& rules = std::nullopt) {
  auto sourceTable = source.Table(ctx, sourceSchema, table);
  ASSERT_TRUE(sourceTable) << sourceTable.error().message();
  std::vector<domain::DbTable> targets;
  auto listed = target.Tables(ctx, targetSchema);
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& t : *listed) {
    if (t.Name != table) continue;
    auto targetTable = target.Table(ctx, targetSchema, table);
    ASSERT_TRUE(targetTable) << targetTable.error().message();
    targets.push_back(std::move(*targetTable));
  }
  domain::Snapshot snapshot =
      snapshotOf(engine.source, sourceSchema, std::move(*sourceTable), false);
  out.config = transfer::PlanConfig{.Kind = "structure",
                                    .TargetEngine = std::string(engine.target),
                                    .TargetMode = engine.target == "OceanBase" ? "MySQL" : "",
                                    .TargetSchema = targetSchema};
  out.config.Rule = rules;
  auto plans = transfer::MakePlan(snapshot, targets, out.config);
  ASSERT_TRUE(plans) << plans.error().message();
  ASSERT_EQ(plans->size(), 1u);
  out.plan = std::move(plans->front());
  ASSERT_FALSE(out.plan.StructureIssues && !out.plan.StructureIssues->empty())
      << transfer::joinIssues(*out.plan.StructureIssues);
  out.config.SourceEngine = std::string(engine.source);
  out.config.SourceMode = snapshot.SourceMode;
  reload(out);
  if (::testing::Test::HasFatalFailure()) return;
  auto statements = transfer::BuildChanges(out.plan, out.config);
  ASSERT_TRUE(statements) << statements.error().message();
  out.statements = std::move(*statements);
  ASSERT_FALSE(out.statements.empty());
  auto applied = apply(target, ctx, out.statements);
  std::string sql;
  for (const auto& st : out.statements) sql += st.SQL + "\n";
  ASSERT_TRUE(applied) << applied.error().message() << "\n" << sql;
}

// Verification reads the plan as stored, as the workbench does after applying.
inline std::string verifyRead(const loopResult& loop, const domain::DbTable& readBack) {
  loopResult stored = loop;
  reload(stored);
  if (::testing::Test::HasFatalFailure()) return "the plan did not survive storing";
  auto st = transfer::VerifyTable(stored.plan, stored.config, readBack);
  return st ? std::string() : st.error().message();
}

inline std::string verifyStructureError(const loopResult& loop, database::Adapter& target,
                                        const platform::Context& ctx, const std::string& schema,
                                        const std::string& table) {
  auto readBack = target.Table(ctx, schema, table);
  if (!readBack) return "read: " + readBack.error().message();
  return verifyRead(loop, *readBack);
}

inline std::string verifyError(const loopResult& loop, database::Adapter& target,
                               const platform::Context& ctx, const std::string& schema,
                               const std::string& table) {
  auto readBack = readTable(target, ctx, schema, table);
  if (!readBack) return "read: " + readBack.error().message();
  return verifyRead(loop, *readBack);
}

// A column type and distinct values of it, each an SQL literal (NULL included where the column
// allows it).
struct valueCase {
  std::string name;  // of the test: letters, digits and '_'
  std::string type;
  std::vector<std::string> values;
  // Where the engine writes a value in its canonical form: the value the target then holds,
  // one per value (empty: each value as it is).
  std::vector<std::string> stored{};
  // Put before the statements that insert the literals (session settings).
  std::string insertPrefix{};

  valueCase expected() const {
    valueCase e = *this;
    if (!stored.empty()) e.values = stored;
    return e;
  }
};
inline void PrintTo(const valueCase& c, std::ostream* os) { *os << c.name; }
inline std::string valueCaseName(const ::testing::TestParamInfo<valueCase>& info) {
  return info.param.name;
}

// The rows of a value case, for "INSERT INTO t VALUES ...". The source holds each value twice
// (rows 1..n and n+1..2n); the target holds rows 1..n with the values shifted by one. So each
// value is written once by an update, whose guard sees another of the values as the row's
// current one, and once by an insert.
inline std::string valueRows(const valueCase& c, bool source) {
  const size_t n = c.values.size();
  std::string out;
  for (size_t i = 0; i < (source ? 2 * n : n); ++i) {
    if (!out.empty()) out += ", ";
    const std::string& v = source ? c.values[i % n] : c.values[(i + 1) % n];
    out += "(" + std::to_string(i + 1) + ", " + v + ")";
  }
  return out;
}

inline std::string rowsJSON(const domain::DbTable& t) {
  auto text = platform::json::Marshal(t.Rows);
  return text ? *text : "unwritable rows: " + text.error().message();
}

// Plans, applies and verifies a value case set up by valueRows in table `table`, then checks
// that the target reads back exactly as table `expect` of the source schema (the source rows
// of c.expected()) and that a new plan finds nothing to do.
inline void valuesComeBack(database::Adapter& source, database::Adapter& target,
                           const platform::Context& ctx, engines engine,
                           const std::string& sourceSchema, const std::string& targetSchema,
                           const std::string& table, const std::string& expect,
                           const valueCase& c) {
  loopResult loop;
  planAndApply(source, target, ctx, engine, sourceSchema, targetSchema, table, "upsert", loop);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(loop.plan.Data);
  size_t updates = 0, inserts = 0;
  for (const auto& change : *loop.plan.Data) (change.Status == "update" ? updates : inserts)++;
  EXPECT_EQ(updates, c.values.size());
  EXPECT_EQ(inserts, c.values.size());
  EXPECT_EQ(verifyError(loop, target, ctx, targetSchema, table), "");

  auto wrote = readTable(source, ctx, sourceSchema, expect);
  ASSERT_TRUE(wrote) << wrote.error().message();
  auto readBack = readTable(target, ctx, targetSchema, table);
  ASSERT_TRUE(readBack) << readBack.error().message();
  EXPECT_EQ(rowsJSON(*readBack), rowsJSON(*wrote));

  auto pending = pendingChanges(source, target, ctx, engine, sourceSchema, targetSchema, table);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, 0u);
}

}  // namespace vorn::closedloop
