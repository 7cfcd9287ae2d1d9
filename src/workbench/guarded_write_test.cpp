/*
 * Tests how a table found on the target is compared with the planned one, and the JSON form of a
 * recovery intent. Small in-memory tables go through matchTarget and matchesPreview, which need
 * neither an adapter nor a database. The intent is written and read back, so the stored text is
 * pinned exactly.
 */
#include "workbench/guarded_write.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/value.h"

namespace vorn::workbench {
namespace {

using domain::DbTable;
using platform::json::Value;

DbTable items(std::vector<domain::Row> rows) {
  DbTable t{.Name = "items", .Kind = "table"};
  t.Columns = {domain::Column{.Name = "id", .Type = "integer", .PrimaryKey = true},
               domain::Column{.Name = "v", .Type = "text", .Nullable = true}};
  t.Rows = std::move(rows);
  return t;
}

domain::Row row(const char* id, const char* v) { return domain::Row{{"id", Value::Number(id)}, {"v", Value(v)}}; }

// A row the JSON writer refuses: its fingerprint cannot be computed.
domain::Row broken() { return domain::Row{{"id", Value::Number("not a number")}, {"v", Value("x")}}; }

TEST(MatchTarget, FingerprintsDecideAndAFailedOneNeverMatches) {
  DbTable wider = items({row("1", "a")});
  // The added column is nullable and the row has no value for it, so only the column list differs
  // from the planned table.
  wider.Columns.push_back(domain::Column{.Name = "w", .Type = "integer", .Nullable = true});
  const struct {
    std::string name;
    std::optional<DbTable> planned, current;
    bool target, preview;  // matchTarget, then matchesPreview of a truncate-insert table
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, true, true},
      {"gone since the comparison", items({}), std::nullopt, false, false},
      {"new since the comparison", std::nullopt, items({}), false, false},
      {"the same rows in another order", items({row("1", "a"), row("2", "b")}), items({row("2", "b"), row("1", "a")}),
       true, true},
      {"a changed row", items({row("1", "a")}), items({row("1", "b")}), false, true},
      {"rows read against rows not read", items({}), [] {
         // Both tables are empty here, yet a list of no rows and a missing list must not match;
         // truncate-insert passes because it looks at the structure alone.
         DbTable t = items({});
         t.Rows.reset();
         return t;
       }(),
       false, true},
      {"a changed structure", items({row("1", "a")}), wider, false, false},
      {"the same unencodable row on both sides", items({broken()}), items({broken()}), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfer::PlanTable table{.Name = "items", .Target = c.planned};
    table.WriteMode = "upsert";
    EXPECT_EQ(matchTarget(table, c.current), c.target);
    // With upsert the preview check must give the same answer as the full comparison, so both
    // calls expect `target`.
    EXPECT_EQ(matchesPreview(table, c.current), c.target);
    table.WriteMode = "truncate-insert";
    EXPECT_EQ(matchesPreview(table, c.current), c.preview);
  }
}

TEST(ApplyIntent, KeysAndOmittedMembers) {
  // A row count of 0 and an empty column selection for a table carry meaning and must appear in
  // the text, while an unset count, an empty hash and an empty map leave their keys out; `tables`
  // is written even when empty.
  const struct {
    applyIntent intent;
    std::string json;
  } cases[] = {
      {{.PlanID = "p", .Table = "t", .Tables = {}, .BeforeHash = "", .RowsCleared = std::nullopt, .StructureColumns = {}},
       R"({"planId":"p","table":"t","tables":[]})"},
      {{.PlanID = "p", .Table = "t", .Tables = {"t", "u", "t"}, .BeforeHash = "ab", .RowsCleared = 0,
        .StructureColumns = {{"t", {}}}},
       R"({"planId":"p","table":"t","tables":["t","u","t"],"beforeHash":"ab","rowsCleared":0,"structureColumns":{"t":[]}})"},
  };
  for (const auto& c : cases) {
    auto text = platform::json::Marshal(c.intent);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.json);
    auto back = platform::json::Unmarshal<applyIntent>(*text);
    ASSERT_TRUE(back) << back.error().message();
    // Reading must bring back an unset count as unset and a 0 as 0, which comparing the text alone
    // would not show.
    EXPECT_EQ(back->RowsCleared, c.intent.RowsCleared);
    EXPECT_EQ(back->StructureColumns, c.intent.StructureColumns);
  }
}

}  // namespace
}  // namespace vorn::workbench
