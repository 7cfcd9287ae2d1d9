/*
 * Tests the matching of rule mappings from the bottom up: the normal form of a declaration, the
 * conditions read against it, the choice among mappings, and the setting that decides whether a
 * set is consulted. The choice is tested from one table in which a case builds a small rule set
 * and names the target, level and mapping it expects. Mappings are checked by address, so a result
 * that merely equals the right entry is not enough. The last test fixes the JSON form of a trial
 * result.
 */
#include "transfer/rule_matching.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/json/marshal_test.h"

namespace vorn::transfer {
namespace {

// Without further changes the mapping applies to any table and column and is not "fixed", so its
// level depends on the source type alone.
domain::RuleMapping rule(std::string source, std::string target, std::string condition = "") {
  domain::RuleMapping m;
  m.SourceType = std::move(source);
  m.TargetType = std::move(target);
  m.Condition = std::move(condition);
  return m;
}

// Equality of the whole parts value is what lets one mapping serve several spellings. Only NUMERIC
// with a single parameter gains a scale; the bare name stays without parameters, as it states no
// precision. WITH TIME ZONE is another type and must stay distinct.
TEST(MappingParts, SpellingsOfOneTypeShareAForm) {
  EXPECT_EQ(mappingParts("numeric(10)"), mappingParts("NUMERIC(10,0)"));
  EXPECT_EQ(mappingParts("decimal(10)"), mappingParts("NUMERIC(10,0)"));
  EXPECT_EQ(mappingParts("NUMERIC(10)").parameters, "10,0");
  EXPECT_EQ(mappingParts("NUMERIC").parameters, "");
  EXPECT_EQ(mappingParts("timestamp(3) without time zone"), mappingParts("TIMESTAMP(3)"));
  EXPECT_NE(mappingParts("timestamp with time zone"), mappingParts("TIMESTAMP"));
}

// Covers the words that hold for anything, the sign words and the comparisons. Limits are tried on
// the edge and one beside it, where < and <= differ. What cannot be read, in the condition or in
// the source's first parameter, makes the condition fail instead of raising an error.
TEST(ConditionMatches, WholeTable) {
  struct testCase {
    std::string_view condition;
    // Given as a declaration and normalised before the test, so 精度 = 10 sees DECIMAL(10) as "10,0"
    // and compares its first number.
    std::string_view source;
    bool holds;
  };
  const testCase cases[] = {
      {"", "INT", true},
      {" * ", "INT", true},
      {"—", "INT UNSIGNED", true},
      {"N/A", "INT", true},
      {"不限", "VARCHAR(5)", true},
      {"UNSIGNED", "INT UNSIGNED ZEROFILL", true},
      {"Unsigned", "INT", false},
      {"无符号", "BIGINT UNSIGNED", true},
      {"signed", "INT", true},
      {"signed", "INT UNSIGNED", false},
      {"有符号", "INT", true},
      {"长度 >= 10", "VARCHAR(10)", true},
      {"长度 >= 10", "VARCHAR(255)", true},
      {"长度 >= 10", "VARCHAR(9)", false},
      {"长度 >= 10", "TEXT", false},
      {"长度 ≥ 10", "VARCHAR(10)", true},
      {"长度 ≥ 10", "VARCHAR(9)", false},
      {"长度≤10", "VARCHAR(10)", true},
      {"precision<=5", "NUMERIC(5,2)", true},
      {"PRECISION <= 5", "NUMERIC(6,2)", false},
      {"精度 = 10", "DECIMAL(10)", true},
      {"length < 10", "CHAR(9)", true},
      {"length < 10", "CHAR(10)", false},
      {"length > 10", "CHAR(11)", true},
      {"length > 10", "CHAR(10)", false},
      {"length > 1234567890", "CHAR(11)", false},  // ten digits: no comparison at all
      {"length > 5", "ENUM('a','b')", false},       // the first parameter is no number
      {"大于 10", "VARCHAR(20)", false},
      {"length >= ten", "VARCHAR(20)", false},
  };
  for (const auto& c : cases) {
    // X and Y are fillers: conditionMatches reads only the condition of the mapping and leaves its
    // types to the caller.
    EXPECT_EQ(conditionMatches(rule("X", "Y", std::string(c.condition)), mappingParts(c.source)),
              c.holds)
        << '"' << c.condition << "\" on " << c.source;
  }
}

// A rule set towards KingbaseES whose mappings the cases pick by index.
struct matchCase {
  std::string_view name;
  // Order counts: among mappings of equal level the first one is expected to win.
  std::vector<domain::RuleMapping> mappings;
  std::string_view source;
  std::string_view table;
  // Also appears in the conflict message, exactly as given here.
  std::string_view column;
  std::string_view target;  // expected; "!" + text for an expected error
  int mappingIndex;         // -1: none
  matchLevel level;
};

// Works on a copy. An empty table or column leaves that side open, yet naming just one of them is
// enough to reach the Field level.
domain::RuleMapping forColumn(domain::RuleMapping m, std::string table, std::string column) {
  m.Table = std::move(table);
  m.Column = std::move(column);
  return m;
}
// An empty text is a case of its own: it blocks inheritance from the source, so NUMBER(10) gives a
// plain NUMERIC.
domain::RuleMapping fixedParameters(domain::RuleMapping m, std::string fixed) {
  m.Parameters = "fixed";
  m.FixedParameters = std::move(fixed);
  return m;
}

// The cases fall into four parts: what makes a mapping eligible, which level wins, when equal
// levels clash, and where the target's parameters come from. In the clash case INT goes to both
// BIGINT and VARCHAR(20), which is an error, until a third mapping for column c decides at the
// higher level. Targets that differ only in case or by synonym do not clash, and the first
// spelling is returned unchanged.
TEST(MatchedRuleMapping, LevelsFiltersParametersAndConflicts) {
  const matchCase cases[] = {
      {"plain", {rule("INT", "BIGINT")}, "int", "t", "c", "BIGINT", 0, matchLevel::General},
      {"synonym source", {rule("INTEGER", "BIGINT")}, "INT4", "t", "c", "BIGINT", 0,
       matchLevel::General},
      {"plain skips a suffixed source", {rule("INT", "BIGINT")}, "INT UNSIGNED", "t", "c", "", -1,
       matchLevel::None},
      {"unsigned condition opens it", {rule("INT", "BIGINT", "unsigned")}, "INT UNSIGNED", "t", "c",
       "BIGINT", 0, matchLevel::General},
      // The condition holds once trimmed, but the suffix test reads it untrimmed.
      {"padded unsigned condition", {rule("INT", "BIGINT", " unsigned ")}, "INT UNSIGNED", "t",
       "c", "", -1, matchLevel::None},
      {"special", {rule("INT UNSIGNED", "BIGINT")}, "INT UNSIGNED", "t", "c", "BIGINT", 0,
       matchLevel::Special},
      {"special beats general",
       {rule("VARCHAR", "TEXT"), rule("VARCHAR(20)", "VARCHAR(40)")}, "varchar(20)", "t", "c",
       "VARCHAR(40)", 1, matchLevel::Special},
      {"special needs equal parameters", {rule("VARCHAR(20)", "TEXT")}, "VARCHAR(30)", "t", "c",
       "", -1, matchLevel::None},
      {"arrays need equal dimensions", {rule("INT", "BIGINT")}, "INT[]", "t", "c", "", -1,
       matchLevel::None},
      {"other table", {forColumn(rule("INT", "BIGINT"), "other", "")}, "INT", "t", "c", "", -1,
       matchLevel::None},
      {"table names are case-sensitive", {forColumn(rule("INT", "BIGINT"), "T", "")}, "INT", "t",
       "c", "", -1, matchLevel::None},
      {"field", {rule("INT", "BIGINT"), forColumn(rule("INT", "NUMERIC(12)"), "t", "c")}, "INT",
       "t", "c", "NUMERIC(12)", 1, matchLevel::Field},
      {"case-only difference is no conflict", {rule("INT", "BIGINT"), rule("INT", "bigint")},
       "INT", "t", "c", "BIGINT", 0, matchLevel::General},
      {"synonym targets are no conflict", {rule("INT", "INT8"), rule("INT", "BIGINT")}, "INT", "t",
       "c", "INT8", 0, matchLevel::General},
      {"conflict names column and source as passed",
       {rule("INT", "BIGINT"), rule("INT", "VARCHAR(20)")}, "int(11)", "t", "c",
       "!c 的 int(11) 命中多个冲突规则", -1, matchLevel::None},
      {"a field rule clears the conflict",
       {rule("INT", "BIGINT"), rule("INT", "VARCHAR(20)"), forColumn(rule("INT", "TEXT"), "", "c")},
       "INT", "t", "c", "TEXT", 2, matchLevel::Field},
      {"numeric inherits p,0", {rule("NUMBER", "NUMERIC")}, "NUMBER(10)", "t", "c",
       "NUMERIC(10,0)", 0, matchLevel::General},
      {"fixed parameters cut by ()", {fixedParameters(rule("NUMBER", "NUMERIC"), " (38,0) ")},
       "NUMBER(10)", "t", "c", "NUMERIC(38,0)", 0, matchLevel::General},
      {"fixed without parameters", {fixedParameters(rule("NUMBER", "NUMERIC"), "")}, "NUMBER(10)",
       "t", "c", "NUMERIC", 0, matchLevel::General},
      {"target keeps its own parameters", {rule("VARCHAR", "VARCHAR(99)")}, "VARCHAR(20)", "t",
       "c", "VARCHAR(99)", 0, matchLevel::General},
      {"the unit is not inherited", {rule("VARCHAR", "varchar")}, "VARCHAR(20 BYTE)", "t", "c",
       "VARCHAR(20)", 0, matchLevel::General},
      {"non-inheriting target", {rule("VARCHAR", "TEXT")}, "VARCHAR(20)", "t", "c", "TEXT", 0,
       matchLevel::General},
      {"timestamp without time zone", {rule("TIMESTAMP", "DATETIME")},
       "TIMESTAMP(3) WITHOUT TIME ZONE", "t", "c", "DATETIME(3)", 0, matchLevel::General},
      {"timestamp with time zone", {rule("TIMESTAMP", "DATETIME")}, "TIMESTAMP WITH TIME ZONE",
       "t", "c", "", -1, matchLevel::None},
      {"a failed condition skips", {rule("VARCHAR", "TEXT", "长度 > 100")}, "VARCHAR(20)", "t",
       "c", "", -1, matchLevel::None},
  };
  for (const auto& c : cases) {
    domain::RuleSet set;
    // Needed because clashing targets are compared as this engine reads them; it is what makes
    // INT8 and BIGINT the same.
    set.TargetEngine = "KingbaseES";
    // The set holds its own copies, so expected addresses have to be taken from set.Mappings and
    // not from the case. The set is also declared inside the loop and outlives the result that
    // points into it.
    set.Mappings = c.mappings;
    auto got = matchedRuleMapping(c.source, c.table, c.column, &set);
    // An error case ends here, as it has no value whose target, level or mapping could be checked.
    if (c.target.starts_with('!')) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.target.substr(1)) << c.name;
      continue;
    }
    // Asserted before the dereferences below, with the error text to tell an unexpected conflict
    // from a wrong target.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->targetType, c.target) << c.name;
    EXPECT_EQ(got->level, c.level) << c.name;
    // Turns the index into the address the result must hold; -1 stands for no mapping and expects
    // a null pointer.
    const domain::RuleMapping* want = c.mappingIndex < 0 ? nullptr : &set.Mappings[c.mappingIndex];
    EXPECT_EQ(got->mapping, want) << c.name;
  }
}

// The same INT mapping is ignored while its set is marked built-in and used once the mark is gone,
// so the flag alone makes the difference. Having no set is no error either: the answer is a
// successful result at level None.
TEST(MappedType, BuiltInOrMissingSetsAreNotConsulted) {
  PlanConfig settings;
  auto none = mappedType("INT", "t", "c", settings);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->level, matchLevel::None);

  domain::RuleSet set;
  set.Mappings = {rule("INT", "BIGINT")};
  set.BuiltIn = true;
  settings.Rule = set;
  // An ignored set leaves the mapping pointer null, just as a missing one does.
  EXPECT_EQ(mappedType("INT", "t", "c", settings)->mapping, nullptr);
  // Changed through settings, since that is the set mappedType reads.
  settings.Rule->BuiltIn = false;
  EXPECT_EQ(mappedType("INT", "t", "c", settings)->targetType, "BIGINT");
  // The lower function accepts a null set itself, which is what mappedType hands it in the two
  // cases above.
  EXPECT_EQ(matchedRuleMapping("INT", "t", "c", nullptr)->level, matchLevel::None);
}

// The two results mark the ends: one with only a source type and one with most keys filled. The
// available key is written even when false, while empty texts, an absent mapping and absent shapes
// leave no key behind.
TEST(RuleTrialResult, WritesItsKeysAndOmitsEmptyOnes) {
  RuleTrialResult empty;
  empty.SourceType = "INT";
  EXPECT_EQ(platform::json::fixture::marshal(empty), R"({"sourceType":"INT","available":false})");

  RuleTrialResult full;
  full.SourceType = "DECIMAL(12,4)";
  full.TargetType = "NUMERIC(12,4)";
  full.Match = "builtin";
  full.Available = true;
  // Precision 12 less scale 4 leaves 8 integer digits, in line with the declaration set above.
  full.SourceShape = decimalShape{8, 4};
  full.TargetShape = decimalShape{8, 4};
  // The raw strings need the delimiter j because the JSON contains a closing parenthesis followed
  // by a quote, as in DECIMAL(12,4)", which would end a plain raw string early.
  EXPECT_EQ(platform::json::fixture::marshal(full),
            R"j({"sourceType":"DECIMAL(12,4)","targetType":"NUMERIC(12,4)","match":"builtin",)j"
            R"j("available":true,"sourceShape":{"integerDigits":8,"fractionalDigits":4},)j"
            R"j("targetShape":{"integerDigits":8,"fractionalDigits":4}})j");
}

}  // namespace
}  // namespace vorn::transfer
