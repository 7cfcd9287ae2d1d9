/*
 * Checks how a sync plan is made from a snapshot and the target's tables, and how it is later
 * turned into statements. A list of scenarios drives the main test: MakePlan's actions and issues
 * are compared in full, the plan goes through JSON as if stored, and BuildChanges must then yield
 * the expected SQL in order. The source settings are not part of the stored plan, so SourceEngine
 * has to be set on the config again before a plan is applied. Further tests cover repeatable
 * output, inputs moved instead of copied, refused settings, and the selection of single columns,
 * which is checked against actions worked out anew from the plan's own tables.
 */
#include "transfer/plan.h"

#include <gtest/gtest.h>

#include "platform/json/record.h"
#include "transfer/statements.h"
#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using domain::Column;
using domain::DbIndex;
using domain::DbTable;
using domain::SnapshotTable;
using namespace fixture;

constexpr std::string_view kOcean = "OceanBase";
constexpr std::string_view kKingbase = "KingbaseES";
constexpr std::string_view kGauss = "openGauss";

// Fills just the DbTable part of a SnapshotTable by assigning through the base reference; the
// snapshot's own members keep their defaults. IncludeStructure must be set, because a structure
// plan skips tables without it.
SnapshotTable source(DbTable t) {
  SnapshotTable s;
  static_cast<DbTable&>(s) = std::move(t);
  s.IncludeStructure = true;
  return s;
}

// SourceEngine stays unset on purpose of the tests that call MakePlan, which takes the source
// engine from the snapshot. The schema app is what appears in the expected SQL.
PlanConfig structureConfig(std::string_view engine) {
  return PlanConfig{.Kind = "structure",
                    .TargetEngine = std::string(engine),
                    .TargetMode = engine == kGauss ? "A" : "",
                    .TargetSchema = "app"};
}

// The schema src differs from the target schema app, so a reference that was not redirected to the
// target would be visible.
domain::Snapshot snapshotOf(std::string_view engine, std::vector<SnapshotTable> tables) {
  return domain::Snapshot{
      .ID = "s1", .Engine = std::string(engine), .Schema = "src", .Tables = std::move(tables)};
}

// The four builders fill different members because actions are compared as whole records: a Column
// or Index set on the wrong kind of action fails the scenario even when its SQL is right.
StructureAction action(std::string label, std::string sql) {
  return StructureAction{.Label = std::move(label), .SQL = std::move(sql)};
}
StructureAction columnAction(std::string label, std::string sql, std::string column,
                             std::string change, bool optional = false) {
  return StructureAction{.Label = std::move(label),
                         .SQL = std::move(sql),
                         .Column = std::move(column),
                         .Change = std::move(change),
                         .Optional = optional};
}
// The trailing underscore is needed since requires is a C++20 keyword. The columns listed there
// are those that must be added in the same run for the index to make sense.
StructureAction indexAction(std::string label, std::string sql, std::string index,
                            std::vector<std::string> requires_ = {}) {
  return StructureAction{.Label = std::move(label),
                         .SQL = std::move(sql),
                         .Index = std::move(index),
                         .RequiresColumns = std::move(requires_)};
}
StructureAction sequenceAction(std::string label, std::string sql, std::string column) {
  return StructureAction{
      .Label = std::move(label), .SQL = std::move(sql), .SequenceColumn = std::move(column)};
}

// The same table on each engine: two columns narrower in the target, a new nullable column with an
// index, a new NOT NULL column and two extra target columns. Names are out of byte order so that an
// order taken from a map would show.
DbTable widenedSource(bool ocean) {
  // The false makes code NOT NULL. The scenarios expect a field issue for it and no ADD COLUMN.
  return table({key("id", ocean ? "int" : "integer"), col("title", "varchar(50)"),
                col("amount", ocean ? "decimal(12,2)" : "numeric(12,2)"), col("note", "text"),
                col("code", "varchar(10)", false)},
               {primaryIndex("id"), plainIndex("ix_note", "note")});
}
// Positions matter here: title is at index 3, and a refusal case further down changes its type
// through Columns[3].
DbTable widenedTarget(bool ocean) {
  return table({key("id", ocean ? "int" : "integer"), col("zz_old", "varchar(10)"),
                col("amount", ocean ? "decimal(10,2)" : "numeric(10,2)"),
                col("title", "varchar(20)"), col("aa_old", ocean ? "int" : "integer")},
               {primaryIndex("id")});
}

// The name the plan generates for the id column of orders, pinned as text: a change in how names
// are formed would fail the sequence scenario. The value includes its double quotes, so it can be
// spliced into SQL directly.
const std::string kSequence = R"("app"."vorn_seq_000d3dd5248910a703f72eb2d8fb556c")";

// One table to plan, what the plan must show and what applying it must run. Actions, issues and
// field issues are compared completely, so leaving one of them empty asserts that the plan has
// none.
struct scenario {
  std::string name{};
  std::string_view engine{};        // the target's
  std::string_view sourceEngine{};  // the snapshot's
  DbTable source{};
  std::optional<DbTable> target{};
  std::vector<StructureAction> actions{};
  // Issues of the table as a whole. They block applying, so the scenarios that list one also set
  // buildError.
  std::vector<std::string> issues{};
  // Keyed by column. Unlike issues, these do not block the rest: the widened table reports code
  // here and still runs its other actions.
  std::map<std::string, std::string> fieldIssues{};
  // The StructureColumns entry the user applies with, if any.
  std::optional<std::vector<std::string>> selected{};
  // Labels of the actions BuildChanges runs; unused when buildError is set.
  std::vector<std::string> runs{};
  // Empty means that BuildChanges must succeed.
  std::string buildError{};
  bool newSequences = false;
};

// Test listings show the scenario's name, not its bytes, so test names stay the same between
// builds.
void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

// Builds the list afresh on each call. It feeds the parameterized test and also the test for
// identical plans, which picks the KingbaseES entries from it.
std::vector<scenario> scenarios() {
  std::vector<scenario> all;

  // The default now() is rewritten to CURRENT_TIMESTAMP. The index lists no required columns,
  // because its column arrives with the table itself and not through a separate ADD COLUMN.
  all.push_back({
      .name = "new openGauss table with an index",
      .engine = kGauss,
      .sourceEngine = kGauss,
      .source = table({key("id", "integer"), col("name", "varchar(20)", false),
                       withDefault(col("created_at", "timestamp"), "now()")},
                      {primaryIndex("id"), plainIndex("ix_name", "name")}),
      .actions = {action("新增表",
                         "CREATE TABLE \"app\".\"orders\" (\n"
                         "  \"id\" INTEGER NOT NULL,\n"
                         "  \"name\" VARCHAR(20) NOT NULL,\n"
                         "  \"created_at\" TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
                         "  PRIMARY KEY (\"id\")\n"
                         ");"),
                  indexAction("新增索引 ix_name",
                              R"(CREATE INDEX "ix_name" ON "app"."orders" ("name");)", "ix_name")},
      .runs = {"新增表", "新增索引 ix_name"},
  });

  // The actions come in a fixed order: changed and added columns as the source lists them, then
  // the index, then the optional drops as the target lists them, zz_old before aa_old. With title,
  // note and aa_old selected, ix_note runs too, since the column it requires is being added, while
  // amount and zz_old stay as they are.
  all.push_back({
      .name = "KingbaseES table widened, extended and offered drops",
      .engine = kKingbase,
      .sourceEngine = kKingbase,
      .source = widenedSource(false),
      .target = widenedTarget(false),
      .actions =
          {columnAction("扩大字段容量 title",
                        R"(ALTER TABLE "app"."orders" ALTER COLUMN "title" TYPE VARCHAR(50);)",
                        "title", "modify"),
           columnAction("扩大字段容量 amount",
                        R"(ALTER TABLE "app"."orders" ALTER COLUMN "amount" TYPE NUMERIC(12,2);)",
                        "amount", "modify"),
           columnAction("新增字段 note", R"(ALTER TABLE "app"."orders" ADD COLUMN "note" TEXT;)",
                        "note", "add"),
           indexAction("新增索引 ix_note", R"(CREATE INDEX "ix_note" ON "app"."orders" ("note");)",
                       "ix_note", {"note"}),
           columnAction("删除字段 zz_old", R"(ALTER TABLE "app"."orders" DROP COLUMN "zz_old";)",
                        "zz_old", "drop", true),
           columnAction("删除字段 aa_old", R"(ALTER TABLE "app"."orders" DROP COLUMN "aa_old";)",
                        "aa_old", "drop", true)},
      .fieldIssues = {{"code", "字段 code 的定义需要手工调整"}},
      // amount is not selected; the optional drop of aa_old is.
      .selected = std::vector<std::string>{"title", "note", "aa_old"},
      .runs = {"扩大字段容量 title", "新增字段 note", "新增索引 ix_note", "删除字段 aa_old"},
  });

  // Nothing is selected here, so the three default actions run. The two surplus columns become
  // field issues, where KingbaseES gets optional drops.
  all.push_back({
      .name = "the same table on OceanBase",
      .engine = kOcean,
      .sourceEngine = kOcean,
      .source = widenedSource(true),
      .target = widenedTarget(true),
      .actions = {columnAction("扩大字段容量 amount",
                               "ALTER TABLE `app`.`orders` MODIFY COLUMN `amount` "
                               "DECIMAL(12,2);",
                               "amount", "modify"),
                  columnAction("新增字段 note",
                               "ALTER TABLE `app`.`orders` ADD COLUMN `note` TEXT;", "note", "add"),
                  indexAction("新增索引 ix_note",
                              "CREATE INDEX `ix_note` ON `app`.`orders` (`note`);", "ix_note",
                              {"note"})},
      // MODIFY COLUMN of a text type is not offered on OceanBase, nor are drops.
      .fieldIssues = {{"title",
                       "字段 title 的定义需要手工调整：目标 "
                       "varchar(20)，预期 varchar(50)"},
                      {"code", "字段 code 的定义需要手工调整"},
                      {"zz_old", "此字段只能在目标库手工删除"},
                      {"aa_old", "此字段只能在目标库手工删除"}},
      .runs = {"扩大字段容量 amount", "新增字段 note", "新增索引 ix_note"},
  });

  // The order of the three steps is forced by SQL: the column default refers to the sequence, so
  // the sequence comes first, and OWNED BY names a table column, so it has to follow CREATE TABLE.
  // The two sequence steps carry SequenceColumn and leave Column empty.
  all.push_back({
      .name = "new KingbaseES table with an owned sequence",
      .engine = kKingbase,
      .sourceEngine = kKingbase,
      .source = table(
          {owned(key("id", "bigint"), "nextval('orders_id_seq'::regclass)"), col("name", "text")},
          {primaryIndex("id")}),
      .actions = {sequenceAction("新增自增序列 id",
                                 "CREATE SEQUENCE " + kSequence + " START WITH 1 INCREMENT BY 1;",
                                 "id"),
                  action("新增表",
                         "CREATE TABLE \"app\".\"orders\" (\n"
                         "  \"id\" BIGINT NOT NULL DEFAULT pg_catalog.nextval('" +
                             kSequence +
                             "'::pg_catalog.regclass),\n"
                             "  \"name\" TEXT,\n"
                             "  PRIMARY KEY (\"id\")\n"
                             ");"),
                  sequenceAction(
                      "绑定自增序列 id",
                      "ALTER SEQUENCE " + kSequence + R"( OWNED BY "app"."orders"."id";)", "id")},
      .runs = {"新增自增序列 id", "新增表", "绑定自增序列 id"},
      .newSequences = true,
  });

  // Expects no actions and no statements. int8 is another spelling of bigint, and neither the
  // sequence's name nor the case and schema prefix of nextval counts as a difference.
  all.push_back({
      .name = "existing KingbaseES table whose sequence has another name",
      .engine = kKingbase,
      .sourceEngine = kKingbase,
      .source = table({owned(key("id", "bigint"), "nextval('orders_id_seq'::regclass)")}),
      .target = table({owned(key("id", "int8"),
                             R"(pg_catalog.NEXTVAL('"app"."vorn_seq_x"'::pg_catalog.regclass))")}),
  });

  {
    // Comments and an explicit NULL default of a nullable column change nothing.
    Column described = withDefault(col("note", "varchar(20)"), "NULL");
    described.Comment = "remark";
    // The types are also spelled differently on the two sides: int4 for integer, and character
    // varying(20) for varchar(20). Comparing raw type text would report changes here.
    all.push_back({
        .name = "unchanged KingbaseES table",
        .engine = kKingbase,
        .sourceEngine = kKingbase,
        .source = table({key("id", "integer"), described}, {primaryIndex("id")}),
        .target =
            table({key("id", "int4"), col("note", "character varying(20)")}, {primaryIndex("id")}),
    });
  }

  {
    // The table is still shown as an action, without the key, and the issue keeps the plan from
    // being applied. Otherwise the table would be created with its foreign key silently lost.
    DbTable withKey = table({key("id", "integer"), col("customer", "integer")});
    withKey.ForeignKeys = {{.Name = "fk_customer",
                            .Columns = {"customer"},
                            .ReferencedSchema = "src",
                            .ReferencedTable = "customers",
                            .ReferencedColumns = {"id"}}};
    all.push_back({
        .name = "new table with a foreign key",
        .engine = kKingbase,
        .sourceEngine = kKingbase,
        .source = withKey,
        .actions = {action("新增表",
                           "CREATE TABLE \"app\".\"orders\" (\n"
                           "  \"id\" INTEGER NOT NULL,\n"
                           "  \"customer\" INTEGER,\n"
                           "  PRIMARY KEY (\"id\")\n"
                           ");")},
        .issues = {"来源表含有需要手工处理的外键依赖"},
        .buildError = "结构计划包含需要手工处理的变更",
    });
  }

  {
    // A view that differs gets no action at all, just an issue, so its definition is not replaced
    // automatically.
    DbTable view{.Name = "orders", .Kind = "view", .Definition = "SELECT 1"};
    DbTable current = view;
    current.Definition = "SELECT 2";
    all.push_back({.name = "view with another definition",
                   .engine = kGauss,
                   .sourceEngine = kGauss,
                   .source = view,
                   .target = current,
                   .issues = {"视图定义存在差异，需要手工处理"},
                   .buildError = "结构计划包含需要手工处理的变更"});
  }

  // The length gains an explicit CHAR unit on the way from OceanBase to openGauss: varchar(20)
  // becomes VARCHAR(20 CHAR), whereas the openGauss-to-openGauss scenario keeps VARCHAR(20).
  all.push_back({
      .name = "different engines convert each column",
      .engine = kGauss,
      .sourceEngine = kOcean,
      .source = table({key("id", "int"), col("name", "varchar(20)")}),
      .actions = {action("新增表",
                         "CREATE TABLE \"app\".\"orders\" (\n"
                         "  \"id\" INTEGER NOT NULL,\n"
                         "  \"name\" VARCHAR(20 CHAR),\n"
                         "  PRIMARY KEY (\"id\")\n"
                         ");")},
      .runs = {"新增表"},
  });
  // One column that cannot be converted withholds the whole CREATE TABLE: id would convert, yet no
  // action is expected. Compare the foreign key scenario, where the action is shown beside the
  // issue.
  all.push_back({
      .name = "different engines with a column without a default mapping",
      .engine = kGauss,
      .sourceEngine = kOcean,
      .source = table({key("id", "int"), col("at", "time")}),
      .issues = {"字段 at（time）可以保存负时长和超过 24 小时的值，目标的时钟时间类型无法覆盖来源范围"},
      .buildError = "结构计划包含需要手工处理的变更",
  });

  return all;
}

class StructureScenario : public testing::TestWithParam<scenario> {};

// Runs one scenario from planning to statements. The plan is checked first, so a scenario that
// must fail to build still has its displayed actions and issues verified.
TEST_P(StructureScenario, PlansAndAppliesWhatItShows) {
  const scenario& s = GetParam();
  const PlanConfig config = structureConfig(s.engine);
  std::vector<DbTable> targets;
  // An empty list of targets means that the table does not exist there yet, which leads to CREATE
  // TABLE.
  if (s.target) targets.push_back(*s.target);

  auto plans = MakePlan(snapshotOf(s.sourceEngine, {source(s.source)}), targets, config);
  ASSERT_TRUE(plans) << plans.error().message();
  ASSERT_EQ(plans->size(), 1u);
  const PlanTable& plan = plans->front();
  EXPECT_EQ(plan.Structure, s.actions);
  EXPECT_EQ(plan.StructureIssues, s.issues);
  EXPECT_EQ(plan.StructureFieldIssues, s.fieldIssues);

  // Applying works from the plan as stored and read back, with the source settings refilled.
  auto stored = platform::json::Marshal(plan);
  ASSERT_TRUE(stored);
  auto loaded = platform::json::Unmarshal<PlanTable>(*stored);
  ASSERT_TRUE(loaded) << loaded.error().message();
  PlanConfig applying = config;
  applying.SourceEngine = std::string(s.sourceEngine);
  // The entry is added just when the scenario has a selection. An existing but empty entry selects
  // nothing, while a missing one means the default actions, so an unconditional assignment would
  // change the result.
  if (s.selected) applying.StructureColumns["orders"] = *s.selected;
  // Asked of the reloaded plan, so the sequence steps must still be recognizable after storage.
  EXPECT_EQ(UsesNewOwnedSequences(*loaded, applying), s.newSequences);

  auto statements = BuildChanges(*loaded, applying);
  if (!s.buildError.empty()) {
    ASSERT_FALSE(statements);
    EXPECT_EQ(statements.error().message(), s.buildError);
    return;
  }
  ASSERT_TRUE(statements) << statements.error().message();
  std::vector<std::string> expected;
  // Looks up the SQL by label, in the order of runs. A misspelt label adds nothing, and the final
  // comparison then fails because a statement is unexpected.
  for (const auto& label : s.runs) {
    for (const auto& a : s.actions)
      if (a.Label == label) expected.push_back(a.SQL);
  }
  std::vector<std::string> sql;
  for (const auto& st : *statements) {
    sql.push_back(st.SQL);
    // DDL is complete as text, so it binds no arguments, and there is no affected row count to
    // check.
    EXPECT_TRUE(st.Args.empty());
    EXPECT_FALSE(st.ExpectAffected);
    // OceanBase commits DDL implicitly, so none of it may run inside the write transaction.
    EXPECT_EQ(st.NonTransactional, s.engine == kOcean) << st.SQL;
  }
  EXPECT_EQ(sql, expected);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, StructureScenario, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<scenario>& info) {
                           // googletest restricts the characters of a parameter name and requires
                           // names to be unique, so other characters become underscores: "view
                           // with another definition" turns into view_with_another_definition. Two
                           // scenarios that differ just in punctuation would collide. The cast
                           // matters because isalnum is undefined for negative char values.
                           std::string name;
                           for (char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A plan is compared with a recomputed one when it is applied, so planning must not depend on
// anything but its inputs. Several tables in one snapshot also bring the order of tables into the
// comparison.
TEST(MakePlan, SameInputsGiveByteIdenticalPlans) {
  std::vector<SnapshotTable> tables;
  std::vector<DbTable> targets;
  for (const auto& s : scenarios()) {
    // A snapshot has a single engine, so just the KingbaseES to KingbaseES scenarios can be put
    // together.
    if (s.engine != kKingbase || s.sourceEngine != kKingbase) continue;
    // One snapshot cannot hold the same name twice; give each scenario its own.
    DbTable t = s.source;
    // The count so far gives t0, t1 and so on. The target below takes the same name, because
    // tables are paired by name and an unmatched target would make the plan a creation.
    t.Name = "t" + std::to_string(tables.size());
    tables.push_back(source(t));
    if (s.target) {
      DbTable current = *s.target;
      current.Name = t.Name;
      targets.push_back(current);
    }
  }
  const auto snapshot = snapshotOf(kKingbase, tables);
  const PlanConfig config = structureConfig(kKingbase);
  auto first = MakePlan(snapshot, targets, config);
  auto second = MakePlan(snapshot, targets, config);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), tables.size());
  EXPECT_EQ(*platform::json::Marshal(*first), *platform::json::Marshal(*second));
}

// Inputs the caller gives up move into the plan; the plan is the one made from copies, also
// when a target name repeats (the later table counts) and a target serves no table.
TEST(MakePlan, InputsGivenUpGiveTheSamePlanAsCopiedOnes) {
  const auto rows = [](std::vector<std::pair<int, std::string>> values) {
    std::vector<domain::Row> out;
    for (auto& [id, v] : values)
      out.push_back(domain::Row{{"id", platform::json::Value(id)}, {"v", platform::json::Value(v)}});
    return out;
  };
  // Rows is set even for an empty list, so table c counts as captured with no rows, which is not
  // the same as rows that were not captured.
  const auto tableOf = [&](std::string name, std::vector<std::pair<int, std::string>> values) {
    DbTable t = table({key("id", "integer"), col("v", "text")}, {primaryIndex("id")});
    t.Name = std::move(name);
    t.Rows = rows(std::move(values));
    return t;
  };
  for (const std::string kind : {"data", "structure"}) {
    SCOPED_TRACE(kind);
    std::vector<SnapshotTable> tables;
    for (auto t : {tableOf("a", {{1, "x"}, {2, "y"}}), tableOf("b", {{3, "z"}})}) {
      SnapshotTable s = source(std::move(t));
      // source() already sets IncludeStructure. With both flags on, the same snapshot serves the
      // data plan and the structure plan.
      s.IncludeData = true;
      tables.push_back(std::move(s));
    }
    // The name a appears twice. The later table has two rows and the first has one, so the row
    // count checked below tells which of them was used. Nothing in the snapshot is called c, and b
    // has no target.
    const std::vector<DbTable> targets = {tableOf("a", {{1, "stale"}}), tableOf("c", {}),
                                          tableOf("a", {{1, "old"}, {7, "w"}})};
    const auto snapshot = snapshotOf(kKingbase, tables);
    PlanConfig config = structureConfig(kKingbase);
    config.Kind = kind;
    auto copied = MakePlan(snapshot, targets, config);
    // The originals are const and stay intact, so the plan made from copies and the one made from
    // moved inputs start from equal data.
    auto snapshotGiven = snapshot;
    auto targetsGiven = targets;
    auto moved = MakePlan(std::move(snapshotGiven), std::move(targetsGiven), config);
    ASSERT_TRUE(copied && moved);
    ASSERT_EQ(moved->size(), 2u);
    // Stops the test before the dereferences that follow: the target may be missing, and so may
    // its rows.
    ASSERT_TRUE(moved->front().Target && moved->front().Target->Rows);
    EXPECT_EQ(moved->front().Target->Rows->size(), 2u);
    EXPECT_TRUE(moved->front().DataIssues->empty()) << joinIssues(*moved->front().DataIssues);
    if (kind == "data") {
      // Row 7 exists just in the target and adds no change; a delete for it would make three.
      EXPECT_EQ(moved->front().Data->size(), 2u);  // 1 updated, 2 inserted
    }
    EXPECT_EQ(*platform::json::Marshal(*moved), *platform::json::Marshal(*copied));
  }
}

// Each case spoils one setting of a combination that otherwise plans, so the message expected can
// come from that setting alone.
TEST(MakePlan, RefusesBadSettingsBeforeAnyTable) {
  const auto good = snapshotOf(kKingbase, {source(table({key("id", "integer")}))});
  struct testCase {
    std::string name;
    std::function<void(domain::Snapshot&, PlanConfig&)> change;
    std::string error;
  };
  const std::vector<testCase> cases = {
      {"unknown source engine", [](auto& s, auto&) { s.Engine = "MySQL"; },
       "同步目标或来源类型无效"},
      {"blank schema", [](auto&, auto& c) { c.TargetSchema = "  "; }, "同步目标或来源类型无效"},
      {"unknown kind", [](auto&, auto& c) { c.Kind = "rows"; }, "同步类型无效"},
      {"preserved fields in a structure plan",
       [](auto&, auto& c) {
         // The true entry for orders causes the refusal. A false entry does not count, as the end
         // of this test shows with orders set to false.
         c.PreserveLocalFields = {{"a", false}, {"orders", true}};
       },
       "保留目标本地字段仅适用于数据同步"},
      {"rule of another direction",
       [](auto&, auto& c) {
         // Neither engine of this rule matches the KingbaseES to KingbaseES plan.
         c.Rule = domain::RuleSet{.SourceEngine = "OceanBase", .TargetEngine = "openGauss"};
       },
       "字段类型规则的转换方向与来源或目标不匹配"},
      {"built-in rules of another direction",
       [](auto&, auto& c) {
         // Here the source matches and just the target differs: half a match is refused as well.
         c.BuiltIn = domain::RuleSet{.SourceEngine = "KingbaseES", .TargetEngine = "openGauss"};
       },
       "字段类型规则的转换方向与来源或目标不匹配"},
      {"data package in a structure plan", [](auto& s, auto&) { s.PackageKind = "data"; },
       "版本包类型与当前同步方式不一致"},
      {"blank table name", [](auto& s, auto&) { s.Tables[0].Name = " "; }, "来源含无效表名"},
  };
  for (const auto& tc : cases) {
    // Copies are changed, so one case does not affect the next.
    auto snapshot = good;
    auto config = structureConfig(kKingbase);
    tc.change(snapshot, config);
    auto plans = MakePlan(snapshot, {}, config);
    ASSERT_FALSE(plans) << tc.name;
    EXPECT_EQ(plans.error().message(), tc.error) << tc.name;
  }
  // Without data planning in the engine a data plan is refused as a whole.
  planSuppliers withoutData = enginePlanSuppliers();
  // MakePlan takes its planning functions as an optional last argument. A null planData stands for
  // an engine that cannot plan data, and the call must report that instead of calling it.
  withoutData.planData = nullptr;
  auto dataConfig = structureConfig(kKingbase);
  dataConfig.Kind = "data";
  auto refused = MakePlan(good, {}, dataConfig, withoutData);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "数据同步计划当前版本暂不支持");
  // A false preserve entry and a structure package are fine.
  auto snapshot = good;
  // The package kind has to agree with the plan's kind: "data" was refused above for a structure
  // plan, "structure" is accepted.
  snapshot.PackageKind = "structure";
  auto config = structureConfig(kKingbase);
  config.PreserveLocalFields = {{"orders", false}};
  EXPECT_TRUE(MakePlan(snapshot, {}, config));
}

TEST(MakePlan, DesiredTableIsTheSourceStructureAimedAtTheTarget) {
  DbTable t = table({key("id", "integer")});
  t.Rows = std::vector<domain::Row>{{{"id", platform::json::Value(1)}}};
  // The first key points into the snapshot's own schema src and must be redirected to app. The
  // second points elsewhere, and its schema must stay.
  t.ForeignKeys = {{.Name = "inside", .ReferencedSchema = "src", .ReferencedTable = "a"},
                   {.Name = "outside", .ReferencedSchema = "other", .ReferencedTable = "b"}};
  SnapshotTable skipped = source(table({key("id", "integer")}));
  skipped.Name = "skipped";
  // Switches off what source() turned on, so the plan below holds one table instead of two.
  skipped.IncludeStructure = false;
  auto plans =
      MakePlan(snapshotOf(kKingbase, {skipped, source(t)}), {}, structureConfig(kKingbase));
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 1u);
  const DbTable& desired = plans->front().Desired;
  // The rows must be present and empty: an absent list would not equal an empty vector. The source
  // side keeps its captured row, as checked at the end.
  EXPECT_EQ(desired.Rows, std::vector<domain::Row>{});
  EXPECT_EQ(desired.ForeignKeys[0].ReferencedSchema, "app");
  EXPECT_EQ(desired.ForeignKeys[1].ReferencedSchema, "other");
  EXPECT_TRUE(plans->front().Source.Rows.has_value());
}

// ---- selection at apply time ----

struct selectionFixture {
  PlanConfig config = structureConfig(kKingbase);
  PlanTable plan;

  // Plans the widened KingbaseES table. SourceEngine is set because the same config is used
  // afterwards for applying, which needs it.
  selectionFixture() {
    config.SourceEngine = std::string(kKingbase);
    auto plans = MakePlan(snapshotOf(kKingbase, {source(widenedSource(false))}),
                          {widenedTarget(false)}, config);
    // The refusal cases address this plan's actions by position: 0 title, 1 amount, 2 note, 3
    // ix_note, 4 the drop of zz_old, 5 the drop of aa_old.
    plan = plans->front();
  }

  std::vector<std::string> labels(const std::vector<StructureAction>& actions) const {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a.Label);
    return out;
  }
};

// Covers the three states of a table's selection. Without an entry the non-optional actions are
// taken, so both drops are left out; a filled entry takes just its columns and the indexes that
// depend on them; an empty entry takes nothing.
TEST(SelectedStructureActions, KeepsWhatWasSelectedAndItsDependents) {
  selectionFixture f;
  auto all = SelectedStructureActions(f.plan, f.config);
  ASSERT_TRUE(all);
  EXPECT_EQ(f.labels(*all), (std::vector<std::string>{"扩大字段容量 title", "扩大字段容量 amount",
                                                      "新增字段 note", "新增索引 ix_note"}));

  // Only the drop: the index needs the column that is not added now.
  f.config.StructureColumns["orders"] = {"zz_old"};
  auto drop = SelectedStructureActions(f.plan, f.config);
  ASSERT_TRUE(drop);
  EXPECT_EQ(f.labels(*drop), std::vector<std::string>{"删除字段 zz_old"});

  // An empty list is a decision to change nothing, and must not fall back to the defaults as a
  // missing entry does.
  f.config.StructureColumns["orders"] = {};
  auto none = SelectedStructureActions(f.plan, f.config);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The stored plan is not taken at its word: the actions are worked out again from its source and
// target tables, and a stored action that no longer matches is refused. The message names the
// column, or the action's label where there is no column, as with the index.
TEST(SelectedStructureActions, RefusesWhatTheUserDidNotReview) {
  struct testCase {
    std::string name;
    std::function<void(selectionFixture&)> change;
    std::string error;
  };
  const std::vector<testCase> cases = {
      {"column selected twice",
       [](auto& f) {
         f.config.StructureColumns["orders"] = {"title", "title"};
       },
       "字段 title 的变更不在已核对的计划中，请重新比对"},
      {"column without an action", [](auto& f) { f.config.StructureColumns["orders"] = {"code"}; },
       "字段 code 的变更不在已核对的计划中，请重新比对"},
      {"selected action stored with other SQL",
       [](auto& f) {
         // Action 4 is the optional drop of zz_old. It has to be selected here, so that its
         // altered SQL is among the actions to run.
         f.config.StructureColumns["orders"] = {"zz_old"};
         (*f.plan.Structure)[4].SQL = R"(DROP TABLE "app"."orders";)";
       },
       "字段 zz_old 的变更不在已核对的计划中，请重新比对"},
      {"default action stored with another type",
       [](auto& f) { (*f.plan.Structure)[0].SQL = "ALTER TABLE x;"; },
       "字段 title 的变更不在已核对的计划中，请重新比对"},
      {"index action stored otherwise",
       [](auto& f) { (*f.plan.Structure)[3].RequiresColumns.clear(); },
       "结构变更 新增索引 ix_note 不在已核对的计划中，请重新比对"},
      {"target changed in the stored plan",
       [](auto& f) { f.plan.Target->Columns[3].Type = "varchar(60)"; },
       "字段 title 的变更不在已核对的计划中，请重新比对"},
      {"stored issues", [](auto& f) { f.plan.StructureIssues = {{"x"}}; },
       "结构计划包含需要手工处理的变更"},
      {"data plan", [](auto& f) { f.config.Kind = "data"; }, "结构计划包含需要手工处理的变更"},
      {"renamed plan table", [](auto& f) { f.plan.Name = "other"; }, "同步对象或目标范围无效"},
      {"preserved fields", [](auto& f) { f.plan.PreservedFields = {"note"}; },
       "保留目标本地字段仅适用于数据同步"},
      {"issues found again",
       [](auto& f) {
         // The stored plan has no issue of this kind. It arises when the changed target is
         // compared again: ix_note now exists there on title, while the source has it on note.
         f.plan.Target->Indexes.push_back(DbIndex{.Name = "ix_note", .Columns = {"title"}});
       },
       "索引 ix_note 的差异需要手工处理"},
  };
  for (const auto& tc : cases) {
    // Builds a new plan for each case, since the changes edit the stored plan itself.
    selectionFixture f;
    tc.change(f);
    auto actions = SelectedStructureActions(f.plan, f.config);
    ASSERT_FALSE(actions) << tc.name;
    EXPECT_EQ(actions.error().message(), tc.error) << tc.name;
  }
}

// The expected table mixes both sides: amount keeps its target type numeric(10,2), because its
// change was not selected, while title already has the desired varchar(50).
TEST(SelectedStructureMetadata, ExpectsTheTargetAfterTheSelectedActions) {
  selectionFixture f;
  f.config.StructureColumns["orders"] = {"title", "zz_old"};
  auto actions = SelectedStructureActions(f.plan, f.config);
  ASSERT_TRUE(actions);
  const structureMetadata m = selectedStructureMetadata(f.plan, *actions);
  std::vector<std::string> names;
  for (const auto& c : m.expected.Columns) names.push_back(c.Name + " " + c.Type);
  // title comes in its desired form after the columns kept; note and code are not added.
  EXPECT_EQ(names, (std::vector<std::string>{"id integer", "amount numeric(10,2)", "aa_old integer",
                                             "title varchar(50)"}));
  // Holds the dropped column together with the desired columns that this selection does not add.
  // amount is not among them, since it exists in the target in its old form.
  EXPECT_EQ(m.absent, (std::set<std::string>{"code", "note", "zz_old"}));
  // The one index left is the primary one, which the target had already.
  EXPECT_EQ(m.expected.Indexes.size(), 1u);  // ix_note was not selected
}

// Reuses the structure fixture with its kind switched to data, which is enough to reach the two
// checks that come before any row is compared.
TEST(BuildChanges, DataPlansStopAtTheirIssuesAndNeedCapturedRows) {
  selectionFixture f;
  f.config.Kind = "data";
  // Several issues are joined into one message with a full-width full stop, so a and b read as
  // "a。b".
  f.plan.DataIssues = {{"a", "b"}};
  auto issues = BuildChanges(f.plan, f.config);
  ASSERT_FALSE(issues);
  EXPECT_EQ(issues.error().message(), "a。b");
  // A present but empty list means that no issue was found, which lets the call go on to the check
  // for captured rows.
  f.plan.DataIssues = std::vector<std::string>{};
  auto refused = BuildChanges(f.plan, f.config);
  ASSERT_FALSE(refused);
  // The fixture's source rows were not captured.
  EXPECT_EQ(refused.error().message(), "目标表未就绪或来源没有采集数据");
}

}  // namespace
}  // namespace vorn::transfer
