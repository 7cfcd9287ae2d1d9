#pragma once
// The steps of the loop that do not depend on the engine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/adapter.h"
#include "database/rows.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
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

// Reads the source and the target table, plans the data of the one table in the given write
// mode, builds its statements and runs them on the target.
inline void planAndApply(database::Adapter& source, database::Adapter& target,
                         const platform::Context& ctx, std::string_view engine,
                         const std::string& sourceSchema, const std::string& targetSchema,
                         const std::string& table, const std::string& mode, loopResult& out) {
  auto sourceTable = readTable(source, ctx, sourceSchema, table);
  ASSERT_TRUE(sourceTable) << sourceTable.error().message();
  auto targetTable = readTable(target, ctx, targetSchema, table);
  ASSERT_TRUE(targetTable) << targetTable.error().message();

  domain::SnapshotTable captured;
  static_cast<domain::DbTable&>(captured) = std::move(*sourceTable);
  captured.IncludeStructure = true;
  captured.IncludeData = true;
  captured.RowCount = static_cast<int32_t>(captured.Rows->size());
  domain::Snapshot snapshot{.ID = "closed-loop",
                            .Engine = std::string(engine),
                            .SourceMode = engine == "OceanBase" ? "MySQL" : "",
                            .Schema = sourceSchema,
                            .Tables = {std::move(captured)}};
  out.config =
      transfer::PlanConfig{.Kind = "data",
                           .TargetEngine = std::string(engine),
                           .TargetMode = engine == "OceanBase" ? "MySQL" : "",
                           .TargetSchema = targetSchema,
                           .WriteModes = std::map<std::string, std::string>{{table, mode}}};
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
  out.config.SourceEngine = std::string(engine);
  out.config.SourceMode = snapshot.SourceMode;
  auto statements = transfer::BuildChanges(out.plan, out.config);
  ASSERT_TRUE(statements) << statements.error().message();
  out.statements = std::move(*statements);
  auto applied = apply(target, ctx, out.statements);
  ASSERT_TRUE(applied) << applied.error().message();
}

// Plans the structure of the one table (the target may lack it), builds the selected actions and
// runs them on the target.
inline void planAndApplyStructure(database::Adapter& source, database::Adapter& target,
                                  const platform::Context& ctx, std::string_view engine,
                                  const std::string& sourceSchema, const std::string& targetSchema,
                                  const std::string& table, loopResult& out) {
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
  domain::SnapshotTable captured;
  static_cast<domain::DbTable&>(captured) = std::move(*sourceTable);
  captured.IncludeStructure = true;
  domain::Snapshot snapshot{.ID = "closed-loop",
                            .Engine = std::string(engine),
                            .SourceMode = engine == "OceanBase" ? "MySQL" : "",
                            .Schema = sourceSchema,
                            .Tables = {std::move(captured)}};
  out.config = transfer::PlanConfig{.Kind = "structure",
                                    .TargetEngine = std::string(engine),
                                    .TargetMode = engine == "OceanBase" ? "MySQL" : "",
                                    .TargetSchema = targetSchema};
  auto plans = transfer::MakePlan(snapshot, targets, out.config);
  ASSERT_TRUE(plans) << plans.error().message();
  ASSERT_EQ(plans->size(), 1u);
  out.plan = std::move(plans->front());
  ASSERT_FALSE(out.plan.StructureIssues && !out.plan.StructureIssues->empty())
      << transfer::joinIssues(*out.plan.StructureIssues);
  out.config.SourceEngine = std::string(engine);
  out.config.SourceMode = snapshot.SourceMode;
  auto statements = transfer::BuildChanges(out.plan, out.config);
  ASSERT_TRUE(statements) << statements.error().message();
  out.statements = std::move(*statements);
  ASSERT_FALSE(out.statements.empty());
  auto applied = apply(target, ctx, out.statements);
  std::string sql;
  for (const auto& st : out.statements) sql += st.SQL + "\n";
  ASSERT_TRUE(applied) << applied.error().message() << "\n" << sql;
}

inline std::string verifyStructureError(const loopResult& loop, database::Adapter& target,
                                        const platform::Context& ctx, const std::string& schema,
                                        const std::string& table) {
  auto readBack = target.Table(ctx, schema, table);
  if (!readBack) return "read: " + readBack.error().message();
  auto st = transfer::VerifyTable(loop.plan, loop.config, *readBack);
  return st ? std::string() : st.error().message();
}

inline std::string verifyError(const loopResult& loop, database::Adapter& target,
                               const platform::Context& ctx, const std::string& schema,
                               const std::string& table) {
  auto readBack = readTable(target, ctx, schema, table);
  if (!readBack) return "read: " + readBack.error().message();
  auto st = transfer::VerifyTable(loop.plan, loop.config, *readBack);
  return st ? std::string() : st.error().message();
}

}  // namespace vorn::closedloop
