/*
 * Pins the rules of the structure diff from the bottom up: equality of columns, indexes and
 * foreign keys, then recognition and naming of owned sequences, then whole plans. The comparison
 * tests call the functions directly, while the last two hand planStructure a small desired and
 * target table and read back the actions and issues it filled in. Several tests loop over named
 * cases and print the name of one that fails. Issue texts and SQL are compared whole, so a changed
 * wording or an extra issue fails too.
 */
#include "transfer/diff.h"

#include <gtest/gtest.h>

#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using domain::Column;
using domain::DbIndex;
using domain::DbTable;
using namespace fixture;

// Both engines are KingbaseES because owned sequences are recognised only between two such
// servers; a test that needs another source changes its own copy.
PlanConfig kingbase() {
  return PlanConfig{.Kind = "structure",
                    .SourceEngine = "KingbaseES",
                    .TargetEngine = "KingbaseES",
                    .TargetSchema = "app"};
}
// The mode matters for openGauss, where A compatibility changes what an empty string default
// means.
PlanConfig config(std::string engine, std::string mode = "") {
  return PlanConfig{.Kind = "structure",
                    .SourceEngine = engine,
                    .TargetEngine = engine,
                    .TargetMode = std::move(mode),
                    .TargetSchema = "app"};
}

TEST(ColumnsEqual, ComparesTheDefinitionOnTheTarget) {
  Column commented = col("c", "varchar(20)");
  commented.Comment = "shown to users";
  Column choice = col("c", "enum('a','b')");
  choice.OceanChoices = domain::OceanChoiceType{.Members = {"a", "b"}, .Charset = "utf8mb4"};
  Column reordered = choice;
  // Same members in another order: an enum's order decides how its values sort, so the two
  // definitions are not interchangeable.
  reordered.OceanChoices->Members = {"b", "a"};
  Column dependent = col("c", "mood");
  dependent.PGType = domain::PGTypeDependency{
      .Namespace = "app", .Name = "mood", .Kind = "enum", .Labels = {"happy", "sad"}};
  Column relabelled = dependent;
  relabelled.PGType->Labels = {"sad", "happy"};
  Column renamed = dependent;
  renamed.PGType->Name = "feeling";
  // Both sides of this case are plain integer, which leaves the storage mark as the one difference
  // that can make them unequal.
  Column bare = col("c", "integer");
  bare.PGProtectedStorage = "bare";

  struct testCase {
    std::string name;
    Column a, b;
    PlanConfig config;
    bool equal;
  };
  // A nullable column without a default already yields NULL, so an explicit NULL default changes
  // nothing there; on a NOT NULL column the two forms are kept apart. The type spellings
  // varchar(20) and character varying(20) must compare as one type.
  const std::vector<testCase> cases = {
      {"comment only", commented, col("c", "character varying(20)"), kingbase(), true},
      {"nullable: NULL default and none", withDefault(col("c", "text"), "NULL"), col("c", "text"),
       kingbase(), true},
      {"NOT NULL: NULL default and none", withDefault(col("c", "text", false), "NULL"),
       col("c", "text", false), kingbase(), false},
      {"other length", col("c", "varchar(20)"), col("c", "varchar(21)"), kingbase(), false},
      {"nullability", col("c", "text"), col("c", "text", false), kingbase(), false},
      {"protected storage", bare, col("c", "integer"), kingbase(), false},
      {"same choices", choice, choice, config("OceanBase"), true},
      {"choices in another order", choice, reordered, config("OceanBase"), false},
      {"same enum", dependent, dependent, kingbase(), true},
      {"enum labels in another order", dependent, relabelled, kingbase(), false},
      {"another enum with the same labels", dependent, renamed, kingbase(), false},
      {"enum and plain column", dependent, col("c", "mood"), kingbase(), false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(columnsEqual(tc.a, tc.b, tc.config), tc.equal) << tc.name;
  }
}

// An index is judged by its column order and uniqueness, so a rename alone is no difference.
// Foreign keys are checked in one direction: extra keys on the target are accepted, and an empty
// wanted list is covered by whatever is present.
TEST(IndexesAndForeignKeys, CompareWhatTheTargetEnforces) {
  const DbIndex ab{.Name = "x", .Columns = {"a", "b"}};
  EXPECT_TRUE(indexesEqual(ab, DbIndex{.Name = "other", .Columns = {"a", "b"}}));
  EXPECT_FALSE(indexesEqual(ab, DbIndex{.Name = "x", .Columns = {"b", "a"}}));
  EXPECT_FALSE(indexesEqual(ab, DbIndex{.Name = "x", .Columns = {"a", "b"}, .Unique = true}));

  const domain::ForeignKey fk{.Name = "fk",
                              .Columns = {"a"},
                              .ReferencedSchema = "app",
                              .ReferencedTable = "t",
                              .ReferencedColumns = {"id"}};
  // Only the referenced schema differs, which proves that a key with the same name and columns is
  // still not enough.
  domain::ForeignKey elsewhere = fk;
  elsewhere.ReferencedSchema = "src";
  const domain::ForeignKey extra{.Name = "extra"};
  EXPECT_TRUE(foreignKeysCovered({}, {extra}));
  EXPECT_TRUE(foreignKeysCovered({fk}, {extra, fk}));
  EXPECT_FALSE(foreignKeysCovered({fk}, {elsewhere}));
}

TEST(OwnedSequence, RecognisesOnlyKingbaseIntegerSequenceDefaults) {
  // The default carries outer spaces on purpose, so the accepted baseline also shows that they are
  // ignored.
  const Column owned = [] {
    Column c = withDefault(key("id", "bigint"), " nextval('orders_id_seq'::regclass) ");
    c.OwnedSequence = true;
    return c;
  }();
  // Copies the accepted column and applies one change, so a refusal can be traced to that change
  // alone.
  const auto variant = [&](auto change) {
    Column c = owned;
    change(c);
    return c;
  };
  struct testCase {
    std::string name;
    Column column;
    PlanConfig config;
    bool owned;
  };
  PlanConfig fromGauss = kingbase();
  fromGauss.SourceEngine = "openGauss";
  // The default must be nothing but the sequence draw: nextval('s'::regclass) + 1 is refused
  // although it contains a valid one. The flag, the type and the source engine are each needed as
  // well, and an identity column is not treated as an owned sequence.
  const std::vector<testCase> cases = {
      {"plain", owned, kingbase(), true},
      {"qualified, spaced, any case", variant([](Column& c) {
         c.DefaultValue = R"(PG_CATALOG.NEXTVAL( '"app"."s"' :: pg_catalog.REGCLASS ))";
       }),
       kingbase(), true},
      {"another source engine", owned, fromGauss, false},
      {"not owned", variant([](Column& c) { c.OwnedSequence = false; }), kingbase(), false},
      {"identity", variant([](Column& c) { c.Identity = "by_default"; }), kingbase(), false},
      {"numeric type", variant([](Column& c) { c.Type = "numeric(10)"; }), kingbase(), false},
      {"array", variant([](Column& c) { c.Type = "bigint[]"; }), kingbase(), false},
      {"expression around it",
       variant([](Column& c) { c.DefaultValue = "nextval('s'::regclass) + 1"; }), kingbase(),
       false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(kingbaseOwnedSequence(tc.column, tc.config), tc.owned) << tc.name;
  }

  // Each side draws from its own sequence; a read-back table must keep drawing from one.
  Column other = owned;
  // Only the default differs from owned. The plain comparison therefore reports a difference,
  // while the diff's own comparison ignores it.
  other.DefaultValue = "nextval('other'::regclass)";
  EXPECT_TRUE(structureColumnsEqual(owned, other, kingbase()));
  EXPECT_FALSE(columnsEqual(owned, other, kingbase()));
  // Clears the default and the ownership flag together, as if the table had come back without its
  // sequence.
  Column plain = withDefault(owned, std::nullopt);
  plain.OwnedSequence = false;
  EXPECT_FALSE(newStructureColumnsEqual(owned, plain, kingbase()));
}

TEST(OwnedSequence, NameDependsOnTableAndColumnApart) {
  // The literal digest fixes the hash input and its format; a change to either would give the same
  // column a different sequence name on the next run.
  EXPECT_EQ(ownedSequenceName("orders", "id"), "vorn_seq_000d3dd5248910a703f72eb2d8fb556c");
  // Without the separator "orders"+"id" and "order"+"sid" would collide.
  EXPECT_NE(ownedSequenceName("order", "sid"), ownedSequenceName("orders", "id"));
  // The 9 characters of the prefix plus 32 hex digits for 16 bytes make 41, within PostgreSQL's
  // usual 63-byte identifier limit.
  EXPECT_EQ(ownedSequenceName("order", "sid").size(), 41u);
}

// The issues that block a table, each from the smallest table that shows it.
TEST(PlanStructure, BlocksWhatItCannotExpressSafely) {
  // The table name matches the plan's name below, so that each case differs in columns, indexes or
  // kind alone.
  const auto tableOf = [](std::vector<Column> columns, std::vector<DbIndex> indexes = {}) {
    return DbTable{
        .Name = "t", .Kind = "table", .Columns = std::move(columns), .Indexes = std::move(indexes)};
  };
  // NOT NULL but not part of the key, so the primary key on id does not start with this column.
  Column autoIncrement = col("n", "int", false);
  autoIncrement.Identity = "auto_increment";
  // The type name alone has to mark the column as protected; no storage proof is set on it here.
  Column protectedColumn = col("secret", "pg_catalog.byteawithoutordercol");

  struct testCase {
    std::string name;
    DbTable desired;
    std::optional<DbTable> target;
    PlanConfig config;
    std::vector<std::string> issues;
  };
  // A missing target means the table would be created. The unique index case needs an existing
  // table, where rows already present may hold duplicates that make the index fail. The openGauss
  // default case passes a lower-case mode, so it also covers case folding.
  const std::vector<testCase> cases = {
      {"key order",
       tableOf({key("a", "int"), key("b", "int")}),
       tableOf({key("b", "int"), key("a", "int")}),
       kingbase(),
       {"目标复合主键顺序或字段定义需要手工调整"}},
      {"auto increment outside the key",
       tableOf({key("id", "int"), autoIncrement}),
       std::nullopt,
       config("OceanBase"),
       {"字段 n 的自增定义需要主键前缀，请手工核对"}},
      {"empty text default on openGauss A",
       tableOf({key("id", "integer"), withDefault(col("s", "varchar(5)"), "''")}),
       std::nullopt,
       config("openGauss", "a"),
       {"目标兼容模式会将字段 s 的空字符串默认值写成 NULL"}},
      {"default it cannot copy",
       tableOf({key("id", "integer"), withDefault(col("s", "text"), "upper('x')")}),
       std::nullopt,
       kingbase(),
       {"字段 s 的默认值表达式需要手工核对"}},
      {"unique index on an existing table",
       tableOf({key("id", "integer"), col("c", "text")},
               {DbIndex{.Name = "uk_c", .Columns = {"c"}, .Unique = true}}),
       tableOf({key("id", "integer"), col("c", "text")}),
       kingbase(),
       {"索引 uk_c 的差异需要手工处理"}},
      {"no columns", tableOf({}), std::nullopt, kingbase(), {"包中缺少表字段"}},
      {"target of another kind",
       tableOf({key("id", "integer")}),
       DbTable{.Name = "t", .Kind = "view"},
       kingbase(),
       {"目标已有不同类型的同名对象"}},
      // A protected column is created only as a proved bare column on a verified build.
      {"protected column",
       tableOf({key("id", "integer"), protectedColumn}),
       std::nullopt,
       kingbase(),
       {"拟写入的目标字段 secret 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"}},
      // Sparse vectors only between two servers of the verified openGauss build.
      {"sparse vector off the verified build",
       tableOf({key("id", "integer"), col("v", "pg_catalog.sparsevec(3)")}),
       std::nullopt,
       config("openGauss", "A"),
       {"来源和目标需要使用已验证的 openGauss Lite 7.0.0-RC1 A 模式，请重新采集或手工处理稀疏向量"}},
  };
  for (const auto& tc : cases) {
    // A fresh plan per case keeps the result fields empty, as planStructure requires, and stops
    // issues from leaking between cases.
    PlanTable plan{.Name = "t", .Target = tc.target, .Desired = tc.desired};
    planStructure(plan, tc.config);
    EXPECT_EQ(plan.StructureIssues, tc.issues) << tc.name;
  }
}

// Five target columns are absent from the desired table, and each but plain has one property that
// makes a drop unsafe to offer: an index, a generation rule, a default expression or a foreign
// key. The shared id column keeps the rest of the two tables equal.
TEST(PlanStructure, DropsOnlyPlainColumns) {
  Column generated = col("g", "integer");
  generated.Generated = true;
  const DbTable desired{.Name = "t", .Kind = "table", .Columns = {key("id", "integer")}};
  DbTable target = desired;
  target.Columns = {key("id", "integer"),
                    col("plain", "text"),
                    col("indexed", "text"),
                    generated,
                    withDefault(col("computed", "text"), "upper('x')"),
                    col("referencing", "integer")};
  target.Indexes = {DbIndex{.Name = "ix", .Columns = {"indexed"}}};
  target.ForeignKeys = {{.Name = "fk", .Columns = {"referencing"}, .ReferencedTable = "o"}};
  PlanTable plan{.Name = "t", .Target = target, .Desired = desired};
  planStructure(plan, kingbase());

  // These two are assertions that end the test, since the line after them dereferences Structure
  // and reads its first action.
  ASSERT_TRUE(plan.Structure);
  ASSERT_EQ(plan.Structure->size(), 1u);
  EXPECT_EQ(plan.Structure->front().SQL, R"(ALTER TABLE "app"."t" DROP COLUMN "plain";)");
  const std::string checkFirst = "字段有索引、约束或生成定义，需要先在目标库核对";
  // Comparing the whole map also proves that neither id nor plain received an issue.
  EXPECT_EQ(plan.StructureFieldIssues,
            (std::map<std::string, std::string>{{"indexed", checkFirst},
                                                {"g", checkFirst},
                                                {"computed", checkFirst},
                                                {"referencing", checkFirst}}));

  // A table with any issue is offered no drop at all.
  PlanTable blocked = PlanTable{.Name = "t", .Target = target, .Desired = desired};
  // The target lacks fk2 and the diff does not create foreign keys, so the table gets an issue.
  // Even plain, droppable a moment ago, is then withheld, and the column issues stay empty as
  // well.
  blocked.Desired.ForeignKeys = {{.Name = "fk2", .Columns = {"id"}, .ReferencedTable = "o"}};
  planStructure(blocked, kingbase());
  EXPECT_TRUE(blocked.Structure->empty());
  EXPECT_TRUE(blocked.StructureFieldIssues.empty());
}

}  // namespace
}  // namespace vorn::transfer
