/*
 * Runs small tables through the data planner and compares the changes, their order, the refusal
 * text and the preview SQL with what is expected. planOne is the path in for the table tests: it
 * builds a source snapshot and a target of the same structure, calls MakePlan and returns the
 * single plan. It also completes the config that later rendering needs, so statements built from a
 * plan must use the config planOne filled. The last tests go past the planner and call prepareRow,
 * convertDataValue and projectedDefaults on fields classified by hand.
 */
#include "transfer/data_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "transfer/data_statements.h"
#include "transfer/plan.h"
#include "transfer/statements.h"
#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using domain::Column;
using domain::DbIndex;
using domain::DbTable;
using domain::Row;
using platform::json::Value;
using namespace fixture;

constexpr std::string_view kOcean = "OceanBase";
constexpr std::string_view kGauss = "openGauss";

// Takes the number as text, so a test can spell one value in two ways, such as 1 and 1.0, without
// a C++ double in between.
Value num(std::string_view text) { return Value::Number(text); }

// users(id key, email unique, amount numeric) on openGauss.
DbTable users() {
  // The unique index on email is what makes the order of changes matter: a change that takes an
  // email has to run after the one that gives it up. OceanBase scenarios use this table too, with
  // the same type names.
  return DbTable{.Name = "users",
                 .Kind = "table",
                 .Columns = {key("id", "integer"), col("email", "varchar(20)"),
                             col("amount", "numeric(10,2)")},
                 .Indexes = {{.Name = "users_email_key", .Columns = {"email"}, .Unique = true},
                             {.Name = "users_pkey", .Columns = {"id"}, .Unique = true,
                              .Primary = true}}};
}
// Leaves amount out of the row altogether, which differs from holding NULL: an update from such a
// source row neither writes the column nor compares it.
Row user(std::string_view id, std::string_view email) {
  return Row{{"id", num(id)}, {"email", Value(email)}};
}
Row user(std::string_view id, std::string_view email, std::string_view amount) {
  Row r = user(id, email);
  r["amount"] = num(amount);
  return r;
}

// notes(note text default 'it''s', created timestamp default now(), body text) without a key.
DbTable notes() {
  // The table bears the name users because planOne files the write mode under that name. With no
  // index there is no key, so an upsert is refused and the changes of an insert are numbered, as
  // in "insert #1".
  return DbTable{.Name = "users",
                 .Kind = "table",
                 .Columns = {withDefault(col("note", "text", false), "'it''s'"),
                             withDefault(col("created", "timestamp"), "now()"),
                             col("body", "text")}};
}

// One run of the planner and its expected outcome. The members have initializers so that a
// scenario can name just those it needs. Their order is fixed, since designated initializers must
// follow the order of declaration.
struct scenario {
  std::string name{};
  std::string_view engine{};  // source and target
  std::string mode{};        // write mode; empty: none given
  DbTable table{};           // the structure of both sides
  std::vector<Row> source{};
  std::vector<Row> target{};
  // Runs on the target copy and the finished config just before planning, so it can override what
  // planOne chose. The source table has been copied by then and keeps the unadjusted structure.
  std::function<void(DbTable& target, PlanConfig&)> adjust{};
  std::string error{};                  // the table's data issue; empty: none
  std::vector<std::string> changes{};   // "status key" in plan order
  // Called for refused plans as well, where Data is expected to be empty, so a check that goes
  // with an error must not index into the changes.
  std::function<void(const PlanTable&, const PlanConfig&)> check{};
};

// Builds the expected key text with the planner's own compoundKey rather than a literal, so the
// tests don't depend on its format. The key is classified for openGauss, yet the preview test
// compares it with KingbaseES and OceanBase plans too: an integer key must read the same under
// these engines.
std::string keyOf(std::string_view id) {
  return compoundKey(Row{{"id", num(id)}}, {"id"}, {{"id", classify("integer", kGauss)}}).key;
}

// Plans one table and hands the config back through the reference, for checks that render
// statements later. If MakePlan fails or gives a number of tables other than one, the result is a
// default PlanTable and the failure is already recorded under the scenario's name or by its later
// checks.
PlanTable planOne(const scenario& s, PlanConfig& config) {
  domain::SnapshotTable source;
  // The assignment through the base reference fills the DbTable part of the snapshot table in one
  // go. Rows and IncludeData are set after it, so that the copied structure can't overwrite them.
  static_cast<DbTable&>(source) = s.table;
  source.Rows = s.source;
  source.IncludeData = true;
  DbTable target = s.table;
  target.Rows = s.target;
  config = PlanConfig{.Kind = "data",
                      .TargetEngine = std::string(s.engine),
                      .TargetMode = s.engine == kGauss ? "PG" : "",
                      .TargetSchema = "app"};
  // An empty mode leaves WriteModes unset instead of storing an empty entry, so such scenarios
  // also test the default, which behaves as an upsert: existing keys are updated and new ones
  // inserted.
  if (!s.mode.empty()) config.WriteModes = std::map<std::string, std::string>{{"users", s.mode}};
  // Must come before the snapshot is built, because SourceMode is copied from TargetMode below. A
  // scenario that switches the target to mode A therefore switches the source as well, and the two
  // sides stay in the same mode.
  if (s.adjust) s.adjust(target, config);
  domain::Snapshot snapshot{.Engine = std::string(s.engine), .Tables = {source}};
  snapshot.SourceMode = config.TargetMode;
  auto plans = MakePlan(snapshot, {target}, config);
  EXPECT_TRUE(plans) << s.name;
  if (!plans || plans->size() != 1) return {};
  // MakePlan gets the source engine and mode from the snapshot, but rendering statements
  // afterwards receives just the plan and the config. Both values are stored here so that it sees
  // the same source.
  config.SourceEngine = snapshot.Engine;
  config.SourceMode = snapshot.SourceMode;
  return (*plans)[0];
}

TEST(PlanData, Scenarios) {
  // The unique email gives three outcomes. If row 2 moves from c to b, row 3 may take c once that
  // update has run. If rows 1 and 2 swap a and b, each waits for the other and no order works, so
  // the table is refused. In the repeated-key scenarios, 1 and 1.0 are different texts but one
  // integer key, and the refusal is the same whether or not the target holds that key.
  const std::vector<scenario> scenarios = {
      {.name = "openGauss upsert with a unique email",
       .engine = kGauss,
       .table = users(),
       .source = {user("1", "a", "1.50"), user("2", "b"), user("3", "c")},
       .target = {user("1", "a", "1.5"), user("2", "c")},
       // Row 1 holds the same values; row 3 takes the email row 2 gives up.
       .changes = {"update " + keyOf("2"), "insert " + keyOf("3")},
       .check =
           [](const PlanTable& plan, const PlanConfig& config) {
             const DataChange& update = (*plan.Data)[0];
             // The id identifies the row and is left out of the write; the amount is absent from
             // the source row and so is left alone.
             EXPECT_EQ(*update.Write, (Row{{"email", Value("b")}}));
             EXPECT_EQ(update.Before, user("2", "c"));
             EXPECT_EQ(*update.After, user("2", "b"));
             // The nullable amount without default is projected as NULL.
             EXPECT_EQ(*(*plan.Data)[1].After,
                       (Row{{"amount", nullptr}, {"email", Value("c")}, {"id", num("3")}}));
             ASSERT_EQ(plan.DataSQL->size(), 2u);
             // The old email in the WHERE clause makes the update match no row if the email has
             // changed since the comparison, so a newer value is not overwritten.
             EXPECT_EQ((*plan.DataSQL)[0],
                       R"(UPDATE "app"."users" SET "email" = 'b' WHERE "id" = 2 AND "email" = 'c';)");
             // Renders the same plan again with bound arguments in place of the literals of the
             // preview.
             auto statements = BuildChanges(plan, config);
             ASSERT_TRUE(statements) << statements.error().message();
             ASSERT_EQ(statements->size(), 2u);
             // SET values, then the key, then the old email of the optimistic test.
             const Statement& first = (*statements)[0];
             EXPECT_TRUE(first.SQL.starts_with("UPDATE ")) << first.SQL;
             ASSERT_EQ(first.Args.size(), 3u) << first.SQL;
             EXPECT_EQ(first.Args[0], platform::sql::Value("b"));
             // The id is a JSON number in the row but has to be bound as a 64-bit integer, not as
             // text.
             EXPECT_EQ(first.Args[1], platform::sql::Value(int64_t{2}));
             EXPECT_EQ(first.Args[2], platform::sql::Value("c"));
             EXPECT_TRUE((*statements)[1].SQL.starts_with("INSERT ")) << (*statements)[1].SQL;
           }},
      {.name = "upsert order does not follow the source order",
       .engine = kGauss,
       .table = users(),
       .source = {user("3", "c"), user("2", "b")},
       .target = {user("2", "c")},
       .changes = {"update " + keyOf("2"), "insert " + keyOf("3")}},
      {.name = "swapped unique values",
       .engine = kGauss,
       .table = users(),
       .source = {user("1", "b"), user("2", "a")},
       .target = {user("1", "a"), user("2", "b")},
       .error = "唯一索引键值存在循环依赖，需要手工处理"},
      {.name = "repeated source key",
       .engine = kGauss,
       .table = users(),
       .source = {user("1", "a"), user("1.0", "b")},
       .target = {},
       .error = "来源数据存在空主键、重复主键或主键值不适合目标字段"},
      {.name = "repeated source key of a target row",
       .engine = kGauss,
       .table = users(),
       .source = {user("1", "a"), user("1.0", "b")},
       .target = {user("1", "x")},
       .error = "来源数据存在空主键、重复主键或主键值不适合目标字段"},
      {.name = "target rows not read",
       .engine = kGauss,
       .table = users(),
       .source = {user("1", "a")},
       .adjust = [](DbTable& t, PlanConfig&) { t.Rows.reset(); },
       .error = "尚未读取目标数据，请重新比对"},
      {.name = "OceanBase insert of a key the target holds",
       .engine = kOcean,
       .mode = "insert",
       .table = users(),
       .source = {user("1", "a"), user("2", "b")},
       .target = {user("2", "z")},
       .error = "主键与目标表已有记录冲突"},
      {.name = "OceanBase truncate-insert of the same rows",
       .engine = kOcean,
       .mode = "truncate-insert",
       .table = users(),
       .source = {user("1", "a"), user("2", "b")},
       .target = {user("2", "z")},
       .changes = {"insert #1", "insert #2"},
       .check =
           [](const PlanTable& plan, const PlanConfig&) {
             EXPECT_FALSE(plan.NonTransactional);
             // Two changes give three preview statements, because emptying the table is a
             // statement of its own and must come first: the target already holds id 2, which the
             // second insert would otherwise repeat. It is a DELETE, which can be rolled back
             // together with the inserts, and this agrees with NonTransactional being false.
             ASSERT_EQ(plan.DataSQL->size(), 3u);
             EXPECT_EQ((*plan.DataSQL)[0], "DELETE FROM `app`.`users`;");
           }},
      {.name = "OceanBase truncate-insert of a table with a foreign key",
       .engine = kOcean,
       .mode = "truncate-insert",
       .table = users(),
       .source = {user("1", "a")},
       .adjust =
           [](DbTable& t, PlanConfig&) {
             // Here the table itself points to another one. The next scenario covers the opposite
             // direction, where other tables point to this one and the table's own structure shows
             // nothing of it.
             t.ForeignKeys = {{.Name = "fk", .Columns = {"id"}, .ReferencedTable = "other"}};
           },
       .error = "目标表涉及外键，需要先核对清空范围和依赖关系",
       .check = [](const PlanTable& plan, const PlanConfig&) { EXPECT_FALSE(plan.NonTransactional); }},
      {.name = "truncate-insert of a table others reference",
       .engine = kGauss,
       .mode = "truncate-insert",
       .table = users(),
       .source = {user("1", "a")},
       .adjust =
           [](DbTable&, PlanConfig& c) {
             // The target has no foreign key of its own, so this map is the sole sign that
             // emptying it would affect other tables.
             c.ReferencedTargetTables = std::map<std::string, bool>{{"users", true}};
           },
       .error = "目标表涉及外键，需要先核对清空范围和依赖关系",
       .check = [](const PlanTable& plan, const PlanConfig&) { EXPECT_FALSE(plan.NonTransactional); }},
      {.name = "keyless insert over projected defaults",
       .engine = kGauss,
       .mode = "insert",
       .table = notes(),
       .source = {Row{{"body", Value("x")}}},
       .changes = {"insert #1"},
       .check =
           [](const PlanTable& plan, const PlanConfig&) {
             const DataChange& insert = (*plan.Data)[0];
             // The note is not written although its default is known: the projection serves the
             // expected row, and the database still applies the default itself.
             EXPECT_EQ(*insert.Write, (Row{{"body", Value("x")}}));
             // The literal default is known; the clock default is left to the database.
             EXPECT_EQ(*insert.After, (Row{{"body", Value("x")}, {"note", Value("it's")}}));
           }},
      {.name = "keyless upsert",
       .engine = kGauss,
       .table = notes(),
       .source = {Row{{"body", Value("x")}}},
       .error = "来源与目标的主键定义不兼容"},
      {.name = "bad write mode",
       .engine = kGauss,
       .mode = "merge",
       .table = notes(),
       .error = "写入方式无效",
       .check = [](const PlanTable& plan, const PlanConfig&) { EXPECT_EQ(plan.WriteMode, "merge"); }},
      {.name = "empty text under openGauss mode A",
       .engine = kGauss,
       .mode = "insert",
       .table = notes(),
       .source = {Row{{"body", Value("")}}},
       .adjust = [](DbTable&, PlanConfig& c) { c.TargetMode = "A"; },
       .error = "目标兼容模式会将字段 body 的空字符串写成 NULL"},
  };
  for (const auto& s : scenarios) {
    PlanConfig config;
    const PlanTable plan = planOne(s, config);
    ASSERT_TRUE(plan.DataIssues) << s.name;
    if (s.error.empty()) {
      EXPECT_TRUE(plan.DataIssues->empty()) << s.name << ": " << joinIssues(*plan.DataIssues);
    } else {
      // A refusal must leave exactly one issue and no changes, even when other rows of the table
      // could have been planned.
      EXPECT_EQ(*plan.DataIssues, std::vector<std::string>{s.error}) << s.name;
      EXPECT_TRUE(plan.Data->empty()) << s.name;
    }
    std::vector<std::string> changes;
    for (const auto& c : *plan.Data) changes.push_back(c.Status + " " + c.Key);
    EXPECT_EQ(changes, s.changes) << s.name;
    if (s.check) s.check(plan, config);
  }
}

// The preview planned with the rows must read exactly as the statements rendered afresh from
// the plan: over texts needing quotes, bytes, numbers, times, booleans, NULL on either side, typed
// write forms, and changes that the unique code puts out of source order.
TEST(PlanData, PreviewEqualsTheStatementsRenderedFromThePlan) {
  struct tableCase {
    std::string_view engine;
    std::string mode{};  // the target's compatibility mode
    std::vector<Column> columns{};
    std::vector<Row> source{}, target{};
  };
  // Turns lists of values per column into rows, which keeps the cases readable by type. The row
  // count comes from the first column, so no later list may be longer than it. Three ids with the
  // codes b, c and d give three rows with one id and one code each.
  auto rows = [](std::vector<std::pair<std::string, std::vector<Value>>> byColumn) {
    std::vector<Row> out(byColumn.front().second.size());
    for (auto& [name, values] : byColumn)
      for (size_t i = 0; i < values.size(); ++i) out[i][name] = values[i];
    return out;
  };
  // Row 1 takes the code that row 2 gives up; row 3 is new.
  const std::vector<Value> sourceCodes = {Value("b"), Value("c"), Value("d")};
  const std::vector<Value> targetCodes = {Value("a"), Value("b")};
  const std::vector<tableCase> cases = {
      {.engine = "KingbaseES",
       .mode = "",
       .columns = {key("id", "integer"), col("code", "varchar(20)"), col("note", "text"),
                   col("price", "numeric(10,2)"), col("ratio", "double precision"),
                   col("flag", "boolean"), col("stamp", "timestamp without time zone"),
                   col("data", "bytea"),
                   col("bits", "bit(3)"), col("blob", "blob")},
       .source = rows({{"id", {num("1"), num("2"), num("3")}},
                       {"code", sourceCodes},
                       {"note", {Value("it's \\ here"), Value(nullptr), Value("汉字")}},
                       {"price", {num("1.5"), num("-0.10"), num("7")}},
                       {"ratio", {Value(2.5), Value(1e300), Value(-0.0)}},
                       {"flag", {Value(true), Value(false), Value(nullptr)}},
                       {"stamp", {Value("2024-01-01 10:00:00.5"), Value(nullptr),
                                  Value("1999-12-31 23:59:59")}},
                       {"data", {Value("AAE="), Value(""), Value("/w==")}},
                       {"bits", {Value("101"), Value("000"), Value(nullptr)}},
                       {"blob", {Value("QUI="), Value(nullptr), Value("AA==")}}}),
       .target = rows({{"id", {num("1"), num("2")}},
                       {"code", targetCodes},
                       {"note", {Value("old"), Value("was set")}},
                       {"price", {num("1.25"), num("0")}},
                       {"ratio", {Value(nullptr), Value(3.0)}},
                       {"flag", {Value(false), Value(true)}},
                       {"stamp", {Value(nullptr), Value("2000-01-01 00:00:00")}},
                       {"data", {Value("AA=="), Value(nullptr)}},
                       {"bits", {Value("111"), Value("001")}},
                       {"blob", {Value("QQ=="), Value("QkI=")}}})},
      {.engine = kOcean,
       .mode = "MySQL",
       .columns = {key("id", "int"), col("code", "varchar(20)"), col("note", "text"),
                   col("price", "decimal(10,2)"), col("ratio", "double"), col("small", "tinyint"),
                   col("stamp", "datetime(6)"), col("data", "varbinary(16)"),
                   col("big", "bigint unsigned")},
       .source = rows({{"id", {num("1"), num("2"), num("3")}},
                       {"code", sourceCodes},
                       {"note", {Value("a'b\\c"), Value(nullptr), Value("x")}},
                       {"price", {num("1.5"), num("-0.10"), num("7")}},
                       {"ratio", {Value(2.5), Value(0.1), Value(nullptr)}},
                       {"small", {num("1"), num("-128"), num("0")}},
                       {"stamp", {Value("2024-01-01 10:00:00.000001"), Value(nullptr),
                                  Value("2024-02-29 00:00:00")}},
                       {"data", {Value("AAE="), Value("JycK"), Value(nullptr)}},
                       {"big",
                        {Value("18446744073709551615"), num("0"), num("9007199254740993")}}}),
       .target = rows({{"id", {num("1"), num("2")}},
                       {"code", targetCodes},
                       {"note", {Value(nullptr), Value("y")}},
                       {"price", {num("1.25"), num("0")}},
                       {"ratio", {Value(1.0), Value(nullptr)}},
                       {"small", {num("0"), num("5")}},
                       {"stamp", {Value("2023-01-01 00:00:00"), Value("2023-01-02 00:00:00")}},
                       {"data", {Value(nullptr), Value("AA==")}},
                       {"big", {num("1"), num("2")}}})},
      {.engine = kGauss,
       .mode = "PG",
       .columns = {key("id", "integer"), col("code", "varchar(20)"), col("note", "text"),
                   col("letter", "\"char\""), col("stamp", "timestamptz"), col("flag", "boolean")},
       .source = rows({{"id", {num("1"), num("2"), num("3")}},
                       {"code", sourceCodes},
                       {"note", {Value("it's"), Value(""), Value(nullptr)}},
                       {"letter", {num("97"), num("98"), num("99")}},
                       {"stamp", {Value("2024-01-01T10:00:00+08:00"), Value(nullptr),
                                  Value("2024-01-01T00:00:00Z")}},
                       {"flag", {Value(true), Value(nullptr), Value(false)}}}),
       .target = rows({{"id", {num("1"), num("2")}},
                       {"code", targetCodes},
                       {"note", {Value("old"), Value(nullptr)}},
                       {"letter", {num("65"), num("66")}},
                       {"stamp", {Value(nullptr), Value("2020-01-01T00:00:00Z")}},
                       {"flag", {Value(false), Value(true)}}})},
  };
  for (const tableCase& c : cases) {
    SCOPED_TRACE(std::string(c.engine));
    DbTable table{.Name = "users",
                  .Kind = "table",
                  .Columns = c.columns,
                  .Indexes = {{.Name = "users_code_key", .Columns = {"code"}, .Unique = true},
                              {.Name = "users_pkey", .Columns = {"id"}, .Unique = true,
                               .Primary = true}}};
    PlanConfig config;
    // The adjustment replaces the mode that planOne derives from the engine, for example the empty
    // one of OceanBase by MySQL, and the source mode follows it.
    const PlanTable plan = planOne(
        {.name = std::string(c.engine),
         .engine = c.engine,
         .table = table,
         .source = c.source,
         .target = c.target,
         .adjust = [&](DbTable&, PlanConfig& config) { config.TargetMode = c.mode; }},
        config);
    ASSERT_TRUE(plan.DataIssues);
    ASSERT_TRUE(plan.DataIssues->empty()) << joinIssues(*plan.DataIssues);
    ASSERT_TRUE(plan.Data && plan.DataSQL);
    std::vector<std::string> order;
    for (const auto& change : *plan.Data) order.push_back(change.Status + " " + change.Key);
    // Row 1 wants code b, which row 2 still holds, so it is put off. Row 2 moves to the free code
    // c, row 3 is inserted with d, and row 1 comes last. The preview thus has to follow the
    // planned order and not that of the source.
    EXPECT_EQ(order, (std::vector<std::string>{"update " + keyOf("2"), "insert " + keyOf("3"),
                                               "update " + keyOf("1")}));
    // Asks for literal SQL, as the preview does. The statements come without the closing
    // semicolon, which the comparison below adds.
    auto fresh = buildDataStatements(plan, config, true);
    ASSERT_TRUE(fresh) << fresh.error().message();
    ASSERT_EQ(fresh->size(), plan.DataSQL->size());
    for (size_t i = 0; i < fresh->size(); ++i)
      EXPECT_EQ((*plan.DataSQL)[i], (*fresh)[i].SQL + ";");
  }
}

// prepareRow against a target users(id key, email, amount NOT NULL, total generated).
// Large tables are planned in stretches when the caller lets the work run side by side. The plan,
// its preview and its first error are those of planning the rows in turn, whatever order the
// stretches run in: here the last first, on the calling thread.
TEST(PlanData, StretchesRunInAnyOrderGiveThePlanOfTheRowsInTurn) {
  constexpr int kRows = 13000;  // a few stretches
  auto id = [](int i) { return std::to_string(i); };
  // Every seventh row as it is; a row after 5n + 1 gives its email up to the row before it,
  // which is planned after it; the others change their amount. Then a few new rows.
  auto baseSource = [&] {
    // The test for i % 7 comes first and wins where the patterns overlap. Otherwise, row 1 wants
    // e2 and row 2 moves from e2 to x2, so row 1 has to wait. The remaining rows get an amount
    // such as 0.5 or 99.5, which differs from the target's 0 for each i. Unchanged rows have 1.00
    // against the target's 1, equal in value but not in spelling.
    std::vector<Row> rows;
    for (int i = 0; i < kRows; ++i) {
      if (i % 7 == 3) rows.push_back(user(id(i), "same" + id(i), "1.00"));
      else if (i % 5 == 1) rows.push_back(user(id(i), "e" + id(i + 1)));
      else if (i % 5 == 2) rows.push_back(user(id(i), "x" + id(i)));
      else rows.push_back(user(id(i), "e" + id(i), id(i % 100) + ".5"));
    }
    // These ids start just past the target's last one, so an upsert inserts them.
    for (int i = kRows; i < kRows + 700; ++i) rows.push_back(user(id(i), "new" + id(i)));
    return rows;
  };
  std::vector<Row> target;
  for (int i = 0; i < kRows; ++i)
    target.push_back(i % 7 == 3 ? user(id(i), "same" + id(i), "1") : user(id(i), "e" + id(i), "0"));

  struct testCase {
    std::string name;
    std::string mode;  // write mode
    std::function<void(std::vector<Row>&)> change{};
    // True by default, since most cases plant a bad row; the cases that should succeed say so.
    bool fails = true;
  };
  const std::vector<testCase> cases = {
      {.name = "upsert", .mode = "upsert", .fails = false},
      // An earlier row's repeated key wins over a later stretch's value out of range, and over
      // a later missing key.
      {.name = "repeated key first",
       .mode = "upsert",
       .change =
           [&](std::vector<Row>& rows) {
             // Row 20 comes long before row 6000, so the key is a repetition when row 6000 is
             // reached. The two other bad rows lie further on and must not be reported, even if
             // their stretch is run first.
             rows[6000]["id"] = num("20");
             rows[12000]["amount"] = num("1e20");
             rows[12500]["id"] = Value(nullptr);
           }},
      // An earlier row's value out of range wins over a later row repeating its key.
      {.name = "bad value first",
       .mode = "upsert",
       .change =
           [&](std::vector<Row>& rows) {
             // A numeric(10,2) has room for eight digits before the point, so 1e20 is out of
             // range.
             rows[4500]["amount"] = num("1e20");
             rows[9000]["id"] = num("4500");
           }},
      {.name = "missing key first",
       .mode = "upsert",
       .change =
           [&](std::vector<Row>& rows) {
             rows[8200]["id"] = Value(nullptr);
             rows[8300]["amount"] = num("1e20");
           }},
      {.name = "insert",
       .mode = "insert",
       .change =
           [&](std::vector<Row>& rows) {
             // Replaces the rows by ones whose ids start at 14000, past the target's last id of
             // 12999, and whose emails share no text with the target's. Insert mode refuses a key
             // that the target already holds, so reusing the base rows would fail.
             for (int i = 0; i < static_cast<int>(rows.size()); ++i)
               rows[i] = user(id(kRows + 1000 + i), "n" + id(i));
           },
       .fails = false},
      {.name = "truncate-insert with a bad value late",
       .mode = "truncate-insert",
       .change = [&](std::vector<Row>& rows) { rows[9999]["amount"] = num("1e20"); }},
  };
  for (const auto& c : cases) {
    // The source is built afresh for each case, because the change below edits it in place.
    scenario s{.name = c.name, .engine = kGauss, .mode = c.mode, .table = users(),
               .source = baseSource(), .target = target};
    if (c.change) c.change(s.source);
    PlanConfig config;
    // Has to run before RunJobs is set below: this plan is the reference, made without a caller's
    // runner.
    const PlanTable inTurn = planOne(s, config);
    size_t stretches = 0;
    s.adjust = [&](DbTable&, PlanConfig& settings) {
      settings.RunJobs = [&](size_t jobs, const std::function<void(size_t)>& job) {
        stretches = std::max(stretches, jobs);
        // Counts down from jobs - 1 to 0. Testing before decrementing ends the loop at zero
        // without letting the unsigned index wrap around. The jobs have all run when the function
        // returns.
        for (size_t i = jobs; i-- > 0;) job(i);
      };
    };
    const PlanTable apart = planOne(s, config);
    // Makes sure the work really was split; with a single stretch the comparisons below would
    // prove nothing about the order.
    EXPECT_GE(stretches, 3u) << c.name;
    EXPECT_EQ(*apart.DataIssues, *inTurn.DataIssues) << c.name;
    EXPECT_EQ(*apart.Data, *inTurn.Data) << c.name;
    EXPECT_EQ(*apart.DataSQL, *inTurn.DataSQL) << c.name;
    EXPECT_EQ(apart.UnmatchedSourceRows, inTurn.UnmatchedSourceRows) << c.name;
    EXPECT_EQ(inTurn.DataIssues->size(), c.fails ? 1u : 0u) << c.name;
    if (!c.fails) {
      // In the upsert, 1857 of the 13000 rows are unchanged, which leaves 11143 updates and 700
      // inserts, 11843 changes in all. The insert case has 13700.
      EXPECT_GT(inTurn.Data->size(), 10000u) << c.name;
    }
    // Row 1 takes the email row 2 gives up, so row 2's change comes first.
    if (c.name == "upsert") {
      // Row 0 changes just its amount and keeps the first place, so index 1 is the first position
      // where the postponed row 1 shows.
      EXPECT_EQ((*inTurn.Data)[1].Key, keyOf("2"));
    }
  }
}

// Calls prepareRow directly, so the plan carries just the name and the target structure, and the
// field maps that planning would supply are made by hand.
TEST(PrepareRow, FirstFailingColumnInNameOrderDecides) {
  PlanTable plan;
  plan.Name = "users";
  Column amount = col("amount", "numeric(10,2)", false);
  Column total = col("total", "integer");
  total.Generated = true;
  plan.Target = DbTable{.Name = "users",
                        .Kind = "table",
                        .Columns = {key("id", "integer"), col("email", "varchar(3)"), amount, total}};
  const PlanConfig config{.Kind = "data", .TargetEngine = "openGauss", .TargetSchema = "app"};
  const fieldMap fields = dataColumns(plan.Target->Columns, kGauss, "");
  fieldMap sourceFields = fields;
  // The entry has to be erased first because emplace leaves an existing one as it is. The source
  // total thus becomes an ordinary integer, while the target's stays generated, so the refusal
  // comes from the target side. The extra column exists in the source alone, and zzz in neither
  // map.
  sourceFields.erase("total");
  sourceFields.emplace("extra", classify("text", kGauss));
  sourceFields.emplace("total", classify("integer", kGauss));
  const Row target{{"id", num("1")}, {"email", Value("a")}, {"amount", num("2")}, {"total", num("9")}};

  struct testCase {
    std::string name;
    Row source;
    bool update;
    // Holds the whole message, so a case checks both the reason and the column named in it.
    std::string error;
  };
  const std::vector<testCase> cases = {
      {"undeclared column", Row{{"id", num("1")}, {"zzz", Value("q")}}, true,
       "来源数据包含未声明的字段 zzz"},
      {"column the target lacks", Row{{"extra", Value("q")}, {"id", num("1")}}, true,
       "目标缺少字段 extra，请先同步表结构"},
      {"generated target column", Row{{"total", num("1")}}, true,
       "目标字段 total 的值由数据库生成，需要先核对生成逻辑"},
      // amount sorts before email: its error is the one reported.
      {"first column in byte order", Row{{"email", Value("toolong")}, {"amount", nullptr}}, true,
       "目标字段 amount 需要非空值"},
      {"value out of range", Row{{"email", Value("toolong")}}, true,
       "字段 email 的值超出目标类型 varchar(3) 的允许范围"},
      {"incompatible types", Row{{"amount", Value(true)}}, true,
       "字段 amount 的来源类型 BOOLEAN 与目标类型 numeric(10,2) 不兼容"},
      {"insert without a NOT NULL value", Row{{"id", num("2")}}, false, "目标字段 amount 需要非空值"},
  };
  for (const auto& c : cases) {
    // The incompatible case keys a boolean source column into the numeric target.
    fieldMap sf = sourceFields;
    if (c.name == "incompatible types") sf["amount"] = classify("boolean", kGauss);
    // A null target makes the row an insert. The defaults are empty here, so the insert that
    // leaves out amount has nothing to fill the NOT NULL column with and is refused.
    auto prepared = prepareRow(plan, c.source, c.update ? &target : nullptr, {}, sf, fields,
                               config, {});
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().message(), c.error) << c.name;
  }

  // An update writes what differs, never the key, and keeps the generated column out of After.
  auto prepared = prepareRow(plan, Row{{"id", num("1.0")}, {"email", Value("a")}, {"amount", num("3")}},
                             &target, {}, sourceFields, fields, config, {});
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The source id 1.0 is the same key value as the target's 1, and the email is equal, so the
  // amount is all that is left to write.
  EXPECT_EQ(prepared->write, (Row{{"amount", num("3")}}));
  // The generated total of 9 is not carried over, although the target row holds it.
  EXPECT_EQ(prepared->after, (Row{{"amount", num("3")}, {"email", Value("a")}, {"id", num("1")}}));
}

TEST(ConvertDataValue, FirstMatchingRuleDecides) {
  const PlanConfig ocean{.Kind = "data", .TargetEngine = "OceanBase", .TargetSchema = "app"};
  struct testCase {
    std::string name;
    Value value;
    fieldType source;
    fieldType target;
    bool ok;
    Value converted;
  };
  // The cases pair up around one deciding fact. 0.5 is a power of two and fits a float exactly,
  // while 0.1 would be rounded. A fixed-length column pads with blanks, so the blank in "a " could
  // not be told from padding; a longer varchar keeps it. An integer into double is refused even
  // for 7, which a double holds exactly, yet NULL passes between the same two types, so NULL is
  // decided before the types are.
  const std::vector<testCase> cases = {
      {"double a float holds exactly", num("0.5"), classify("double", kOcean),
       classify("float", kOcean), true, num("0.5")},
      {"double a float rounds", num("0.1"), classify("double", kOcean),
       classify("float", kOcean), false, {}},
      {"trailing blank into a fixed-length column", Value("a "), classify("varchar(5)", kOcean),
       classify("char(5)", kOcean), false, {}},
      {"trailing blank between variable-length columns", Value("a "),
       classify("varchar(5)", kOcean), classify("varchar(9)", kOcean), true, Value("a ")},
      {"integer into decimal", num("7"), classify("int", kOcean),
       classify("decimal(5,1)", kOcean), true, num("7")},
      {"boolean into TINYINT", Value(true), classify("boolean", kGauss),
       classify("tinyint", kOcean), true, Value(int64_t{1})},
      {"integer into float", num("7"), classify("int", kOcean), classify("double", kOcean), false,
       {}},
      {"null passes", nullptr, classify("int", kOcean), classify("double", kOcean), true, nullptr},
  };
  for (const auto& c : cases) {
    const convertedValue got = convertDataValue(c.value, c.source, c.target, "t", "c", ocean);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // The value counts only when the conversion succeeded, so a refused case leaves its expected
    // value empty.
    if (c.ok) {
      EXPECT_EQ(got.value, c.converted) << c.name;
    }
  }
}

TEST(ProjectedDefaults, OnlyWhatAnInsertStoresWithoutTheDatabase) {
  const std::vector<Column> columns = {
      withDefault(col("note", "text", false), "'it''s'"),
      withDefault(col("next", "integer", false), "nextval('s'::regclass)"),
      withDefault(col("at", "timestamp", false), "CURRENT_TIMESTAMP"),
      withDefault(col("count", "integer", false), "0"),
      withDefault(col("gone", "integer"), "NULL"),
      col("maybe", "text"),
      col("must", "text", false),
  };
  const fieldMap fields = dataColumns(columns, kGauss, "");
  // A missing entry and a null entry mean different things: gone and maybe are known to become
  // NULL, while next, at and must have no value known in advance. The doubled quote of the note
  // default is resolved to it's, and the default of count stays the text 0 although the column is
  // an integer.
  EXPECT_EQ(projectedDefaults(columns, fields, kGauss),
            (Row{{"count", Value("0")}, {"gone", nullptr}, {"maybe", nullptr},
                 {"note", Value("it's")}}));
}

}  // namespace
}  // namespace vorn::transfer
