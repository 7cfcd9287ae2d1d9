/*
 * Runs the shared quoting, checking, formatting and key-column functions over small tables of
 * inputs and expected results. The failures use EXPECT, so one bad row does not hide the rows
 * after it. Tests share no state, but the qualify and primary key tests change a single object
 * step by step, so the order of their statements matters.
 */
#include "transfer/helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace vorn::transfer {
namespace {

// The other engine's quote must pass through untouched: a"b becomes "a""b" on openGauss but keeps
// its single inner quote on OceanBase. An unknown engine falls back to double quotes, and an empty
// name still yields a pair of quotes, since quoting does not validate.
TEST(QuoteIdentifier, DoublesOnlyTheEnginesQuote) {
  struct Row {
    std::string_view name, engine, want;
  };
  const Row rows[] = {
      {R"(a"b)", "openGauss", R"("a""b")"}, {"a`b", "OceanBase", "`a``b`"},
      {R"(a"b)", "OceanBase", R"(`a"b`)"},  {"a`b", "KingbaseES", R"("a`b")"},
      {"", "KingbaseES", R"("")"},          {"x", "unknown", R"("x")"},
  };
  for (const auto& row : rows) EXPECT_EQ(quoteIdentifier(row.name, row.engine), row.want);
}

TEST(Qualify, QuotesSchemaAndTableOnTheTargetEngine) {
  PlanConfig config;
  config.TargetEngine = "OceanBase";
  config.TargetSchema = "sales`db";
  // Each part is quoted by itself and the dot stays outside the quotes; quoting the joined text
  // would name one identifier containing a dot.
  EXPECT_EQ(qualify("t 1", config), "`sales``db`.`t 1`");
  config.TargetEngine = "openGauss";
  config.TargetSchema = "public";
  EXPECT_EQ(qualify(R"(a"b)", config), R"("public"."a""b")");
}

TEST(QuoteLiteral, KeepsEveryTextLiteral) {
  struct Row {
    std::string_view text, engine, want;
  };
  // The E prefix and the CONVERT form appear only when a backslash is present. In the E form both
  // quotes and backslashes are doubled; in the hex form neither is, as a\b is simply its bytes 61,
  // 5c and 62.
  const Row rows[] = {
      {"O'Brien", "OceanBase", "'O''Brien'"},
      {"O'Brien", "KingbaseES", "'O''Brien'"},
      {"O'Brien", "openGauss", "'O''Brien'"},
      {"", "openGauss", "''"},
      {R"(a\b)", "KingbaseES", R"(E'a\\b')"},
      {R"(it's a\b)", "openGauss", R"(E'it''s a\\b')"},
      {R"(a\b)", "OceanBase", "CONVERT(X'615c62' USING utf8mb4)"},
      // Hex carries quotes and non-ASCII bytes unchanged.
      {"\xc3\xa9'\\", "OceanBase", "CONVERT(X'c3a9275c' USING utf8mb4)"},
  };
  for (const auto& row : rows) EXPECT_EQ(quoteLiteral(row.text, row.engine), row.want) << row.text;
}

TEST(OpenGaussACompatibility, NeedsOpenGaussInAMode) {
  struct Row {
    std::string_view engine, mode;
    bool want;
  };
  // Both conditions must hold, so mode A on KingbaseES is false. The mode is matched as a whole
  // word after trimming: " ora " passes, while "AB" fails although it begins with A.
  const Row rows[] = {
      {"openGauss", "A", true},   {"openGauss", " ora ", true}, {"openGauss", "Oracle", true},
      {"openGauss", "a", true},   {"openGauss", "PG", false},   {"openGauss", "", false},
      {"openGauss", "AB", false}, {"KingbaseES", "A", false},   {"OceanBase", "ORACLE", false},
  };
  for (const auto& row : rows) {
    PlanConfig config;
    config.TargetEngine = std::string(row.engine);
    config.TargetMode = std::string(row.mode);
    EXPECT_EQ(openGaussACompatibility(config), row.want) << row.engine << "/" << row.mode;
    EXPECT_EQ(emptyTextBecomesNull(config), row.want);
  }
}

TEST(SortedKeys, OrdersByByteValue) {
  // The last key starts with byte 0xc3, which sorts after z (0x7a) only when bytes compare as
  // unsigned; with signed comparison it would come first.
  const std::vector<std::string> want{"B", "a", "z", "\xc3\xa9"};
  const std::map<std::string, int> ordered{{"z", 1}, {"\xc3\xa9", 2}, {"a", 3}, {"B", 4}};
  EXPECT_EQ(sortedKeys(ordered), want);
  // A hashed map promises no iteration order, so this input exercises the sort, whereas the
  // ordered map already delivers its keys ascending.
  const std::unordered_map<std::string, int> hashed(ordered.begin(), ordered.end());
  EXPECT_EQ(sortedKeys(hashed), want);
  EXPECT_TRUE(sortedKeys(std::map<std::string, int>{}).empty());
}

TEST(ValidIdentifier, RefusesBlankAndNul) {
  using namespace std::string_view_literals;
  // The sv suffix keeps all three bytes of the name with NUL. A plain literal would end at the NUL
  // and be tested as "a", which is valid. Trimming only decides whether a name is blank, so " x "
  // is accepted with its spaces.
  const std::pair<std::string_view, bool> rows[] = {
      {"", false},       {"   ", false},       {"\t\u3000", false},  // Unicode white space only
      {"a\0b"sv, false}, {R"(a"b.c d)", true}, {" x ", true},       {"`", true},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(validIdentifier(name), want) << name;
}

TEST(SupportedEngine, ComparesExactly) {
  for (auto e : {"OceanBase", "KingbaseES", "openGauss"}) EXPECT_TRUE(supportedEngine(e)) << e;
  // Unlike the compatibility mode, an engine name is not trimmed, so a trailing space is enough to
  // refuse it.
  for (auto e : {"oceanbase", "Kingbase", "openGauss ", "OpenGauss", "", "MySQL"})
    EXPECT_FALSE(supportedEngine(e)) << e;
}

TEST(FormatTypeParts, WritesPartsBack) {
  struct Row {
    typeParts parts;
    std::string_view want, parameters;
  };
  // The braces fill typeParts by position: name, parameters, suffix, length unit, dimensions. The
  // suffix follows the parameter piece, so precision 3 gives TIMESTAMP(3) WITH TIME ZONE, and two
  // dimensions give [][].
  const Row rows[] = {
      {{"VARCHAR", "20", "", "CHAR", 1}, "VARCHAR(20 CHAR)[]", "(20 CHAR)"},
      {{"TIMESTAMP", "", "WITH TIME ZONE", "", 0}, "TIMESTAMP WITH TIME ZONE", ""},
      {{"TIMESTAMP", "3", "WITH TIME ZONE", "", 0}, "TIMESTAMP(3) WITH TIME ZONE", "(3)"},
      {{"NAME", "", "", "CHAR", 0}, "NAME", ""},  // a unit without parameters is dropped
      {{"numeric", "10,2", "", "", 2}, "numeric(10,2)[][]", "(10,2)"},
      {{R"(PG_CATALOG."BIT")", "1", "", "", 0}, R"(PG_CATALOG."BIT"(1))", "(1)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(formatTypeParts(row.parts), row.want);
    // The overload taking separate parts must agree with the one taking the struct; its suffix
    // comes before its length unit, and swapping these two would still compile.
    EXPECT_EQ(formatTypeParts(row.parts.name, row.parts.parameters, row.parts.suffix,
                              row.parts.lengthUnit, row.parts.dimensions),
              row.want);
    EXPECT_EQ(typeParametersSQL(row.parts), row.parameters);
  }
}

TEST(ParseSignedDecimal, KeepsToTheRangeAtBothEnds) {
  struct Row {
    std::string_view text;
    int64_t min, max;
    std::optional<int64_t> want;
  };
  // The bounds are inclusive, so -128 passes and -129 does not. Leading zeros stay decimal (007 is
  // 7), and the whole text must be consumed: a trailing space or a fraction refuses it.
  const Row rows[] = {
      {"127", -128, 127, 127},
      {"-128", -128, 127, -128},
      {"+0", -128, 127, 0},
      {"-0", -128, 127, 0},
      {"007", -128, 127, 7},
      {"128", -128, 127, std::nullopt},
      {"-129", -128, 127, std::nullopt},
      {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
      {"2147483647", INT32_MIN, INT32_MAX, INT32_MAX},
      {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
      {"99999999999999999999999", INT32_MIN, INT32_MAX, std::nullopt},  // would overflow int64
      {"", -128, 127, std::nullopt},
      {"-", -128, 127, std::nullopt},
      {"+-1", -128, 127, std::nullopt},
      {"1 ", -128, 127, std::nullopt},
      {"1.0", -128, 127, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parseSignedDecimal(row.text, row.min, row.max), row.want) << row.text;
  }
}

TEST(PrimaryColumnNames, FollowsThePrimaryIndexThenTheColumns) {
  domain::DbTable table;
  table.Columns = {
      {.Name = "a"}, {.Name = "b", .PrimaryKey = true}, {.Name = "c", .PrimaryKey = true}};
  EXPECT_EQ(primaryColumnNames(table), (std::vector<std::string>{"b", "c"}));

  // A primary index without columns does not count; a unique index is no key.
  table.Indexes = {{.Name = "u", .Columns = {"a"}, .Unique = true},
                   {.Name = "PRIMARY", .Columns = {}, .Unique = true, .Primary = true}};
  // Index u has columns but is not primary, and PRIMARY is primary but lists none, so the search
  // falls back to the marked columns b and c.
  EXPECT_EQ(primaryColumnNames(table), (std::vector<std::string>{"b", "c"}));

  table.Indexes.push_back({.Name = "pk", .Columns = {"c", "a"}, .Unique = true, .Primary = true});
  // Once a primary index lists columns, it alone decides: its order c, a is kept, a counts without
  // being marked, and the marked b is left out.
  EXPECT_EQ(primaryColumnNames(table), (std::vector<std::string>{"c", "a"}));

  domain::DbTable none;
  none.Columns = {{.Name = "a"}};
  // Having no key is an ordinary result, reported as an empty list.
  EXPECT_TRUE(primaryColumnNames(none).empty());
}

}  // namespace
}  // namespace vorn::transfer
