/*
 * Pins the JSON form of the domain records from both sides: values built in code are written and
 * compared with exact strings, and stored documents are read and written again to the same bytes.
 * The table-driven tests hide each record type behind a std::function that returns text, so one
 * loop runs cases of unrelated types. The later tests look at single fields after reading, and at
 * numbers that must fail to read. Throughout, absent, null, empty and zero count as separate
 * states.
 */
#include "domain/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/json/marshal_test.h"
#include "platform/json/record.h"

namespace vorn::domain {
namespace {

namespace json = platform::json;

using json::fixture::marshal;
using json::fixture::unmarshal;

// The exact text of records in the states that readers tell apart.
TEST(RecordsJSON, GoldenTexts) {
  struct Case {
    const char* name;
    std::function<std::string()> write;
    std::string want;
  };
  // Adjacent raw literals join with nothing between them, so a wanted text split over several
  // source lines is still one line of JSON.
  const std::vector<Case> cases = {
      {"column without default writes no defaultValue",
       [] { return marshal(Column{.Name = "id", .Type = "int", .Nullable = false}); },
       R"({"name":"id","type":"int","nullable":false})"},
      {"column with empty default writes defaultValue \"\"",
       [] {
         // Assigning an empty string engages the optional, so the key is written; the case before
         // leaves it unset and the key disappears.
         return marshal(Column{.Name = "c", .Type = "text", .Nullable = true, .DefaultValue = ""});
       },
       R"({"name":"c","type":"text","nullable":true,"defaultValue":""})"},
      {"column with every fact, in declaration order",
       [] {
         return marshal(Column{
             .Name = "c",
             .Type = "public.mood[]",
             .Nullable = true,
             .DefaultValue = "'a'::mood",
             .Comment = "x<y",
             .PrimaryKey = true,
             .Generated = true,
             .Identity = "always",
             .OwnedSequence = true,
             .OceanChoices =
                 OceanChoiceType{.Members = {"a", "b"}, .Charset = "utf8mb4", .Collation = "bin"},
             .OceanCollectionText = true,
             .OceanCollectionFloat = true,
             .PGType = PGTypeDependency{.Namespace = "public",
                                        .Name = "mood",
                                        .Kind = "enum",
                                        .Array = true,
                                        .Labels = {"a"}},
             .PGProtectedStorage = "bare",
             .PGLocalType = "pg_catalog.money",
         });
       },
       R"({"name":"c","type":"public.mood[]","nullable":true,"defaultValue":"'a'::mood",)"
       R"("comment":"x\u003cy","primaryKey":true,"generated":true,"identity":"always",)"
       R"("ownedSequence":true,"oceanChoices":{"members":["a","b"],"charset":"utf8mb4","collation":"bin"},)"
       R"("oceanCollectionText":true,"oceanCollectionFloat":true,)"
       R"("pgType":{"namespace":"public","name":"mood","kind":"enum","array":true,"labels":["a"]},)"
       R"("pgProtectedStorage":"bare","pgLocalType":"pg_catalog.money"})"},
      {"table as listed: empty lists, no definition or foreignKeys",
       [] { return marshal(DbTable{.Name = "t", .Kind = "table", .Rows = std::vector<Row>{}}); },
       R"({"name":"t","comment":"","kind":"table","columns":[],"indexes":[],"rows":[]})"},
      {"table whose rows were not read writes rows null",
       [] { return marshal(DbTable{.Name = "t", .Kind = "table"}); },
       R"({"name":"t","comment":"","kind":"table","columns":[],"indexes":[],"rows":null})"},
      {"rows write their keys in ascending byte order",
       [] {
         // Rows is engaged here because pushing a row through an unset optional would be
         // undefined.
         DbTable t{.Name = "t", .Kind = "table", .Rows = std::vector<Row>{}};
         // Given as b, B, a and written as B, a, b, since the bytes are 0x42, 0x61 and 0x62. Row
         // does the sorting, on insertion.
         t.Rows->push_back(
             Row{{"b", json::Value(1)}, {"B", json::Value()}, {"a", json::Value("x")}});
         return marshal(t);
       },
       R"({"name":"t","comment":"","kind":"table","columns":[],"indexes":[],"rows":[{"B":null,"a":"x","b":1}]})"},
      {"snapshot table is flat, rowCount left out at 0",
       [] {
         SnapshotTable t;
         t.Name = "t";
         t.Kind = "view";
         // Makes a present, empty list, written as []; the next case skips this and gets null.
         t.Rows.emplace();
         t.Definition = "SELECT 1";
         t.IncludeStructure = true;
         return marshal(t);
       },
       R"({"name":"t","comment":"","kind":"view","columns":[],"indexes":[],"rows":[],)"
       R"("definition":"SELECT 1","includeStructure":true,"includeData":false})"},
      {"snapshot table writes a non-zero rowCount last",
       [] {
         SnapshotTable t;
         t.Name = "t";
         t.Kind = "table";
         t.IncludeData = true;
         // A count of 0 drops its key, as in the case above, whereas includeStructure is written
         // even when false.
         t.RowCount = 3;
         return marshal(t);
       },
       R"({"name":"t","comment":"","kind":"table","columns":[],"indexes":[],"rows":null,)"
       R"("includeStructure":false,"includeData":true,"rowCount":3})"},
      {"sync record: rowsCleared absent is left out",
       [] { return marshal(SyncRecord{.ID = "1", .Status = "success"}); },
       R"({"id":"1","label":"","source":"","target":"","createdAt":"","status":"success",)"
       R"("applied":0,"skipped":0,"rowsInserted":0,"rowsUpdated":0,"results":[]})"},
      {"sync record: rowsCleared 0 is written",
       [] { return marshal(SyncRecord{.ID = "1", .Status = "success", .RowsCleared = 0}); },
       R"({"id":"1","label":"","source":"","target":"","createdAt":"","status":"success",)"
       R"("applied":0,"skipped":0,"rowsCleared":0,"rowsInserted":0,"rowsUpdated":0,"results":[]})"},
      {"table result: rowsCleared 0 written, absent left out",
       [] {
         return marshal(std::vector<TableResult>{
             {.Table = "a", .RowsCleared = 0, .Status = "applied"},
             {.Table = "b", .Status = "skipped"},
         });
       },
       R"([{"table":"a","rowsCleared":0,"status":"applied","message":"","inserts":0,"updates":0,"structure":false},)"
       R"({"table":"b","status":"skipped","message":"","inserts":0,"updates":0,"structure":false}])"},
      {"role proof for PUBLIC writes grantee null",
       [] {
         // Grantee is left unset and still gets its key, with null, unlike an unset RowsCleared,
         // whose key is dropped.
         return marshal(PGACLRoleProof{
             .Grantor = {.Kind = "regrole", .Schema = "pg_catalog", .Name = "owner", .Digest = "d"},
             .Privileges = "r"});
       },
       R"({"grantor":{"kind":"regrole","schema":"pg_catalog","name":"owner","digest":"d"},)"
       R"("grantee":null,"privileges":"r"})"},
      {"reference array keeps null lists apart from empty ones",
       [] {
         // The first element leaves both lists unset and gives null twice. The second has an empty
         // dimension list and a list of one unset reference, which gives [null] rather than [].
         return marshal(std::vector<PGCatalogReferenceArray>{
             {},
             {.Dimensions = std::vector<PGReferenceArrayDimension>{},
              .Elements = std::vector<std::optional<PGCatalogReference>>{std::nullopt}}});
       },
       R"([{"dimensions":null,"elements":null},{"dimensions":[],"elements":[null]}])"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing case by name.
    EXPECT_EQ(c.write(), c.want) << c.name;
  }
}

// Documents as stored read back into records and write out byte for byte again.
TEST(RecordsJSON, ReadThenWriteRoundTrips) {
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> roundTrip;
    // Serves as input and as expected output, so it must already be in the writer's form: no
    // spaces, keys in written order, and no key the writer would leave out. A rowCount of 0, for
    // example, would be read and then lost.
    std::string text;
  };
  // The empty type_identity argument carries T, which is deduced from it, so the call needs no
  // explicit template argument on a lambda.
  auto via = []<class T>(std::type_identity<T>) {
    return [](std::string_view text) { return marshal(unmarshal<T>(text)); };
  };
  // Several numbers would not survive a reader that goes through double or a 64-bit integer:
  // 12345678901234567890123 exceeds 64 bits, -0 loses its sign as an integer, and 9007199254740993
  // is 2^53 + 1, which a double rounds down by one. The literal with the delimiter j needs it
  // because its text holds a closing parenthesis followed by a quote, which would end a plain raw
  // literal.
  const std::vector<Case> cases = {
      {"connection", via(std::type_identity<Connection>{}),
       R"({"id":"c1","name":"源库","engine":"KingbaseES","host":"[::1]","port":54321,"username":"u",)"
       R"("databases":["a","b"],"defaultDatabase":"a","version":"V8","mode":"mysql","connectionString":"sslmode=disable"})"},
      {"snapshot with tables and rows", via(std::type_identity<Snapshot>{}),
       R"({"id":"s","name":"n","packageKind":"data","engine":"openGauss","sourceVersion":"v","sourceMode":"A",)"
       R"("connectionName":"c","database":"d","schema":"public","createdAt":"2024-01-02T03:04:05Z","description":"x",)"
       R"("tables":[{"name":"t","comment":"","kind":"table",)"
       R"("columns":[{"name":"id","type":"int8","nullable":false,"primaryKey":true},{"name":"v","type":"text","nullable":true,"defaultValue":""}],)"
       R"("indexes":[{"name":"t_pkey","columns":["id"],"unique":true,"primary":true}],)"
       R"("rows":[{"id":12345678901234567890123,"v":"pg-catalog-reference:{\"kind\":\"regtype\"}"},{"id":-0,"v":null}],)"
       R"("foreignKeys":[{"name":"fk","columns":["id"],"referencedSchema":"s","referencedTable":"p","referencedColumns":["id"]}],)"
       R"("includeStructure":true,"includeData":true,"rowCount":2}]})"},
      {"catalog tree, rows read and not read", via(std::type_identity<DbDatabase>{}),
       R"({"name":"d","schemas":[{"name":"s","tables":[{"name":"v","comment":"c","kind":"view","columns":[],"indexes":[],"rows":[],"definition":"SELECT 1"},)"
       R"({"name":"t","comment":"","kind":"table","columns":[],"indexes":[],"rows":null}]}]})"},
      {"rule set", via(std::type_identity<RuleSet>{}),
       R"({"id":"r","name":"n","sourceEngine":"OceanBase","targetEngine":"KingbaseES","builtIn":true,)"
       R"("sourceVersion":"4","targetVersion":"V8","mode":"MySQL","description":"d",)"
       R"j("mappings":[{"id":"m","sourceType":"TINYINT","condition":"","targetType":"SMALLINT","parameters":"fixed","fixedParameters":"(1)","note":"n","table":"t","column":"c"}],)j"
       R"("commonTypePolicies":[{"sourceType":"INT","targetTypes":["INTEGER"],"note":"n"},{"sourceType":"BLOB","note":"manual"}]})"},
      {"sync record", via(std::type_identity<SyncRecord>{}),
       R"({"id":"t","actor":"a","verifiedBy":"b","label":"l","kind":"data","source":"c / d","target":"c / d.s",)"
       R"("createdAt":"2024-01-02T03:04:05.123Z","status":"partial","applied":1,"skipped":1,"rowsCleared":0,)"
       R"("rowsInserted":9007199254740993,"rowsUpdated":2,"results":[{"table":"t","writeMode":"truncate-insert",)"
       R"("preservedFields":["f"],"unmatchedSourceRows":1,"rowsCleared":0,"status":"applied","message":"完成",)"
       R"("inserts":9007199254740993,"updates":2,"structure":false}],"ruleName":"r","sourceCapturedAt":"2024-01-01T00:00:00Z"})"},
      {"scope", via(std::type_identity<Scope>{}),
       R"({"connectionId":"c","database":"d","schema":"s"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.roundTrip(c.text), c.text) << c.name;
  }
}

// Reads documents the writer would not produce: keys are missing and one is unknown, yet the
// record is still filled.
TEST(RecordsJSON, ReadingFillsFlatSnapshotTableAndKeepsAbsentApart) {
  auto t = unmarshal<SnapshotTable>(
      R"({"name":"t","kind":"table","columns":[{"name":"a","type":"int","nullable":true},)"
      R"({"name":"b","type":"text","nullable":true,"defaultValue":""}],"includeData":true,"rowCount":7,"unknown":1})");
  EXPECT_EQ(t.Name, "t");
  ASSERT_EQ(t.Columns.size(), 2u);
  // The first column has no defaultValue key and the second an empty one; a plain string field
  // would make both look empty.
  EXPECT_FALSE(t.Columns[0].DefaultValue.has_value());
  EXPECT_EQ(t.Columns[1].DefaultValue, std::optional<std::string>(""));
  EXPECT_TRUE(t.IncludeData);
  EXPECT_EQ(t.RowCount, 7);

  // The same key is checked at two levels: 0 on the record is present, while the result inside it
  // lacks the key and stays unset.
  auto r = unmarshal<SyncRecord>(R"({"rowsCleared":0,"results":[{"table":"x"}]})");
  EXPECT_EQ(r.RowsCleared, std::optional<int64_t>(0));
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_FALSE(r.Results[0].RowsCleared.has_value());

  // An explicit null reads as an unset grantee, the reverse of the writing case for PUBLIC.
  auto p = unmarshal<PGACLRoleProof>(
      R"({"grantor":{"kind":"regrole"},"grantee":null,"privileges":"r"})");
  EXPECT_FALSE(p.Grantee.has_value());
}

// Calls json::Unmarshal itself because its return value can report failure, where the fixture's
// unmarshal hands back the record. The port is 2^32 + 1, which cut to 32 bits would become a
// plausible 1.
TEST(RecordsJSON, WidthsAreChecked) {
  // A port or count beyond 32 bits is refused rather than cut.
  EXPECT_FALSE(json::Unmarshal<Connection>(R"({"port":4294967297})").has_value());
  // 2^31 is one past the largest signed 32-bit value.
  EXPECT_FALSE(json::Unmarshal<SnapshotTable>(R"({"rowCount":2147483648})").has_value());
  // A fraction is refused for an integer count, not rounded.
  EXPECT_FALSE(json::Unmarshal<SyncRecord>(R"({"rowsInserted":1.5})").has_value());
}

}  // namespace
}  // namespace vorn::domain
