#pragma once
// What both live statement tests share: plan tables built by hand, and running the statements the
// way applying a plan does, checking every expected row count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/json/value.h"
#include "platform/sql/db.h"
#include "transfer/data_statements.h"
#include "transfer/tables_test.h"

namespace vorn::transfer::live {

namespace sql = platform::sql;

using fixture::column;

// A data plan of one table whose target has the given columns.
inline PlanTable planFor(const std::string& table, std::vector<domain::Column> columns,
                         std::string mode) {
  PlanTable plan;
  plan.Name = table;
  plan.Source.Name = table;
  plan.Source.Kind = "table";
  plan.Source.Columns = columns;
  plan.Source.IncludeData = true;
  domain::DbTable target;
  target.Name = table;
  target.Kind = "table";
  target.Columns = std::move(columns);
  std::vector<std::string> keys;
  for (const auto& c : target.Columns)
    if (c.PrimaryKey) keys.push_back(c.Name);
  if (!keys.empty())
    target.Indexes = {domain::DbIndex{.Name = "pk", .Columns = keys, .Unique = true,
                                      .Primary = true, .Partial = false}};
  plan.Target = std::move(target);
  plan.WriteMode = std::move(mode);
  plan.Data = std::vector<DataChange>{};
  return plan;
}

inline platform::json::Value num(std::string_view text) { return platform::json::Value::Number(text); }

// notes(body, n) without a key, truncated and then given a row of defaults and one written row.
inline PlanTable keylessNotes(std::string bodyType, std::string nType) {
  PlanTable plan = planFor("notes", {column("body", std::move(bodyType)), column("n", std::move(nType))},
                           "truncate-insert");
  plan.Data->push_back(DataChange{.Key = "#1", .Status = "insert", .Write = domain::Row{}});
  plan.Data->push_back(DataChange{
      .Key = "#2", .Status = "insert", .Write = domain::Row{{"n", num("5")}, {"body", "z"}}});
  return plan;
}

inline PlanConfig configFor(std::string engine, std::string schema) {
  PlanConfig c;
  c.Kind = "data";
  c.TargetEngine = std::move(engine);
  c.TargetSchema = std::move(schema);
  return c;
}

// Runs the statements in order (inside one transaction, except the non-transactional ones) and
// returns the rows each affected.
inline std::vector<int64_t> run(sql::DB& db, const std::vector<Statement>& statements) {
  const auto bg = platform::Context::Background();
  std::vector<int64_t> affected;
  std::optional<sql::Tx> tx;
  for (const auto& s : statements) {
    platform::Result<sql::ExecResult> r;
    if (s.NonTransactional) {
      r = db.ExecContext(bg, s.SQL, s.Args);
    } else {
      if (!tx) {
        auto begun = db.BeginTx(bg);
        EXPECT_TRUE(begun) << begun.error().message();
        if (!begun) return affected;
        tx = std::move(*begun);
      }
      r = tx->ExecContext(bg, s.SQL, s.Args);
    }
    EXPECT_TRUE(r) << s.SQL << ": " << (r ? "" : r.error().message());
    if (!r) return affected;
    affected.push_back(r->RowsAffected);
  }
  if (tx) {
    EXPECT_TRUE(tx->Commit());
  }
  return affected;
}

// The expected counts of the statements; -1 for those without one.
inline std::vector<int64_t> expected(const std::vector<Statement>& statements) {
  std::vector<int64_t> out;
  for (const auto& s : statements) out.push_back(s.ExpectAffected.value_or(-1));
  return out;
}

// The counts, with -1 for the statements that expect none (their count is the server's own).
inline std::vector<int64_t> checked(const std::vector<Statement>& statements,
                                    std::vector<int64_t> affected) {
  for (size_t i = 0; i < affected.size() && i < statements.size(); ++i)
    if (!statements[i].ExpectAffected) affected[i] = -1;
  return affected;
}

}  // namespace vorn::transfer::live
