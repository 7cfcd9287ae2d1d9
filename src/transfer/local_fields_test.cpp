/*
 * Tests which fields may be kept, how a plan is confirmed for execution and how its changes are
 * checked again. Most tests run a table of named cases: each case starts from a fresh valid setup,
 * alters one aspect of it and compares the resulting list or error text. The shared fixture builds
 * a source and a target with the same columns; tests about changes first let planData fill the
 * plan and then edit the rows, the changes or the settings. That order matters, because the edits
 * stand for what may happen between planning and execution.
 */
#include "transfer/local_fields.h"

#include <gtest/gtest.h>

#include "transfer/data_plan.h"
#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using domain::Column;
using domain::Row;
using platform::json::Value;
using namespace fixture;

constexpr std::string_view KB = "KingbaseES";
constexpr std::string_view OG = "openGauss";
constexpr const char* kBaseline = "KingbaseES V008R030C011";

// Success becomes an empty string, so a comparison with "" prints the error text when a call fails
// unexpectedly.
std::string messageOf(const platform::Status& st) { return st ? std::string() : st.error().message(); }

// A column of an instance-bound type as the catalog reader describes it.
Column local(std::string name, std::string type, std::string catalogType) {
  Column c = col(std::move(name), std::move(type));
  c.PGLocalType = std::move(catalogType);
  return c;
}

// Declared and catalog type agree, so a column made here qualifies until a test alters it.
Column tid(std::string name = "loc") { return local(std::move(name), "tid", "pg_catalog.tid"); }

TEST(PreservableLocalFields, OnlyProvedInstanceBoundColumnsOnBothSides) {
  // Its type and catalog name are valid, so the key flag alone is what disqualifies it.
  Column keyTid = tid();
  keyTid.PrimaryKey = true;
  struct row {
    std::string name;
    std::vector<Column> source, target;
    std::string_view sourceEngine = KB, targetEngine = KB;
    // The two spellings differ in case and in a trailing space, so the cases that expect fields
    // also show that such modes count as equal.
    std::string sourceMode = "mysql", targetMode = "MySQL ";
    // Empty by default: a case that sets no want expects the table to keep nothing.
    std::vector<std::string> want{};
  };
  // The sorted case declares "a" as pg_catalog.xid on one side and xid on the other; the catalog
  // name is the same, so it qualifies, and "z", listed first in the source, comes out last. In
  // many refusing cases loc itself qualifies and another column spoils the table: the result is
  // empty, not {"loc"}. The ordinary column c is refused because only its target side is
  // instance-bound.
  const std::vector<row> rows = {
      {.name = "one tid column", .source = {key("id", "integer"), tid(), col("n", "text")},
       .target = {key("id", "integer"), col("n", "text"), tid()}, .want = {"loc"}},
      {.name = "several, sorted",
       .source = {key("id", "integer"), tid("z"), local("a", "pg_catalog.xid", "pg_catalog.xid")},
       .target = {key("id", "integer"), local("a", "xid", "pg_catalog.xid"), tid("z")},
       .want = {"a", "z"}},
      {.name = "one-dimensional oid array named as such",
       .source = {key("id", "integer"), local("o", "oid[]", "pg_catalog._oid")},
       .target = {key("id", "integer"), local("o", "oid[]", "pg_catalog._oid")}, .want = {"o"}},
      {.name = "oid array named as the element",
       .source = {key("id", "integer"), local("o", "oid[]", "pg_catalog.oid")},
       .target = {key("id", "integer"), local("o", "oid[]", "pg_catalog.oid")}},
      {.name = "two-dimensional oid array",
       .source = {key("id", "integer"), local("o", "oid[][]", "pg_catalog._oid")},
       .target = {key("id", "integer"), local("o", "oid[][]", "pg_catalog._oid")}},
      {.name = "another engine", .source = {tid()}, .target = {tid()}, .targetEngine = OG},
      {.name = "other modes", .source = {tid()}, .target = {tid()}, .sourceMode = "A",
       .targetMode = "B"},
      {.name = "unknown mode", .source = {tid()}, .target = {tid()}, .sourceMode = "",
       .targetMode = ""},
      {.name = "catalog types differ", .source = {tid()},
       .target = {local("loc", "tid", "pg_catalog.xid")}},
      {.name = "instance-bound type outside the local types",
       .source = {tid(), col("tree", "pg_node_tree")},
       .target = {tid(), col("tree", "pg_node_tree")}},
      {.name = "no namesake on the target", .source = {tid(), tid("gone")}, .target = {tid()}},
      {.name = "ordinary source column over a local target", .source = {tid(), col("c", "text")},
       .target = {tid(), tid("c")}},
      {.name = "local key column", .source = {keyTid}, .target = {keyTid}},
      {.name = "protected column on the target", .source = {tid()},
       .target = {tid(), col("p", "pg_catalog.byteawithoutordercol")}},
      {.name = "protected array in the source",
       .source = {tid(), col("p", "pg_catalog.byteawithoutorderwithequalcol[]")},
       .target = {tid()}},
  };
  for (const row& r : rows)
    EXPECT_EQ(PreservableLocalFields(r.source, r.target, r.sourceEngine, r.sourceMode,
                                     r.targetEngine, r.targetMode),
              r.want)
        << r.name;
}

// Each refused column departs from a valid one in a single respect, so the expectation points to
// the condition that failed.
TEST(VerifiedLocalColumn, PlainColumnsWhoseCatalogTypeConfirmsTheDeclaration) {
  Column generated = tid();
  generated.Generated = true;
  Column identity = tid();
  identity.Identity = "always";
  Column typed = tid();
  typed.PGType = domain::PGTypeDependency{.Name = "tid", .Kind = "domain"};
  EXPECT_TRUE(verifiedLocalColumn(tid()));
  // Upper case and the schema prefix are both normalised before the comparison with the catalog
  // name.
  EXPECT_TRUE(verifiedLocalColumn(local("r", "PG_CATALOG.REFCURSOR", "pg_catalog.refcursor")));
  EXPECT_FALSE(verifiedLocalColumn(generated));
  EXPECT_FALSE(verifiedLocalColumn(identity));
  EXPECT_FALSE(verifiedLocalColumn(typed));
  // The name is a single space, which validIdentifier rejects although type and catalog name
  // agree.
  EXPECT_FALSE(verifiedLocalColumn(local(" ", "tid", "pg_catalog.tid")));
  // The catalog name matches here, so only the length parameter can cause the refusal.
  EXPECT_FALSE(verifiedLocalColumn(local("b", "bfile(1)", "pg_catalog.bfile")));
  // An empty catalog name confirms nothing, even for a type in the list.
  EXPECT_FALSE(verifiedLocalColumn(local("x", "tid", "")));

  // Of the three calls, the second lacks the array dimension and the third names an engine outside
  // the PostgreSQL family; each of these alone is enough for false.
  EXPECT_TRUE(isProtectedPGArray("pg_catalog.byteawithoutordercol[]", "openGauss"));
  EXPECT_FALSE(isProtectedPGArray("pg_catalog.byteawithoutordercol", "openGauss"));
  EXPECT_FALSE(isProtectedPGArray("pg_catalog.byteawithoutordercol[]", "OceanBase"));
}

// A keyed table with a tid column on KingbaseES on the verified build; the workbench allowed
// the table to keep its local fields and the user asked for it.
struct preservedFixture {
  PlanTable plan;
  PlanConfig config;

  // Takes both row sets by value and moves them in, so each fixture owns its rows and a test can
  // edit them freely.
  preservedFixture(std::vector<Row> sourceRows, std::vector<Row> targetRows) {
    const std::vector<Column> columns = {key("id", "integer"), tid(), col("name", "text")};
    plan.Name = "orders";
    // The cast assigns only the DbTable part of Source, leaving its other members as they were;
    // IncludeData and Rows are therefore set afterwards.
    static_cast<domain::DbTable&>(plan.Source) = table(columns);
    plan.Source.IncludeData = true;
    plan.Source.Rows = std::move(sourceRows);
    // Only the target gets an explicit primary index; the source key comes from the column flag.
    plan.Target = table(columns, {primaryIndex("id")});
    plan.Target->Rows = std::move(targetRows);
    plan.Desired = table(columns);
    config = PlanConfig{.Kind = "data", .SourceEngine = "KingbaseES", .SourceMode = "mysql",
                        .SourceVersion = kBaseline, .TargetEngine = "KingbaseES",
                        .TargetMode = "mysql", .TargetVersion = kBaseline, .TargetSchema = "app",
                        .PreserveLocalFields = {{"orders", true}},
                        .AllowPreservingFields = {{"orders", true}}};
  }
  // Plans the data as MakePlan would.
  platform::Status planned() { return planData(plan, config.SourceEngine, config.SourceMode, config); }
  // Built from the target columns at the time of the call, so it reflects edits made to them
  // before.
  fieldMap fields() const { return dataColumns(plan.Target->Columns, "KingbaseES", "mysql"); }
  // Needs a successful planned() first, since it dereferences plan.Data without a check. The
  // reference lets a test edit the plan in place.
  DataChange& change(size_t i) { return (*plan.Data)[i]; }
};

Row order(int id, std::string_view loc, std::string_view name) {
  return Row{{"id", Value(id)}, {"loc", Value(loc)}, {"name", Value(name)}};
}

// Order 1 differs in name and gives the only update. Order 2 differs only in loc, which is kept,
// so it gives none. Order 3 has no target row and is counted as unmatched.
preservedFixture ordersFixture() {
  return preservedFixture({order(1, "(0,1)", "renamed"), order(2, "(0,2)", "same"),
                           order(3, "(0,3)", "source only")},
                          {order(1, "(7,1)", "old"), order(2, "(7,2)", "same")});
}

TEST(LocalPreservationCandidates, OnlyForAnAllowedKeyedUpsertOnVerifiedBuilds) {
  struct row {
    std::string name;
    std::function<void(preservedFixture&)> change;
    std::vector<std::string> want;
  };
  const std::vector<row> rows = {
      {"allowed upsert", [](auto&) {}, {"loc"}},
      {"structure plan", [](auto& f) { f.config.Kind = "structure"; }, {}},
      {"insert mode", [](auto& f) { f.plan.WriteMode = "insert"; }, {}},
      {"not allowed", [](auto& f) { f.config.AllowPreservingFields.clear(); }, {}},
      {"target on another build", [](auto& f) { f.config.TargetVersion = "KingbaseES V008R030C012"; }, {}},
      {"source on another build", [](auto& f) { f.config.SourceVersion = ""; }, {}},
      {"target is a view", [](auto& f) { f.plan.Target->Kind = "view"; }, {}},
      {"no key",
       [](auto& f) {
         // The key is recorded in the column flag and in the index, so both are removed to leave
         // the target without one.
         f.plan.Target->Columns[0].PrimaryKey = false;
         f.plan.Target->Indexes.clear();
       },
       {}},
      {"keys differ",
       [](auto& f) { f.plan.Source.Columns.push_back(key("id2", "integer")); }, {}},
  };
  for (const row& r : rows) {
    // Empty row sets are enough, because the candidates depend on columns and settings, not on
    // data.
    preservedFixture f({}, {});
    // Set by hand since planned() is not run here, and before the change so that the insert case
    // can override it.
    f.plan.WriteMode = "upsert";
    r.change(f);
    EXPECT_EQ(localPreservationCandidates(f.plan, f.config), r.want) << r.name;
  }
}

TEST(PreservedLocalFieldsForExecution, TheRequestMustStillFitThePlan) {
  const std::string cannot = "当前目标不能保留本地字段，请重新比对";
  const std::string unconfirmed = "计划缺少保留目标本地字段的确认，请重新比对";
  struct row {
    std::string name;
    std::function<void(preservedFixture&)> change;
    std::string want;
  };
  // With the request in force, a stored list that differs from the recomputed {"loc"} is refused
  // whether it is longer or empty. Once the request is withdrawn, either remaining mark is enough
  // to refuse the plan.
  const std::vector<row> rows = {
      {"as planned", [](auto&) {}, ""},
      {"other fields than planned", [](auto& f) { f.plan.PreservedFields = {"loc", "name"}; }, cannot},
      {"no fields planned", [](auto& f) { f.plan.PreservedFields.clear(); }, cannot},
      {"not transactional", [](auto& f) { f.plan.NonTransactional = true; }, cannot},
      {"write mode changed", [](auto& f) { f.config.WriteModes = {{{"orders", "insert"}}}; }, cannot},
      {"permission gone", [](auto& f) { f.config.AllowPreservingFields["orders"] = false; }, cannot},
      {"request withdrawn", [](auto& f) { f.config.PreserveLocalFields.clear(); }, unconfirmed},
      {"request withdrawn with only unmatched rows",
       [](auto& f) {
         // With the field list cleared too, the unmatched count of 1 is the only mark left, and it
         // still causes the error.
         f.config.PreserveLocalFields.clear();
         f.plan.PreservedFields.clear();
       },
       unconfirmed},
  };
  for (const row& r : rows) {
    preservedFixture f = ordersFixture();
    // These preconditions pin the starting point; without them a case could fail for a reason
    // other than its own change.
    ASSERT_EQ(messageOf(f.planned()), "");
    ASSERT_EQ(f.plan.PreservedFields, std::vector<std::string>{"loc"});
    ASSERT_EQ(f.plan.UnmatchedSourceRows, 1);
    r.change(f);
    auto got = preservedLocalFieldsForExecution(f.plan, f.config);
    EXPECT_EQ(got ? std::string() : got.error().message(), r.want) << r.name;
    if (got) {
      EXPECT_EQ(*got, std::set<std::string>{"loc"}) << r.name;
    }
  }
  // No request, no kept fields and no unmatched rows: the call succeeds with an empty set rather
  // than an error.
  preservedFixture none({}, {});
  none.config.PreserveLocalFields.clear();
  auto nothing = preservedLocalFieldsForExecution(none.plan, none.config);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST(LocalWireValue, TextIntegersAndNullOnly) {
  EXPECT_EQ(localWireValue(Value("(0,1)")), "\"(0,1)\"");
  EXPECT_EQ(localWireValue(Value("<\"x\">")), R"x("\u003c\"x\"\u003e")x");
  EXPECT_EQ(localWireValue(Value(-42)), "-42");
  // The largest unsigned 64-bit value keeps all 20 digits, which a conversion to double would
  // round.
  EXPECT_EQ(localWireValue(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(localWireValue(Value()), "null");
  EXPECT_EQ(localWireValue(Value(1.5)), std::nullopt);
  // Although 1e3 is a whole number, its text contains an "e", and the decision goes by the text.
  EXPECT_EQ(localWireValue(Value::Number("1e3")), std::nullopt);
  EXPECT_EQ(localWireValue(Value(true)), std::nullopt);
  EXPECT_EQ(localWireValue(Value(Value::Array{Value(1)})), std::nullopt);

  const std::string message = "无法核验目标本地字段 loc 保持原值";
  const Row row = order(1, "(0,1)", "a");
  // The names differ, but name is not in the list, so the rows still agree on the listed fields.
  EXPECT_TRUE(verifyPreservedLocalWires({"loc", "id"}, row, order(1, "(0,1)", "b")));
  EXPECT_EQ(messageOf(verifyPreservedLocalWires({"loc"}, row, order(1, "(0,2)", "a"))), message);
  EXPECT_EQ(messageOf(verifyPreservedLocalWires({"loc"}, row, Row{{"id", Value(1)}})), message);
  // The row is compared with itself and fails all the same: 1.5 has no wire value, so equality
  // cannot be shown.
  const Row floating{{"loc", Value(1.5)}};
  EXPECT_EQ(messageOf(verifyPreservedLocalWires({"loc"}, floating, floating)), message);
}

TEST(ValidatePreservedChanges, UpdatesOfUnchangedKeyMatchedRowsThatKeepTheFields) {
  const std::string onlyMatched = "保留目标本地字段仅允许更新主键已匹配的已有行";
  struct row {
    std::string name;
    std::function<void(preservedFixture&)> change;
    std::string want;
  };
  // The messages depend on the order of the checks. A loc of 1.5 in order 2 fails although no
  // change touches that row, because all target rows are tested first. Removing source order 1
  // leaves the unmatched count at 1 (order 3), so the refusal comes from the key lookup. Writing
  // "(0,1)" to loc in both Write and After is caught by the value comparison with "(7,1)", before
  // the read-only test. Writing id is refused even though the value 1 is unchanged.
  const std::vector<row> rows = {
      {"as planned", [](auto&) {}, ""},
      {"target rows not read", [](auto& f) { f.plan.Target->Rows.reset(); },
       "保留目标本地字段需要完整比对来源和目标数据"},
      {"source rows not read", [](auto& f) { f.plan.Source.Rows.reset(); },
       "保留目标本地字段需要完整比对来源和目标数据"},
      {"skipped source row now has a target row",
       [](auto& f) { f.plan.Target->Rows->push_back(order(3, "(7,3)", "x")); },
       "跳过的来源行已经变化，请重新比对"},
      {"target field without a wire value",
       [](auto& f) { (*f.plan.Target->Rows)[1]["loc"] = Value(1.5); },
       "无法核验目标本地字段 loc 保持原值"},
      {"an insert", [](auto& f) { f.change(0).Status = "insert"; }, onlyMatched},
      {"target row changed after planning",
       [](auto& f) { (*f.plan.Target->Rows)[0]["name"] = Value("changed"); }, onlyMatched},
      {"a key twice", [](auto& f) { f.plan.Data->push_back(f.change(0)); }, onlyMatched},
      {"a key without a source row",
       [](auto& f) { f.plan.Source.Rows->erase(f.plan.Source.Rows->begin()); }, onlyMatched},
      {"writes the kept field",
       [](auto& f) {
         (*f.change(0).Write)["loc"] = Value("(0,1)");
         (*f.change(0).After)["loc"] = Value("(0,1)");
       },
       "无法核验目标本地字段 loc 保持原值"},
      {"writes the key", [](auto& f) { (*f.change(0).Write)["id"] = Value(1); },
       "同步计划试图写入只读字段 id，请重新比对"},
      {"after row not what the write leads to",
       [](auto& f) { (*f.change(0).After)["name"] = Value("other"); },
       "更新计划的目标读回值与实际字段变更不一致"},
  };
  for (const row& r : rows) {
    preservedFixture f = ordersFixture();
    ASSERT_EQ(messageOf(f.planned()), "");
    ASSERT_EQ(f.plan.Data->size(), 1u);
    r.change(f);
    auto got = validatePreservedChanges(f.plan, f.fields());
    EXPECT_EQ(got ? std::string() : got.error().message(), r.want) << r.name;
    if (got) {
      ASSERT_EQ(got->size(), 1u);
      // The accepted write holds the changed column alone, without key or kept field.
      EXPECT_EQ((*got)[0].Write, (Row{{"name", Value("renamed")}}));
    }
  }

  // A planned write of a read-only field is refused before its row is compared.
  preservedFixture f = ordersFixture();
  ASSERT_EQ(messageOf(f.planned()), "");
  (*f.change(0).Write)["loc"] = Value("(7,1)");
  // The value written equals the current "(7,1)" and After is untouched, so the value comparison
  // passes; the read-only test refuses the column regardless of its value.
  auto got = validatePreservedChanges(f.plan, f.fields());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "同步计划试图写入只读字段 loc，请重新比对");
}

TEST(ValidatePreservedChanges, RowsThatCannotBeEncodedNeverMatch) {
  preservedFixture f = ordersFixture();
  ASSERT_EQ(messageOf(f.planned()), "");
  // The same unwritable number in the current row and in the planned one: equal as nothing.
  (*f.plan.Target->Rows)[0]["name"] = Value::Number("NaN");
  // Before is set to match the current row, so the two would compare equal if a failed encoding
  // were ignored.
  f.change(0).Before["name"] = Value::Number("NaN");
  auto got = validatePreservedChanges(f.plan, f.fields());
  // Only the failure is asserted, not its text, since the error comes from the encoding.
  EXPECT_FALSE(got);
}

TEST(ValidatePreservedChanges, OrderIsRecomputedAndACycleFails) {
  // Order 1 goes from "a" to "b" while order 2 goes from "b" to "a", so under a unique index each
  // update would need the other to run first.
  preservedFixture f({order(1, "(0,1)", "b"), order(2, "(0,2)", "a")},
                     {order(1, "(7,1)", "a"), order(2, "(7,2)", "b")});
  // Planning succeeds because the index is added only afterwards; the cycle is thus found by the
  // later check, which reads the target's constraints anew.
  ASSERT_EQ(messageOf(f.planned()), "");
  ASSERT_EQ(f.plan.Data->size(), 2u);
  // A unique index on the names the two updates swap.
  f.plan.Target->Indexes.push_back(
      domain::DbIndex{.Name = "uk_name", .Columns = {"name"}, .Unique = true});
  auto got = validatePreservedChanges(f.plan, f.fields());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "唯一索引键值存在循环依赖，需要手工处理");
}

TEST(PlanData, KeptFieldsAreNeitherWrittenNorRequiredOfTheSource) {
  preservedFixture f = ordersFixture();
  ASSERT_EQ(messageOf(f.planned()), "");
  EXPECT_EQ(f.plan.PreservableFields, std::vector<std::string>{"loc"});
  ASSERT_EQ(f.plan.Data->size(), 1u);
  const DataChange& c = f.change(0);
  EXPECT_EQ(c.Status, "update");
  EXPECT_EQ(c.Write, (Row{{"name", Value("renamed")}}));
  // After carries the target's own "(7,1)", not the source's "(0,1)", next to the new name.
  EXPECT_EQ(c.After, order(1, "(7,1)", "renamed"));
  ASSERT_TRUE(f.plan.DataSQL);
  ASSERT_EQ(f.plan.DataSQL->size(), 1u);
  // The column name must not appear anywhere in the statement, neither as an assignment nor in a
  // condition.
  EXPECT_EQ((*f.plan.DataSQL)[0].find("loc"), std::string::npos);

  // Without the request the instance-bound column is a manual type.
  preservedFixture plain = ordersFixture();
  // The permission is still set, so this shows that permission without a request does not make the
  // table keep its fields.
  plain.config.PreserveLocalFields.clear();
  EXPECT_EQ(messageOf(plain.planned()),
            "目标字段 loc（tid）引用来源表中的物理行位置，需要按业务主键重新定位目标行");
}

}  // namespace
}  // namespace vorn::transfer
