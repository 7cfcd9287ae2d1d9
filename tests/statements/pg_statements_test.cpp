// The data statements on PostgreSQL, written for KingbaseES and for openGauss: an upsert (one
// insert, one optimistic update), a stale update that must touch nothing, the preview texts run
// as they are, and a truncate-insert into a table without a key.
#include <gtest/gtest.h>

#include "live.h"
#include "platform/text/encoding.h"
#include "support/databases.h"

namespace vorn::transfer {
namespace {

using namespace live;
using testsupport::exec;
using domain::Row;
using platform::Context;

constexpr const char* kDB = "vorn_statements_pg";

sql::DB open(const testsupport::PGServer& pg, const std::string& db) {
  // As the adapter connects to KingbaseES: byte strings go as binary parameters.
  return testsupport::openPG(pg, db, "&binary_parameters=yes");
}

// A fresh schema of its own in the shared test database.
void freshSchema(const testsupport::PGServer& pg, const std::string& schema) {
  const auto bg = Context::Background();
  sql::DB admin = open(pg, "postgres");
  auto tx = admin.BeginTx(bg);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->ExecContext(bg, "SELECT pg_advisory_xact_lock(7711301)"));
  int64_t exists = 0;
  ASSERT_TRUE(admin.QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {kDB})
                  .Scan(exists));
  if (!exists) exec(admin, std::string("CREATE DATABASE ") + kDB);
  ASSERT_TRUE(tx->Commit());
  sql::DB db = open(pg, kDB);
  exec(db, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  exec(db, "CREATE SCHEMA " + schema);
}

class PGStatements : public ::testing::TestWithParam<std::string> {};

TEST_P(PGStatements, RunAndTouchExactlyTheExpectedRows) {
  VORN_REQUIRE_PG(pg);
  const std::string engine = GetParam();
  const bool opengauss = engine == "openGauss";
  const std::string schema = opengauss ? "stmt_opengauss" : "stmt_kingbase";
  freshSchema(pg, schema);
  if (HasFatalFailure()) return;
  sql::DB db = open(pg, kDB);
  const auto bg = Context::Background();
  exec(db, "CREATE TABLE " + schema +
               ".items (id integer PRIMARY KEY, name text, amount numeric(10,2), data bytea, "
               "flag boolean, score double precision, doc json, seen timestamp with time zone)");
  exec(db, "INSERT INTO " + schema +
               ".items VALUES (2, NULL, 1.50, '\\x00ff', true, 0.5, '{\"a\": 1}', "
               "'2024-01-01 00:00:00+00')");
  exec(db, "CREATE TABLE " + schema + ".notes (body text DEFAULT 'none', n integer)");
  exec(db, "INSERT INTO " + schema + ".notes VALUES ('a', 1), ('b', 2), ('c', 3)");

  const PlanConfig config = configFor(engine, schema);
  PlanTable items = planFor("items",
                            {column("id", "integer", true), column("name", "text"),
                             column("amount", "numeric(10,2)"), column("data", "bytea"),
                             column("flag", "boolean"), column("score", "double precision"),
                             column("doc", "json"), column("seen", "timestamp with time zone")},
                            "upsert");
  const std::string ff = platform::text::Base64Encode(std::string("\x00\xff", 2));
  items.Data->push_back(DataChange{
      .Key = "[1]",
      .Status = "insert",
      .Before = {},
      .After = std::nullopt,
      .Write = Row{{"id", num("1")}, {"name", "O'Brien \\ 引号"}, {"amount", "3.5"},
                   {"data", ff}, {"flag", false}, {"score", num("1e6")}, {"doc", nullptr}}});
  Row before{{"id", num("2")},    {"name", nullptr},   {"amount", "1.50"},
             {"data", ff},        {"flag", true},      {"score", num("0.5")},
             {"seen", "2024-01-01T08:00:00+08:00"}};
  Row write{{"name", "x'y"}, {"amount", "2.25"}, {"data", platform::text::Base64Encode("AB")},
            {"score", num("0.25")}, {"seen", "2024-06-01T00:00:00Z"}};
  // The JSON comparison needs the engine's JSON type spelled; openGauss has it built in.
  if (opengauss) {
    before["doc"] = "{\"a\": 1}";
    write["doc"] = "{\"b\": 2}";
  }
  items.Data->push_back(DataChange{.Key = "[2]", .Status = "update", .Before = before,
                                   .After = std::nullopt, .Write = write});

  auto statements = buildDataStatements(items, config, false);
  ASSERT_TRUE(statements) << statements.error().message();
  ASSERT_EQ(statements->size(), 2u);
  EXPECT_EQ(checked(*statements, run(db, *statements)), expected(*statements));

  // The update again: the row no longer holds the planned values, so nothing is touched.
  const std::vector<Statement> stale{(*statements)[1]};
  EXPECT_EQ(run(db, stale), std::vector<int64_t>{0});

  std::string name, amount, data, score, seen;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT name, amount::text, encode(data, 'hex'), score::text, "
                                     "to_char(seen AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') FROM " +
                                         schema + ".items WHERE id = 2")
                  .Scan(name, amount, data, score, seen));
  EXPECT_EQ(name, "x'y");
  EXPECT_EQ(amount, "2.25");
  EXPECT_EQ(data, "4142");
  EXPECT_EQ(score, "0.25");
  EXPECT_EQ(seen, "2024-06-01 00:00");
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT name, encode(data, 'hex'), score::text FROM " + schema +
                                         ".items WHERE id = 1")
                  .Scan(name, data, score));
  EXPECT_EQ(name, "O'Brien \\ 引号");
  EXPECT_EQ(data, "00ff");
  EXPECT_EQ(score, "1000000");

  // The preview texts are SQL too: the same insert under another key, run as printed.
  items.Data->front().Write->insert_or_assign("id", num("3"));
  items.Data->resize(1);
  auto preview = buildDataStatements(items, config, true);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_TRUE(preview->front().Args.empty());
  EXPECT_EQ(run(db, *preview), std::vector<int64_t>{1});
  std::string same = "f";
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT (a.name, a.amount, a.data, a.flag, a.score) IS NOT "
                                     "DISTINCT FROM (b.name, b.amount, b.data, b.flag, b.score) FROM " +
                                         schema + ".items a, " + schema +
                                         ".items b WHERE a.id = 1 AND b.id = 3")
                  .Scan(same));
  EXPECT_EQ(same, "true");

  // Truncate-insert into a table without a key: the old rows go, a default row and one written.
  const PlanTable notes = keylessNotes("text", "integer");
  auto emptied = buildDataStatements(notes, config, false);
  ASSERT_TRUE(emptied) << emptied.error().message();
  ASSERT_EQ(emptied->size(), 3u);
  EXPECT_EQ(checked(*emptied, run(db, *emptied)), expected(*emptied));
  std::string rows;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT string_agg(body || ':' || coalesce(n::text, '-'), ',' "
                                     "ORDER BY body) FROM " + schema + ".notes")
                  .Scan(rows));
  EXPECT_EQ(rows, "none:-,z:5");
}

INSTANTIATE_TEST_SUITE_P(Engines, PGStatements, ::testing::Values("KingbaseES", "openGauss"));

}  // namespace
}  // namespace vorn::transfer
