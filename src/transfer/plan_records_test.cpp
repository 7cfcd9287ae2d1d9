/*
 * Pins the stored JSON of the plan records to the character: member names, their order, and which
 * unset members become null and which disappear. The tests fill a record, compare its marshalled
 * text with a literal, and read back most of the texts to show that nothing stored is lost. Nested
 * records such as Rule, Source and Target are spliced in through their own marshal call, so a
 * change in their layout does not fail here. Renaming or reordering a member breaks these
 * literals, and with them the reading of plans already stored.
 */
#include "transfer/plan_records.h"

#include <gtest/gtest.h>

#include "platform/json/marshal_test.h"
#include "platform/json/record.h"

namespace vorn::transfer {
namespace {

namespace json = platform::json;

using json::fixture::marshal;
using json::fixture::unmarshal;

TEST(PlanConfigJSON, KeepsStoredKeysAndDropsSourceFields) {
  PlanConfig config;
  config.Kind = "data";
  config.SourceEngine = "OceanBase";  // not stored
  config.SourceMode = "MySQL";
  config.SourceVersion = "4.2";
  config.TargetEngine = "openGauss";
  config.TargetMode = "A";
  config.TargetSchema = "public";
  // TargetVersion is still empty and leaves no member, and neither do the four preserve, reference
  // and column maps. The unset optionals do appear, as null.
  EXPECT_EQ(marshal(config),
            R"({"Kind":"data","TargetEngine":"openGauss","TargetMode":"A","TargetSchema":"public",)"
            R"("Rule":null,"BuiltIn":null,"WriteModes":null,"ReferencedTargetTables":null})");

  config.TargetVersion = "7.0";
  config.Rule = domain::RuleSet{.ID = "r1"};
  config.WriteModes.emplace();  // empty, not absent
  // Given as b, a but written as a, b, because std::map iterates in key order. The text therefore
  // does not depend on insertion order.
  config.ReferencedTargetTables = std::map<std::string, bool>{{"b", true}, {"a", false}};
  config.PGReferenceOIDs = {{"ref", "16384"}};
  config.PreserveLocalFields = {{"t", true}};
  config.AllowPreservingFields = {{"t", false}};
  // Unlike map keys, the listed columns keep the order they were given: c2 stays before c1.
  config.StructureColumns = {{"t", {"c2", "c1"}}};
  const std::string text = marshal(config);
  EXPECT_EQ(text,
            R"({"Kind":"data","TargetEngine":"openGauss","TargetMode":"A","TargetVersion":"7.0",)"
            R"("TargetSchema":"public","Rule":)" +
                marshal(*config.Rule) +
                R"(,"BuiltIn":null,"WriteModes":{},"ReferencedTargetTables":{"a":false,"b":true},)"
                R"("pgReferenceOids":{"ref":"16384"},"preserveLocalFields":{"t":true},)"
                R"("allowPreservingFields":{"t":false},"structureColumns":{"t":["c2","c1"]}})");

  // Read back: the same text again, and no source fields from a stored document.
  const auto read = unmarshal<PlanConfig>(text);
  // The texts are compared because read cannot equal config: config still holds its three source
  // fields, which the text does not carry.
  EXPECT_EQ(marshal(read), text);
  EXPECT_TRUE(read.SourceEngine.empty());
  ASSERT_TRUE(read.WriteModes.has_value());
  EXPECT_TRUE(read.WriteModes->empty());
  EXPECT_FALSE(read.BuiltIn.has_value());
}

TEST(PlanTableJSON, OmitsOnlyWhatMayBeOmitted) {
  PlanTable table;
  table.Name = "t";
  table.Source.Name = "t";
  table.Desired.Name = "t";
  // Data, StructureIssues and DataSQL become present but empty and are written as []. Structure
  // and DataIssues stay unset and are written as null.
  table.Data.emplace();
  table.StructureIssues.emplace();
  table.DataSQL.emplace();
  const std::string head = R"({"name":"t","source":)" + marshal(table.Source) + R"(,"desired":)" +
                           marshal(table.Desired);
  // An unset Target is left out altogether, while an unset Structure is null. The two flags differ
  // as well: a false requiredStructure is written, a false nonTransactional is not.
  EXPECT_EQ(marshal(table), head + R"(,"structure":null,"data":[],"structureIssues":[],)"
                                   R"("dataIssues":null,"requiredStructure":false,"dataSql":[]})");

  table.Target = domain::DbTable{.Name = "t"};
  table.Structure =
      std::vector<StructureAction>{StructureAction{.Label = "新增表", .SQL = "CREATE TABLE t;"}};
  // One message is held per field, so the second call for c replaces the first and the text shows
  // "second". StructureIssues is a separate list and stays [].
  table.addStructureFieldIssue("c", "first");
  table.addStructureFieldIssue("c", "second");
  table.PrecisionIssues.push_back(DecimalPrecisionIssue{.Column = "n"});
  table.TypeConversionIssues.push_back(TypeConversionIssue{.Column = "g"});
  table.WriteMode = "insert";
  table.NonTransactional = true;
  table.PreservableFields = {"p"};
  table.PreservedFields = {"p"};
  table.UnmatchedSourceRows = 2;
  table.RequiredStructure = true;
  const std::string text = marshal(table);
  EXPECT_EQ(text,
            R"({"name":"t","source":)" + marshal(table.Source) + R"(,"target":)" +
                marshal(*table.Target) + R"(,"desired":)" + marshal(table.Desired) +
                R"(,"structure":[{"label":"新增表","sql":"CREATE TABLE t;"}],"data":[],)"
                R"("structureIssues":[],"structureFieldIssues":{"c":"second"},)"
                R"("decimalPrecisionIssues":[)" +
                marshal(table.PrecisionIssues[0]) + "]," + R"("typeConversionIssues":[)" +
                marshal(table.TypeConversionIssues[0]) + "]," +
                R"("dataIssues":null,"requiredStructure":true,"dataSql":[],"writeMode":"insert",)"
                R"("nonTransactional":true,"preservableFields":["p"],"preservedFields":["p"],)"
                R"("unmatchedSourceRows":2})");
  // Covers a table with every optional part but DataIssues filled, so a member that is written but
  // not read would be missing from the second text.
  EXPECT_EQ(marshal(unmarshal<PlanTable>(text)), text);
}

TEST(StructureActionJSON, WritesSetMembersOnly) {
  EXPECT_EQ(marshal(StructureAction{.Label = "删除字段 c", .SQL = "ALTER TABLE t DROP c;"}),
            R"({"label":"删除字段 c","sql":"ALTER TABLE t DROP c;"})");
  // Sets every member to a non-default value, since a member left at its default would drop out of
  // the text and go unchecked.
  const StructureAction full{.Label = "l",
                             .SQL = "s;",
                             .Column = "c",
                             .SequenceColumn = "q",
                             .Change = "modify",
                             .Optional = true,
                             .Index = "i",
                             .RequiresColumns = {"a"},
                             .CharacterLimit = 10,
                             .ByteLimit = true};
  const std::string text = marshal(full);
  EXPECT_EQ(text, R"({"label":"l","sql":"s;","column":"c","sequenceColumn":"q","change":"modify",)"
                  R"("optional":true,"index":"i","requiresColumns":["a"],"characterLimit":10,)"
                  R"("byteLimit":true})");
  // The text check fixes the names; this equality shows that each value also returns to the member
  // it came from.
  EXPECT_EQ(unmarshal<StructureAction>(text), full);
}

TEST(DataChangeJSON, KeepsAbsentRowsApartFromEmpty) {
  // Before is a plain row and is omitted when empty. After and Write are optionals, and an unset
  // Write is written as null.
  DataChange insert{.Key = "#1", .Status = "insert"};
  insert.After = domain::Row{{"b", platform::json::Value(2)}, {"a", platform::json::Value("x")}};
  EXPECT_EQ(marshal(insert),
            R"({"key":"#1","status":"insert","after":{"a":"x","b":2},"write":null})");

  // The key is itself JSON text, so its quotes come out escaped inside the outer document.
  DataChange update{.Key = R"(["n:1"])", .Status = "update"};
  // A default Value is JSON null. A row whose column a is null still has one entry, which the size
  // check after reading relies on.
  update.Before = domain::Row{{"a", platform::json::Value()}};
  update.After.emplace();
  update.Write.emplace();
  const std::string text = marshal(update);
  EXPECT_EQ(text,
            R"j({"key":"[\"n:1\"]","status":"update","before":{"a":null},"after":{},"write":{}})j");
  const auto read = unmarshal<DataChange>(text);
  ASSERT_TRUE(read.After.has_value());
  EXPECT_TRUE(read.After->empty());
  EXPECT_EQ(read.Before.size(), 1u);
  // An explicit null reads as an absent row, not as an empty one, and the missing status does not
  // make the reading fail.
  EXPECT_FALSE(unmarshal<DataChange>(R"({"key":"#2","after":null})").After.has_value());
}

TEST(IssueRecords, JSONAndMessages) {
  const TypeConversionIssue conversion{"t", "c", "geometry", "openGauss", "不支持"};
  EXPECT_EQ(marshal(conversion),
            R"({"table":"t","column":"c","sourceType":"geometry","targetEngine":"openGauss",)"
            R"("reason":"不支持"})");

  DecimalPrecisionIssue precision{"t",         "amount",         "decimal(65,30)", "NUMBER(38,10)",
                                  "OceanBase", "精度 65 超过 38"};
  // The j delimiter is needed because the text contains )" after decimal(65,30), which would end a
  // plain R"( literal early.
  EXPECT_EQ(
      marshal(precision),
      R"j({"table":"t","column":"amount","sourceType":"decimal(65,30)",)j"
      R"j("targetType":"NUMBER(38,10)","targetEngine":"OceanBase","reason":"精度 65 超过 38"})j");
  EXPECT_EQ(unmarshal<DecimalPrecisionIssue>(marshal(precision)), precision);
  EXPECT_EQ(precision.Error(),
            "字段 amount 的目标类型 NUMBER(38,10) 超出 OceanBase 支持的范围（精度 65 超过 38）");
  // Error() has two forms. With a target type it names that type and the engine; without one it
  // falls back to the source type, here decimal(65,30), followed by the bare reason.
  precision.TargetType.clear();
  EXPECT_EQ(precision.Error(), "字段 amount（decimal(65,30)）精度 65 超过 38");
}

}  // namespace
}  // namespace vorn::transfer
