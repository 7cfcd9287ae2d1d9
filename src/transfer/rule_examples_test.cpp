/*
 * Checks how example declarations are derived from a rule set, and how sample type pairs are
 * judged against the default conversion. The grouping tests hand ruleExamplesFrom a lookup built
 * from a few entries, so the families they expect do not rest on the compiled-in inventory. The
 * baseline tests expect one verdict per pair: covered, or not covered with an issue text that
 * stays empty where a new rule would be sound. Messages are compared as text, in full or by
 * prefix, so rewording one fails a test. The only state shared at namespace level is a conversion
 * counter, which its test resets before use.
 */
#include "transfer/rule_examples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "transfer/conversion.h"
#include "transfer/types.h"

namespace vorn::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A comparison yields two declarations: the limit itself, then its nearest neighbour across the
// edge. For 长度<=10 that is 10, which holds, and 11, which does not; for 长度>0 it is 0, which does
// not hold, and 1, which does. A source that already carries parameters or a suffix is tried as
// written, even beside a condition. A bare type gives no probe when it has no condition or when
// the set is built in.
TEST(RuleExampleProbes, AroundEachCondition) {
  struct row {
    std::string name;
    domain::RuleMapping mapping;
    // False stands for a mapping of a built-in set, whose conditions are not probed.
    bool userSet;
    std::vector<std::string> want;
  };
  // Table, column and target stay empty, as the probes here depend on the source type and the
  // condition alone.
  auto mapping = [](std::string source, std::string condition) {
    return domain::RuleMapping{.SourceType = std::move(source), .Condition = std::move(condition)};
  };
  const row rows[] = {
      // 9 holds as 10 does, so it is skipped; 11 is the first that does not hold.
      {"length at most", mapping("VARCHAR", "长度<=10"), true, {"VARCHAR(10)", "VARCHAR(11)"}},
      {"sign", mapping("INTEGER", " Unsigned "), true, {"INTEGER", "INTEGER UNSIGNED"}},
      {"built-in set", mapping("VARCHAR", "长度<=10"), false, {}},
      {"declaration with parameters", mapping("CHAR(16)", ""), false, {"CHAR(16)"}},
      {"declaration with suffix", mapping("BIGINT UNSIGNED", "长度<=10"), true, {"BIGINT UNSIGNED"}},
      {"lower edge", mapping("VARCHAR", "长度>0"), true, {"VARCHAR(0)", "VARCHAR(1)"}},
      {"upper edge", mapping("VARCHAR", "length < 999999999"), true, {"VARCHAR(999999999)", "VARCHAR(999999998)"}},
      {"precision", mapping("NUMERIC", "精度>=5"), true, {"NUMERIC(5)", "NUMERIC(4)"}},
      {"no condition", mapping("TEXT", ""), true, {}},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& r : rows) EXPECT_EQ(ruleExampleProbes(r.mapping, r.userSet), r.want) << r.name;
}

// The family drops parameters and the UNSIGNED or ZEROFILL suffix but keeps array brackets. The
// name depends on the engine: NUMERIC(10,2) falls under DECIMAL for OceanBase and under NUMERIC
// for KingbaseES, so a family is only comparable with others of the same engine.
TEST(RuleExampleFamily, CanonicalNamePerEngine) {
  struct row {
    std::string_view declaration, engine, family;
  };
  const row rows[] = {
      {"NUMERIC(10,2)", "OceanBase", "DECIMAL"},   {"DECIMAL(10,2)", "OceanBase", "DECIMAL"},
      {"NUMERIC(10,2)", "KingbaseES", "NUMERIC"},  {"INTEGER[]", "KingbaseES", "INTEGER[]"},
      {"int zerofill", "OceanBase", "INTEGER"},    {"int(11) unsigned", "OceanBase", "INTEGER"},
      {"varchar2(10)", "openGauss", "VARCHAR"},
  };
  for (const auto& r : rows) EXPECT_EQ(ruleExampleFamily(r.declaration, r.engine), r.family) << r.declaration;
}

// Only the source status varies between tests; the coverage status is the same for every entry
// made here.
RuleCoverageEntry entry(std::string source, std::string status = "declared") {
  return {.SourceType = std::move(source), .SourceStatus = std::move(status), .Status = "pending"};
}

// The returned function owns the entries, so it may outlive the caller's vector. An id other than
// the one engine pair answers success with an empty optional, not an error, which lets a test tell
// a pair without an inventory from a lookup that failed.
ruleCoverageLookup fixtureInventory(std::vector<RuleCoverageEntry> entries) {
  return [entries = std::move(entries)](std::string_view id) -> platform::Result<std::optional<RuleCoverage>> {
    if (id != "built-in-OceanBase-KingbaseES") return std::optional<RuleCoverage>();
    return std::optional<RuleCoverage>(RuleCoverage{.Entries = entries});
  };
}

// The result refers into the vector passed in, so that vector must outlive it. A missing family
// throws, which ends the test with the family's name instead of reading a group that is not there.
const RuleExampleGroup& groupOf(const std::vector<RuleExampleGroup>& groups, std::string_view family) {
  for (const auto& g : groups)
    if (g.SourceType == family) return g;
  throw std::runtime_error("no group " + std::string(family));
}

// Keeps the order of the examples, so the ElementsAre checks below also pin which declaration was
// tried first.
std::vector<std::string> sources(const RuleExampleGroup& group) {
  std::vector<std::string> out;
  for (const auto& e : group.Examples) out.push_back(e.SourceType);
  return out;
}

// Three inputs feed the groups: the samples, the inventory and the user's mappings. A declaration
// whose outcome repeats an earlier one in its family adds no example, which is why the groups stay
// shorter than the inputs.
TEST(RuleExamples, DistinctOutcomesGroupedByFamilyInCreationOrder) {
  // The set has an ID of its own, yet the fixture answers only to the id formed from the two
  // engines. The inventory is thus looked up by engine pair and not by the set's ID.
  domain::RuleSet rules{.ID = "mine", .SourceEngine = "OceanBase", .TargetEngine = "KingbaseES"};
  // BIT and GEOMETRY occur in no inventory entry, so their groups come from the mappings. The JSON
  // mapping names column c and can therefore match only a column of that name.
  rules.Mappings = {
      {.ID = "short", .SourceType = "VARCHAR", .Condition = "长度<=10", .TargetType = "TEXT", .Parameters = "fixed"},
      {.ID = "bits", .SourceType = "BIT(8)", .TargetType = "BIT(8)", .Parameters = "fixed"},
      {.ID = "shape", .SourceType = "GEOMETRY", .TargetType = "TEXT", .Parameters = "fixed"},
      {.ID = "local", .SourceType = "JSON", .TargetType = "TEXT", .Parameters = "fixed", .Column = "c"},
  };
  // The blank declaration and the entries marked catalog-only or declaration-rejected must leave
  // no trace: neither SERIAL nor LONG is among the expected families. YEAR is declared and gets a
  // group.
  auto groups = ruleExamplesFrom(rules, fixtureInventory({entry("VARCHAR(10)"), entry("VARCHAR(20)"),
                                                          entry("NUMERIC(10,2)"), entry("  "), entry("YEAR"),
                                                          entry("SERIAL", "catalog-only"),
                                                          entry("LONG", "declaration-rejected")}));
  // Stops here on failure, because the loop below dereferences the result.
  ASSERT_TRUE(groups) << groups.error().message();
  std::vector<std::string> families;
  for (const auto& g : *groups) families.push_back(g.SourceType);
  // The samples' families first, in sample order, then the inventory's, then the mappings'.
  EXPECT_THAT(families, ElementsAreArray({"TINYINT", "SMALLINT", "MEDIUMINT", "INTEGER", "BIGINT", "DECIMAL",
                                          "FLOAT", "DOUBLE PRECISION", "CHAR", "VARCHAR", "TINYTEXT", "TEXT", "MEDIUMTEXT",
                                          "LONGTEXT", "VARBINARY", "LONGBLOB", "JSON", "DATE", "TIME", "DATETIME",
                                          "TIMESTAMP", "YEAR", "BIT", "GEOMETRY"}));
  // The sample's DECIMAL is tried as DECIMAL(18,4); NUMERIC(10,2) keeps its precision too.
  EXPECT_THAT(sources(groupOf(*groups, "DECIMAL")), ElementsAre("DECIMAL(18,4)"));
  // VARCHAR(10) and VARCHAR(20) keep their length as the sample does; the probe VARCHAR(10) is
  // decided by the user's mapping, VARCHAR(11) is not and repeats the sample's outcome.
  const auto& varchar = groupOf(*groups, "VARCHAR");
  EXPECT_THAT(sources(varchar), ElementsAre("VARCHAR(96)", "VARCHAR(10)"));
  // Must precede the two checks below, which read through the optional.
  ASSERT_TRUE(varchar.Examples[1].Mapping.has_value());
  EXPECT_EQ(varchar.Examples[1].Mapping->ID, "short");
  EXPECT_EQ(varchar.Examples[1].TargetType, "TEXT");
  // BIGINT UNSIGNED becomes NUMERIC(20,0): another outcome within the same family.
  EXPECT_THAT(sources(groupOf(*groups, "BIGINT")), ElementsAre("BIGINT", "BIGINT UNSIGNED"));
}

// An error from the lookup and an absent inventory are different failures: the first is handed on
// unchanged, the second gets a message naming both engines.
TEST(RuleExamples, InventoryFailures) {
  const domain::RuleSet rules{.SourceEngine = "OceanBase", .TargetEngine = "KingbaseES"};
  const platform::Error broken("rule coverage evidence has no version or inventory");
  // The lambda holds broken by reference, which is fine as it runs while this test's locals are
  // alive.
  auto failed = ruleExamplesFrom(rules, [&](std::string_view) -> platform::Result<std::optional<RuleCoverage>> {
    return platform::Fail(broken);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), broken);

  // The fixture does not know this pair and answers with an empty optional, so the error has to be
  // made by ruleExamplesFrom itself.
  const domain::RuleSet unknown{.SourceEngine = "OceanBase", .TargetEngine = "MySQL"};
  auto missing = ruleExamplesFrom(unknown, fixtureInventory({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no source inventory for OceanBase → MySQL");

  // The public form asks the compiled-in inventory; without evidence its error comes through.
  ruleCoverageData data;
  // The checks inside run only when the compiled-in document does not decode; a build whose
  // document decodes passes over them.
  if (!decodeRuleCoverageEvidence(ruleCoverageEvidenceDocument(), data)) {
    auto examples = RuleExamples(rules);
    ASSERT_FALSE(examples);
    EXPECT_EQ(examples.error().message(), "rule coverage evidence has no version or inventory");
  }
}

// Outer blanks go first, then a suffix at the end is cut, then what remains is tested for the next
// one. "MySQL 语义 兼容" loses 兼容, then 语义, and ends as "MySQL". A repeated suffix is cut once, so "pg
// 兼容 兼容" keeps one.
TEST(LearningCompatibilityMode, StripsEachSuffixOnceInOrder) {
  struct row {
    std::string_view mode, want;
  };
  const row rows[] = {
      {" MySQL 兼容 ", "MySQL"}, {"A 模式", "A"}, {"MySQL 语义 兼容", "MySQL"},
      {"A 兼容 模式", "A 兼容"},  // 兼容 is tried before 模式 is removed
      {"pg 兼容 兼容", "pg 兼容"}, {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(learningCompatibilityMode(r.mode), r.want) << r.mode;
}

// The rows walk through the reasons a pair can be turned down. Where both types are unusable, as
// in the blank row, the target's message is the one reported. A pair that is not covered and has
// no issue, INT to BIGINT, is one a rule may be made for.
TEST(AssessLearningBaseline, CoveredOrWhyARuleWouldNotBeSound) {
  struct row {
    std::string name;
    // An empty source mode means the source engine's own default, which can change the verdict:
    // the same VARCHAR(10) pair from openGauss is refused under the default and covered under PG.
    std::string_view from, to, sourceMode;
    LearningTypePair pair;
    bool covered;
    std::string issue;  // a prefix when it ends with "（"
  };
  const row rows[] = {
      {"covered", "OceanBase", "KingbaseES", "", {"int", " INTEGER "}, true, ""},
      {"invalid target", "OceanBase", "KingbaseES", "", {"INT", "NOT;TYPE"}, false, "样本目标类型需要手工核对。"},
      {"invalid source", "OceanBase", "KingbaseES", "", {"NOT;TYPE", "INTEGER"}, false, "样本源类型需要手工核对。"},
      {"source precision", "OceanBase", "KingbaseES", "", {"DECIMAL(70,2)", "NUMERIC(71,2)"}, false,
       "样本源类型的精度超出范围（"},
      {"refused mapping", "OceanBase", "KingbaseES", "", {"INT", "SMALLINT"}, false,
       "样本字段 的 SMALLINT 会缩小来源字段的范围"},
      {"other actual type", "KingbaseES", "openGauss", "", {"VARCHAR(10)", "VARCHAR(10)"}, false,
       "学习映射生成的实际类型与样本目标不同，请核对目标声明。"},
      {"range does not fit", "OceanBase", "KingbaseES", "", {"INT", "NUMERIC(9,0)"}, false,
       "样本目标类型无法保留源字段的完整数值范围。"},
      {"sound rule", "OceanBase", "KingbaseES", "", {"INT", "BIGINT"}, false, ""},
      // openGauss's own A mode counts VARCHAR in bytes; read as PG it counts characters.
      {"empty mode is the set's", "openGauss", "OceanBase", "", {"VARCHAR(10)", "VARCHAR(10)"}, false,
       "字段 样本字段 的来源类型 VARCHAR(10) 按字节限制长度"},
      {"mode with suffix", "openGauss", "OceanBase", "PG 兼容", {"VARCHAR(10)", "VARCHAR(10)"}, true, ""},
      {"blank", "OceanBase", "KingbaseES", "", {" ", ""}, false, "样本目标类型需要手工核对。"},
      {"unknown source engine", "MySQL", "KingbaseES", "", {"INT", "INTEGER"}, false, "样本源类型需要手工核对。"},
      {"unknown target engine", "OceanBase", "MySQL", "", {"INT", "INT"}, false, "样本目标类型需要手工核对。"},
  };
  for (const auto& r : rows) {
    // One pair per call, so a row's verdict cannot be influenced by another row.
    auto got = AssessLearningBaseline(r.from, r.to, r.sourceMode, "", "", "", {r.pair});
    // The size is asserted first because the lines below index the first result.
    ASSERT_EQ(got.size(), 1u) << r.name;
    EXPECT_EQ(got[0].Covered, r.covered) << r.name;
    // These messages go on with details after the given text, so only their start is compared.
    if (r.issue.ends_with("（") || r.issue.ends_with("长度")) {
      EXPECT_THAT(got[0].Issue, StartsWith(r.issue)) << r.name;
    } else {
      EXPECT_EQ(got[0].Issue, r.issue) << r.name;
    }
  }
  // The keys and the default target are normalised, while the JSON below repeats the two
  // declarations exactly as passed, blanks and case included.
  auto covered = AssessLearningBaseline("OceanBase", "KingbaseES", "", "", "", "", {{"int", " INTEGER "}});
  EXPECT_EQ(covered[0].DefaultTarget, "INTEGER");
  EXPECT_EQ(covered[0].SourceKey, "INTEGER");
  EXPECT_EQ(covered[0].TargetKey, "INTEGER");
  // Fixes key order as well as content. The empty issue is left out of the text altogether.
  EXPECT_EQ(platform::json::Marshal(covered[0]).value(),
            R"({"sourceType":"int","targetType":" INTEGER ","covered":true,"defaultTarget":"INTEGER",)"
            R"("sourceKey":"INTEGER","targetKey":"INTEGER"})");
}

// The answer keeps the length of the input even for a long list, equal engines or empty engine
// names, so a caller can pair results with inputs by position.
TEST(AssessLearningBaseline, InputsTheWorkbenchRefusesStillGetAnAnswerPerPair) {
  std::vector<LearningTypePair> pairs(2049, LearningTypePair{"INT", "INTEGER"});
  // A blank pair in the middle of good ones shows by its place that results stay in input order.
  pairs[7] = {"", " "};
  for (auto [from, to] : {std::pair{"OceanBase", "OceanBase"}, std::pair{"KingbaseES", "KingbaseES"},
                          std::pair{"", ""}, std::pair{"OceanBase", "KingbaseES"}}) {
    auto got = AssessLearningBaseline(from, to, "", "", "", "", pairs);
    // Guards the index 7 used below.
    ASSERT_EQ(got.size(), pairs.size()) << from << " " << to;
    EXPECT_FALSE(got[7].Covered);
    EXPECT_FALSE(got[7].Issue.empty()) << from << " " << to;
  }
}

// Atomic, so the count stays exact even if conversions are called from several threads.
std::atomic<int> conversions{0};
// Has the signature of convertColumn and forwards to it unchanged, so the verdicts are real ones
// and only the number of calls is added.
std::expected<domain::Column, columnConversionFailure> countedConversion(const domain::Column& column,
                                                                         std::string_view table,
                                                                         std::string_view sourceEngine,
                                                                         std::string_view sourceMode,
                                                                         const PlanConfig& settings) {
  ++conversions;
  return convertColumn(column, table, sourceEngine, sourceMode, settings);
}

// The 2048 pairs hold 200 distinct source declarations, and the default conversion must run once
// for each of those, not once per pair.
TEST(AssessLearningBaseline, OneDefaultConversionPerSourceDeclaration) {
  LearningBaselineInput input{.SourceEngine = "OceanBase", .TargetEngine = "KingbaseES"};
  for (int i = 0; i < 2048; ++i) {
    // Lengths run from 1 to 200 and then repeat. Pair 600 gives n = 0 and so VARCHAR(1), which is
    // the default target checked at the end.
    const int n = i % 200;
    // Surrounding blanks do not make another declaration.
    std::string source = "VARCHAR(" + std::to_string(n + 1) + ")";
    // Pairs 0 and 200 both name VARCHAR(1), the first padded and the second not. Without trimming
    // they would count as two conversions.
    if (i % 3 == 0) source = " " + source + " ";
    input.Pairs.push_back({source, i % 2 == 0 ? "VARCHAR(" + std::to_string(n + 1) + ")" : "TEXT"});
  }
  // Reset right before the call, as the counter lives for the whole test program.
  conversions = 0;
  auto got = assessLearningBaseline(input, countedConversion);
  EXPECT_EQ(conversions.load(), 200);
  ASSERT_EQ(got.size(), 2048u);
  EXPECT_TRUE(got[0].Covered);
  EXPECT_EQ(got[600].DefaultTarget, "VARCHAR(1)");
}

// Integer limits are compared with digit counts. DECIMAL(9,0) ends at 999999999 and fits INT,
// while DECIMAL(10,0) goes past 2147483647. A fraction keeps DECIMAL(10,2) out of BIGINT although
// its eight integer digits would fit. Where either side is no number, as with TEXT, there is no
// range to lose and the answer is true.
TEST(LearningNumericRangeFits, EveryValueOfTheSource) {
  struct row {
    std::string_view source, sourceEngine, target, targetEngine;
    bool fits;
  };
  const row rows[] = {
      {"INT", "OceanBase", "NUMERIC(9,0)", "KingbaseES", false},  // 2147483647 has ten digits
      {"INT", "OceanBase", "NUMERIC(10,0)", "KingbaseES", true},
      {"DECIMAL(10,2)", "OceanBase", "BIGINT", "KingbaseES", false},
      {"DECIMAL(9,0)", "OceanBase", "INT", "OceanBase", true},
      {"DECIMAL(10,0)", "OceanBase", "INT", "OceanBase", false},
      {"DECIMAL(10,2)", "OceanBase", "DECIMAL(10,2) UNSIGNED", "OceanBase", false},
      {"DECIMAL(10,2) UNSIGNED", "OceanBase", "DECIMAL(4,2)", "OceanBase", true},  // decimals: sign only
      {"INT", "OceanBase", "DECIMAL", "OceanBase", true},      // DECIMAL is DECIMAL(10)
      {"BIGINT", "OceanBase", "DECIMAL", "OceanBase", false},
      {"DECIMAL", "OceanBase", "INT", "OceanBase", false},     // DECIMAL(10) does not fit INT
      {"DECIMAL", "OceanBase", "BIGINT", "OceanBase", true},
      {"NUMERIC", "KingbaseES", "BIGINT", "OceanBase", false},  // no precision at all
      {"INT UNSIGNED", "OceanBase", "INTEGER", "KingbaseES", false},
      {"INT UNSIGNED", "OceanBase", "BIGINT", "KingbaseES", true},
      {"BIGINT", "OceanBase", "TEXT", "KingbaseES", true},
      {"TEXT", "OceanBase", "SMALLINT", "KingbaseES", true},
  };
  for (const auto& r : rows) {
    // The target is classified through the plan settings and the source directly by its engine,
    // since a bare DECIMAL has a default precision on one engine and none on another.
    PlanConfig target{.TargetEngine = std::string(r.targetEngine)};
    EXPECT_EQ(learningNumericRangeFits(classify(r.source, r.sourceEngine), classifyTarget(r.target, target)), r.fits)
        << r.source << " into " << r.target;
  }
}

}  // namespace
}  // namespace vorn::transfer
