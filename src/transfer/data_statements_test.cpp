/*
 * Checks the exact SQL text, bind arguments and expected row counts of the data statements for one
 * small table on KingbaseES, openGauss and OceanBase, and the messages of refused plans. Each test
 * fills a tableFixture, adds row changes through insert or update, may then alter the plan, and
 * runs buildDataStatements in bound or preview form; the last one goes through BuildChanges. The
 * tests of manual types and protected values pass copied suppliers with single entries replaced,
 * the others use the engine's own. No database takes part, so a wrong statement shows only as a
 * difference in text, arguments or count.
 */
#include "transfer/data_statements.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/json/value.h"
#include "platform/text/format.h"
#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

namespace sql = platform::sql;
namespace json = platform::json;
using domain::Row;
using fixture::column;

// A table items(id key, a text, b integer, j json) in schema app, planned for data.
struct tableFixture {
  PlanTable plan;
  PlanConfig config;

  // The default mode is upsert because an update is refused under any other write mode. The plan
  // made here already passes the build's entry checks, so a test changes only what it is about.
  explicit tableFixture(std::string engine, std::string mode = "upsert") {
    const bool ocean = engine == "OceanBase";
    config.Kind = "data";
    config.TargetEngine = engine;
    config.TargetSchema = "app";
    // Source and target each get a copy of these columns. A test can therefore add a column to one
    // side and leave the other as it was.
    std::vector<domain::Column> columns{column("id", ocean ? "INT" : "integer", true),
                                        column("a", ocean ? "VARCHAR(20)" : "text"),
                                        column("b", ocean ? "INT" : "integer"),
                                        column("j", ocean ? "JSON" : "json")};
    plan.Name = "items";
    plan.Source.Name = "items";
    plan.Source.Kind = "table";
    plan.Source.Columns = columns;
    plan.Source.IncludeData = true;
    domain::DbTable target;
    target.Name = "items";
    target.Kind = "table";
    target.Columns = columns;
    // The key is stated twice, by the flag on column id and by this index, so a case without key
    // columns has to clear both.
    target.Indexes = {domain::DbIndex{.Name = "pk", .Columns = {"id"}, .Unique = true,
                                      .Primary = true, .Partial = false}};
    plan.Target = target;
    plan.WriteMode = std::move(mode);
    // Data is optional and must hold a vector here, since insert and update below dereference it.
    // Left empty, it gives no row statements at all.
    plan.Data = std::vector<DataChange>{};
  }

  // The builder takes the columns of an INSERT from Write alone. An empty row is allowed and turns
  // into the engine's all-defaults form.
  void insert(Row write) {
    plan.Data->push_back(DataChange{.Key = "#1", .Status = "insert", .Before = {}, .After = write,
                                    .Write = write});
  }
  // The before row must hold the key columns and every written column, because the WHERE tests
  // them all. A before entry that is neither is skipped without an error.
  void update(Row before, Row write) {
    plan.Data->push_back(DataChange{.Key = "[1]", .Status = "update", .Before = std::move(before),
                                    .After = std::nullopt, .Write = std::move(write)});
  }
};

// Numbers are handed over as their text, and the integer columns turn them into 64-bit arguments:
// "7" for id is expected back as int64_t 7.
json::Value num(std::string_view text) { return json::Value::Number(text); }

// Comparing whole lists checks the number and the order of the statements along with their text.
std::vector<std::string> texts(const std::vector<Statement>& statements) {
  std::vector<std::string> out;
  for (const auto& s : statements) out.push_back(s.SQL);
  return out;
}

// Arguments follow the order of the text: new values, then the key, then the old values of the
// written columns. Two written columns and one key give 2 * 2 + 1 = 5 arguments, or 4 when one old
// value is null.
TEST(BuildDataStatements, UpdateBindsSetValuesThenTheOptimisticWhere) {
  const Row before{{"id", num("7")}, {"a", "old"}, {"b", num("1")}};
  const struct {
    std::string engine;
    Row before;
    std::string sql;
    std::vector<sql::Value> args;
  } cases[] = {
      {"KingbaseES", before,
       R"(UPDATE "app"."items" SET "a" = $1, "b" = $2 WHERE "id" = $3 AND "a" = $4 AND "b" = $5)",
       {"new", int64_t{2}, int64_t{7}, "old", int64_t{1}}},
      {"OceanBase", before,
       "UPDATE `app`.`items` SET `a` = ?, `b` = ? WHERE `id` = ? AND `a` = ? AND `b` = ?",
       {"new", int64_t{2}, int64_t{7}, "old", int64_t{1}}},
      // A null before value is tested with IS NULL and binds nothing; later numbers close up.
      {"openGauss", Row{{"id", num("7")}, {"a", nullptr}, {"b", num("1")}},
       R"(UPDATE "app"."items" SET "a" = $1, "b" = $2 WHERE "id" = $3 AND "a" IS NULL AND "b" = $4)",
       {"new", int64_t{2}, int64_t{7}, int64_t{1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    tableFixture f(c.engine);
    // The written columns are listed b before a on purpose. A row iterates in byte order of its
    // names, so the SET list and its arguments still begin with a.
    f.update(c.before, Row{{"b", num("2")}, {"a", "new"}});
    auto got = buildDataStatements(f.plan, f.config, false);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    const Statement& s = got->front();
    EXPECT_EQ(s.SQL, c.sql);
    EXPECT_EQ(s.Args, c.args);
    // The count of 1 is how a stale plan gets noticed: a row that has changed since then no longer
    // matches the WHERE, and the statement touches nothing.
    EXPECT_EQ(s.ExpectAffected, 1);
    EXPECT_FALSE(s.NonTransactional);
  }
}

TEST(BuildDataStatements, WhereColumnsPassThroughTheirComparisonForms) {
  // A key column that is also written is tested twice; the JSON column compares as text.
  tableFixture f("openGauss");
  f.update(Row{{"id", num("7")}, {"j", R"({"k":1})"}}, Row{{"id", num("7")}, {"j", "[]"}});
  auto got = buildDataStatements(f.plan, f.config, false);
  ASSERT_TRUE(got) << got.error().message();
  // The json type of the PostgreSQL family has no equality operator, so column and value both go
  // through text. The SET side needs no such form and keeps its bare placeholder.
  EXPECT_EQ(got->front().SQL,
            R"(UPDATE "app"."items" SET "id" = $1, "j" = $2 WHERE "id" = $3 AND "id" = $4 AND )"
            R"(CAST("j" AS TEXT) = CAST(CAST($5 AS JSON) AS TEXT))");
  // Two SET values, one key test and two written-column tests: $1 is the new id, while $3 and $4
  // both bind the old one.
  EXPECT_EQ(got->front().Args.size(), 5u);

  // On OceanBase the JSON comparison keeps both sides bare. Since id is not written here, it is
  // tested once, as the key.
  tableFixture ocean("OceanBase");
  ocean.update(Row{{"id", num("7")}, {"j", "{}"}}, Row{{"j", "[]"}});
  auto plain = buildDataStatements(ocean.plan, ocean.config, false);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->front().SQL, "UPDATE `app`.`items` SET `j` = ? WHERE `id` = ? AND `j` = ?");
}

TEST(BuildDataStatements, InsertsAndTruncateInOrder) {
  const struct {
    std::string engine, mode;
    std::vector<Row> inserts;
    // The full list in execution order: an emptying statement has to stand before the inserts, or
    // it would remove the new rows.
    std::vector<std::string> sql;
  } cases[] = {
      {"KingbaseES", "upsert", {}, {}},
      // A TRUNCATE would commit on its own on the MySQL protocol.
      {"OceanBase", "truncate-insert", {}, {"DELETE FROM `app`.`items`"}},
      {"openGauss", "truncate-insert", {Row{}},
       {R"(TRUNCATE TABLE "app"."items" CONTINUE IDENTITY RESTRICT)",
        R"(INSERT INTO "app"."items" DEFAULT VALUES)"}},
      {"OceanBase", "insert", {Row{}, Row{{"id", num("1")}, {"a", "x"}, {"b", nullptr}}},
       {"INSERT INTO `app`.`items` () VALUES ()",
        "INSERT INTO `app`.`items` (`a`, `b`, `id`) VALUES (?, ?, ?)"}},
      {"KingbaseES", "insert", {Row{{"id", num("1")}, {"a", "x"}}},
       {R"(INSERT INTO "app"."items" ("a", "id") VALUES ($1, $2))"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.mode);
    tableFixture f(c.engine, c.mode);
    for (const auto& row : c.inserts) f.insert(row);
    auto got = buildDataStatements(f.plan, f.config, false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got), c.sql);
    for (const auto& s : *got) {
      // This holds for TRUNCATE too, which can be rolled back in the PostgreSQL family, so a
      // failing insert also undoes the emptying.
      EXPECT_FALSE(s.NonTransactional) << s.SQL;
      // The emptying statement promises no row count and binds nothing; the row statements after
      // it promise exactly one row each.
      if (s.SQL.starts_with("TRUNCATE") || s.SQL.starts_with("DELETE")) {
        EXPECT_EQ(s.ExpectAffected, std::nullopt);
        EXPECT_TRUE(s.Args.empty());
      } else {
        EXPECT_EQ(s.ExpectAffected, 1);
      }
    }
  }
  // Arguments in column order, a null included.
  tableFixture f("OceanBase", "insert");
  // A null that is inserted takes a placeholder and an argument like other values, unlike a null
  // before value, which becomes IS NULL and binds nothing.
  f.insert(Row{{"id", num("1")}, {"a", "x"}, {"b", nullptr}});
  auto got = buildDataStatements(f.plan, f.config, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->front().Args, (std::vector<sql::Value>{"x", nullptr, int64_t{1}}));
}

TEST(BuildDataStatements, PreviewPrintsLiterals) {
  const struct {
    std::string engine;
    std::string sql;
  } cases[] = {
      {"KingbaseES",
       R"(UPDATE "app"."items" SET "a" = 'it''s', "bin" = decode('4142', 'hex') WHERE "id" = 7 AND )"
       R"("a" IS NULL AND "bin" = decode('', 'hex'))"},
      {"openGauss",
       R"(UPDATE "app"."items" SET "a" = 'it''s', "bin" = decode('4142', 'hex') WHERE "id" = 7 AND )"
       R"("a" IS NULL AND "bin" = decode('', 'hex'))"},
      {"OceanBase",
       "UPDATE `app`.`items` SET `a` = 'it''s', `bin` = X'4142' WHERE `id` = 7 AND `a` IS NULL AND "
       "`bin` = X''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    tableFixture f(c.engine);
    // Adding bin to the target is enough, because the field types used for rendering are derived
    // from the target's columns.
    f.plan.Target->Columns.push_back(column("bin", c.engine == "OceanBase" ? "BLOB" : "bytea"));
    // The quote in it's has to come out doubled inside its literal, and the binary text QUI= comes
    // out as the hex digits 4142 in each engine's own byte literal.
    f.update(Row{{"id", num("7")}, {"a", nullptr}, {"bin", ""}}, Row{{"a", "it's"}, {"bin", "QUI="}});
    auto got = buildDataStatements(f.plan, f.config, true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->front().SQL, c.sql);
    // The byte values of this column stand in the text as literals too, so even they leave no
    // argument behind.
    EXPECT_TRUE(got->front().Args.empty());
    EXPECT_EQ(got->front().ExpectAffected, 1);
  }
}

TEST(BuildDataStatements, RefusalsEndTheBuild) {
  const struct {
    std::string name;
    // Applied to a fixture that would otherwise build, so the refusal comes from this change
    // alone.
    std::function<void(tableFixture&)> change;
    // Compared in full, which also pins down which check speaks first when several could.
    std::string message;
  } cases[] = {
      {"no target", [](tableFixture& f) { f.plan.Target.reset(); }, "目标表未就绪或来源没有采集数据"},
      {"target is a view", [](tableFixture& f) { f.plan.Target->Kind = "view"; },
       "目标表未就绪或来源没有采集数据"},
      {"target of another name", [](tableFixture& f) { f.plan.Target->Name = "other"; },
       "目标表未就绪或来源没有采集数据"},
      {"rows not captured", [](tableFixture& f) { f.plan.Source.IncludeData = false; },
       "目标表未就绪或来源没有采集数据"},
      {"unknown status",
       [](tableFixture& f) {
         // A valid insert goes first, to show that a later failing change fails the whole build
         // and its statement is not returned.
         f.insert(Row{{"id", num("1")}});
         f.plan.Data->push_back(DataChange{.Key = "x", .Status = "delete"});
       },
       "未知数据变更操作"},
      {"update outside upsert",
       [](tableFixture& f) {
         f.plan.WriteMode = "insert";
         f.update(Row{{"id", num("1")}, {"a", "x"}}, Row{{"a", "y"}});
       },
       "更新计划缺少主键、原值或写入字段"},
      {"update without key columns",
       [](tableFixture& f) {
         f.plan.Target->Indexes.clear();
         // With the index gone, the column flags could still name a key, so they are cleared as
         // well.
         for (auto& c : f.plan.Target->Columns) c.PrimaryKey = false;
         f.update(Row{{"id", num("1")}, {"a", "x"}}, Row{{"a", "y"}});
       },
       "更新计划缺少主键、原值或写入字段"},
      {"update writing nothing",
       [](tableFixture& f) { f.update(Row{{"id", num("1")}}, Row{}); },
       "更新计划缺少主键、原值或写入字段"},
      {"update without before values",
       [](tableFixture& f) { f.update(Row{}, Row{{"a", "y"}}); },
       "更新计划缺少主键、原值或写入字段"},
      {"written column without before value",
       [](tableFixture& f) { f.update(Row{{"id", num("1")}}, Row{{"a", "y"}}); },
       "缺少字段 a 的目标原值"},
      {"key column without before value",
       [](tableFixture& f) { f.update(Row{{"a", "x"}}, Row{{"a", "y"}}); },
       "缺少字段 id 的目标原值"},
      {"column not in the target",
       [](tableFixture& f) { f.insert(Row{{"id", num("1")}, {"zz", "y"}}); },
       "字段 zz 未在目标表中定义"},
      {"value that does not fit",
       [](tableFixture& f) { f.insert(Row{{"id", num("1")}, {"b", "many"}}); },
       "字段 b 的值不符合目标字段类型"},
      {"before value that does not fit",
       [](tableFixture& f) { f.update(Row{{"id", "one"}, {"a", "x"}}, Row{{"a", "y"}}); },
       "字段 id 的值不符合目标字段类型"},
      {"preservation asked for a table that cannot keep fields",
       [](tableFixture& f) { f.config.PreserveLocalFields["items"] = true; },
       "当前目标不能保留本地字段，请重新比对"},
      {"preserved fields in the plan without the request",
       [](tableFixture& f) { f.plan.PreservedFields = {"a"}; },
       "计划缺少保留目标本地字段的确认，请重新比对"},
      {"unproved protected column",
       [](tableFixture& f) {
         // No row change is added: a protected column without its proof refuses the plan even when
         // nothing is written to it.
         f.plan.Target->Columns.push_back(column("p", "pg_catalog.byteawithoutordercol"));
       },
       "目标字段 p 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tableFixture f("KingbaseES");
    c.change(f);
    // A preview must refuse whatever the bound build refuses, with the same message; otherwise a
    // plan could be shown that cannot be run.
    for (bool preview : {false, true}) {
      auto got = buildDataStatements(f.plan, f.config, preview);
      // The streamed count is evaluated only when the assertion fails, which is when got does hold
      // statements.
      ASSERT_FALSE(got) << texts(*got).size();
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// A stand-in for the manual-type topic: columns of type tid only mean something in their own
// instance.
platform::Status tidIssue(const domain::Column& c, std::string_view, std::string_view prefix) {
  // The engine is ignored. The prefix comes from the builder, 来源 for source columns and 目标 for
  // target columns, so the message tells which side was refused.
  if (c.Type != "tid") return {};
  return platform::Fail(platform::Sprintf("%s字段 %s（%s）只在本实例有意义", prefix, c.Name, c.Type));
}

TEST(BuildDataStatements, ManualTypeColumnsFailWhenWrittenOrEmptied) {
  structureSuppliers structure = engineStructureSuppliers();
  structure.pgManualColumnIssue = tidIssue;
  dataStatementSuppliers suppliers = engineDataStatementSuppliers();
  // The suppliers keep a bare pointer, so the local copy has to outlive each build that uses them.
  suppliers.structure = &structure;

  tableFixture f("KingbaseES");
  // Only the target gets the column. On the source side the same type would end the build before
  // any change is looked at.
  f.plan.Target->Columns.push_back(column("loc", "tid"));
  f.insert(Row{{"id", num("1")}});
  // Not written: the column does not matter.
  auto fine = buildDataStatements(f.plan, f.config, false, suppliers);
  ASSERT_TRUE(fine) << fine.error().message();

  // The earlier insert stays in the plan; this row alone, by writing loc, turns the target
  // column's noted issue into an error.
  f.insert(Row{{"id", num("2")}, {"loc", "(0,1)"}});
  auto written = buildDataStatements(f.plan, f.config, false, suppliers);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "目标字段 loc（tid）只在本实例有意义");

  // Emptying the table loses its values whether or not they are written.
  f.plan.Data->pop_back();
  // The plan is again the one that built at first, so the write mode is the only difference.
  f.plan.WriteMode = "truncate-insert";
  auto emptied = buildDataStatements(f.plan, f.config, false, suppliers);
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().message(), "目标字段 loc（tid）只在本实例有意义，不能清空目标表");

  // On the source side, preserved columns aside.
  tableFixture g("KingbaseES");
  // This plan has no row changes, yet it is refused: source columns are checked whether or not a
  // change uses them.
  g.plan.Source.Columns.push_back(column("loc", "tid"));
  auto source = buildDataStatements(g.plan, g.config, false, suppliers);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(), "来源字段 loc（tid）只在本实例有意义");
  // Naming loc as preserved exempts it from the source check. A non-empty set also makes the
  // builder demand validatePreservedChanges, so the two entries are replaced together.
  suppliers.preservedLocalFieldsForExecution = [](const PlanTable&, const PlanConfig&)
      -> platform::Result<std::set<std::string>> { return std::set<std::string>{"loc"}; };
  suppliers.validatePreservedChanges = [](const PlanTable&, const fieldMap&)
      -> platform::Result<std::vector<DataChange>> {
    // The plan's own Data is empty, so the UPDATE expected below can only come from this list.
    return std::vector<DataChange>{DataChange{.Key = "[1]",
                                              .Status = "update",
                                              .Before = Row{{"id", num("1")}, {"a", "x"}},
                                              .After = std::nullopt,
                                              .Write = Row{{"a", "y"}}}};
  };
  auto preserved = buildDataStatements(g.plan, g.config, false, suppliers);
  ASSERT_TRUE(preserved) << preserved.error().message();
  // The re-checked changes are the ones written.
  EXPECT_EQ(texts(*preserved), (std::vector<std::string>{
                                   R"(UPDATE "app"."items" SET "a" = $1 WHERE "id" = $2 AND "a" = $3)"}));
}

TEST(BuildDataStatements, ProtectedBeforeValuesCompareBySize) {
  structureSuppliers structure = engineStructureSuppliers();
  // Accepts every plan, so that the build gets as far as comparing protected values, which is what
  // this test is about.
  structure.checkPGProtectedPlan = [](const PlanTable&, const PlanConfig&) -> platform::Status {
    return {};
  };
  dataStatementSuppliers suppliers = engineDataStatementSuppliers();
  suppliers.structure = &structure;

  tableFixture f("openGauss");
  f.plan.Target->Columns.push_back(column("p", "pg_catalog.byteawithoutorderwithequalcol"));
  // This text is the accepted form of an empty protected value: it binds as \x when written and
  // becomes a size test when compared.
  f.update(Row{{"id", num("1")}, {"p", "空密态值"}}, Row{{"p", "空密态值"}});
  auto got = buildDataStatements(f.plan, f.config, false, suppliers);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->front().SQL,
            R"(UPDATE "app"."items" SET "p" = CAST($1 AS pg_catalog.byteawithoutorderwithequalcol) )"
            R"(WHERE "id" = $2 AND pg_catalog.pg_column_size("p") = 1)");
  // Two arguments only, the new value and the key, because the size test carries its constant in
  // the text.
  EXPECT_EQ(got->front().Args, (std::vector<sql::Value>{"\\x", int64_t{1}}));

  // Only the old value changes and the written one stays acceptable, so the refusal comes from the
  // WHERE side.
  f.plan.Data->front().Before["p"] = "secret";
  auto refused = buildDataStatements(f.plan, f.config, false, suppliers);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "字段 p 的目标密态原值无法核验");
}

TEST(BuildChanges, DataPlansGiveTheirStatements) {
  tableFixture f("KingbaseES");
  f.insert(Row{{"id", num("1")}});
  auto got = BuildChanges(f.plan, f.config);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{R"(INSERT INTO "app"."items" ("id") VALUES ($1))"}));

  // The plan that has just built is refused once it carries issues. They are joined in order by 。
  // with none after the last.
  f.plan.DataIssues = std::vector<std::string>{"甲", "乙"};
  auto issues = BuildChanges(f.plan, f.config);
  ASSERT_FALSE(issues);
  EXPECT_EQ(issues.error().message(), "甲。乙");
}

}  // namespace
}  // namespace vorn::transfer
