/*
 * Pins the wording, order and content of the built-in rule sets. One group of tests reads the
 * process-wide sets from BuiltInRuleSets and checks fixed fields, sample mappings, independence of
 * copies and concurrent first calls. The BuildRuleCatalogs test passes hand-written evidence to
 * the core function, so recommendations and policies follow from a few visible records. Small
 * lookup helpers pick sets, mappings and policies by key. Notes are compared as exact text, so
 * rewording one in the implementation means editing its row here.
 */
#include "transfer/builtin_rule_sets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/json/record.h"

namespace vorn::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The result refers into `sets`, so the vector has to be a named object that outlives it. An
// unknown ID throws and ends the test instead of dereferencing end().
const domain::RuleSet& setByID(const std::vector<domain::RuleSet>& sets, std::string_view id) {
  auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.ID == id; });
  if (it == sets.end()) throw std::runtime_error("no set " + std::string(id));
  return *it;
}

// Points into set.Mappings and is null when the ID is absent, so a caller asserts on it before
// reading fields.
const domain::RuleMapping* mappingByID(const domain::RuleSet& set, std::string_view id) {
  for (const auto& m : set.Mappings)
    if (m.ID == id) return &m;
  return nullptr;
}

// Callers dereference the result at once, so ask only for a family the set is expected to hold.
const domain::BuiltInTypePolicy* policyOf(const domain::RuleSet& set, std::string_view family) {
  for (const auto& p : set.CommonTypePolicies)
    if (p.SourceType == family) return &p;
  return nullptr;
}

// SourceStatus is fixed to "declared", which keeps the record among the usable ones; the outcome
// of a direction then depends on its targets.
ruleCoverageSourceEvidence record(std::string engine, std::string type,
                                  std::vector<ruleCoverageTargetEvidence> targets) {
  return {.SourceEngine = std::move(engine), .SourceType = std::move(type), .SourceStatus = "declared",
          .Targets = std::move(targets)};
}
ruleCoverageTargetEvidence verified(std::string engine, std::string type) {
  return {.Engine = std::move(engine), .Status = "verified", .TargetType = std::move(type)};
}
// Carries a reason but no target type. A pending entry still counts as usable, so its family can
// receive a policy.
ruleCoverageTargetEvidence pending(std::string engine) {
  return {.Engine = std::move(engine), .Status = "pending", .Reason = "未验证"};
}

// The order is checked along with the IDs because other tests index the result, such as [0] for
// OceanBase to KingbaseES and [2] for KingbaseES to OceanBase.
TEST(BuiltInRuleSets, SixSetsWithTheirFixedFields) {
  const auto sets = BuiltInRuleSets();
  std::vector<std::string> ids;
  for (const auto& s : sets) ids.push_back(s.ID);
  EXPECT_THAT(ids, ElementsAre("built-in-OceanBase-KingbaseES", "built-in-OceanBase-openGauss",
                               "built-in-KingbaseES-OceanBase", "built-in-KingbaseES-openGauss",
                               "built-in-openGauss-OceanBase", "built-in-openGauss-KingbaseES"));
  struct row {
    std::string_view id, mode, sourceVersion, targetVersion;
  };
  // Three rows are enough: each engine appears once as source and once as target, so both halves
  // of Mode and both version fields are checked for all of them.
  const row rows[] = {
      {"built-in-OceanBase-openGauss", "MySQL → A", "CE 4.6.0.1", "7.0.0-RC1 Lite"},
      {"built-in-KingbaseES-OceanBase", "mysql → MySQL", "V008R030C011", "CE 4.6.0.1"},
      {"built-in-openGauss-KingbaseES", "A → mysql", "7.0.0-RC1 Lite", "V008R030C011"},
  };
  for (const auto& r : rows) {
    const auto& set = setByID(sets, r.id);
    EXPECT_EQ(set.Mode, r.mode) << r.id;
    EXPECT_EQ(set.SourceVersion, r.sourceVersion) << r.id;
    EXPECT_EQ(set.TargetVersion, r.targetVersion) << r.id;
  }
  for (const auto& set : sets) {
    EXPECT_TRUE(set.BuiltIn) << set.ID;
    EXPECT_EQ(set.Name, "内置规则");
    EXPECT_EQ(set.Description,
              "通用规则覆盖来源库的常用类型。结构预览按实际声明和目标库能力校验，无法保留原有含义的字段标记为待处理。");
  }
}

TEST(BuiltInRuleSets, SampleMappings) {
  const auto sets = BuiltInRuleSets();
  // The broad OceanBase FLOAT and DOUBLE samples (positions 7 and 8) never become mappings.
  for (const auto& set : sets) {
    // The number in an ID is a position among the source engine's own samples, so 7 is legitimate
    // elsewhere: openGauss to KingbaseES has CHAR(16) there. The hyphen in the suffix keeps "-17"
    // from matching.
    if (set.SourceEngine != "OceanBase") continue;
    for (const auto& m : set.Mappings) {
      EXPECT_FALSE(m.ID.ends_with("-7")) << m.ID;
      EXPECT_FALSE(m.ID.ends_with("-8")) << m.ID;
    }
  }
  struct row {
    std::string_view id, source, condition, target, parameters, note;
  };
  // Each row stands for a different rule. DECIMAL inherits freely into KingbaseES, while NUMERIC
  // into OceanBase needs the condition of at most 65 digits. BIGINT UNSIGNED reaches
  // 18446744073709551615, which has 20 digits, hence NUMERIC(20,0). The CHAR(16) rows differ in
  // the length unit of the target.
  const row rows[] = {
      {"built-in-OceanBase-KingbaseES-6", "DECIMAL", "", "NUMERIC", "inherit",
       "继承总精度和小数位。例如 (10,4) 允许 6 位整数和 4 位小数。"},
      {"built-in-KingbaseES-OceanBase-4", "NUMERIC", "精度<=65", "DECIMAL", "inherit",
       "继承总精度和小数位。例如 (10,4) 允许 6 位整数和 4 位小数。目标允许的总精度为 1 到 65，小数位为 0 到 "
       "30，且不能超过总精度。"},
      {"built-in-OceanBase-KingbaseES-5", "BIGINT UNSIGNED", "", "NUMERIC(20,0)", "fixed",
       "使用 20 位精确整数容纳来源的完整无符号值域。"},
      {"built-in-OceanBase-openGauss-9", "CHAR(16)", "", "CHAR(16 CHAR)", "fixed",
       "目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。"},
      {"built-in-openGauss-KingbaseES-7", "CHAR(16)", "", "CHAR(16 BYTE)", "fixed",
       "目标长度上限为 16 字节。结构预览核对来源长度单位。"},
      {"built-in-KingbaseES-OceanBase-5", "REAL", "", "FLOAT", "fixed", "保留来源的 32 位近似数值表示。"},
      {"built-in-KingbaseES-OceanBase-15", "TIME(4)", "", "TIME(4)", "fixed", "按时钟时间类型保留秒的小数位。"},
      {"built-in-OceanBase-openGauss-18", "DATE", "", "pg_catalog.date", "fixed",
       "显式使用目标原生日期类型，保留仅包含年月日的定义。"},
  };
  for (const auto& r : rows) {
    // Cutting at the last hyphen recovers the set: "built-in-OceanBase-KingbaseES-6" gives
    // "built-in-OceanBase-KingbaseES".
    const std::string setID(r.id.substr(0, r.id.rfind('-')));
    const auto* m = mappingByID(setByID(sets, setID), r.id);
    ASSERT_NE(m, nullptr) << r.id;
    EXPECT_EQ(m->SourceType, r.source) << r.id;
    EXPECT_EQ(m->Condition, r.condition) << r.id;
    EXPECT_EQ(m->TargetType, r.target) << r.id;
    EXPECT_EQ(m->Parameters, r.parameters) << r.id;
    EXPECT_EQ(m->Note, r.note) << r.id;
  }
}

TEST(BuiltInRuleSets, EveryCallIsItsOwnCopy) {
  auto first = BuiltInRuleSets();
  // The edits go from the inside out: a string in a mapping, the mapping list, then the outer
  // vector. A copy sharing storage at any of these levels would show the change in the next call.
  first[0].Mappings[0].TargetType = "changed";
  first[0].Mappings.clear();
  first.pop_back();
  const auto again = BuiltInRuleSets();
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[0].Mappings[0].TargetType, "SMALLINT");
}

TEST(BuiltInRuleSets, FirstCallsFromManyThreadsAgree) {
  constexpr int kThreads = 8;
  std::vector<std::string> sets(kThreads), coverage(kThreads);
  {
    // Each thread writes only its own slot of the two result vectors. The jthreads join when this
    // block ends, so the comparisons below read finished results without a lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Half start with the inventory, so both guards are entered first by someone.
        auto inventory = [&] {
          // Errors, an absent inventory and a failed marshal all become text, so a thread with a
          // different outcome shows up as a mismatch.
          auto c = BuiltInRuleCoverage("built-in-OceanBase-KingbaseES");
          coverage[i] = c ? platform::json::Marshal(c->value_or(RuleCoverage{})).value_or("?")
                          : "error: " + c.error().message();
        };
        if (i % 2 == 1) inventory();
        // JSON text serves as a deep comparison of the whole vector, nested mappings and policies
        // included.
        sets[i] = platform::json::Marshal(BuiltInRuleSets()).value_or("?");
        if (i % 2 == 0) inventory();
      });
    }
  }
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(sets[i], sets[0]);
    EXPECT_EQ(coverage[i], coverage[0]);
  }
}

TEST(CoverageBroadFloat, OnlyBareFloatingNames) {
  struct row {
    std::string_view source, engine;
    bool broad;
  };
  // REAL appears under two engines because the answer depends on the source: broad from OceanBase,
  // not from KingbaseES. A parameter or an UNSIGNED suffix makes a name narrow enough to keep.
  const row rows[] = {
      {"FLOAT", "OceanBase", true},      {"DOUBLE", "OceanBase", true},
      {"REAL", "OceanBase", true},       {"FLOAT", "KingbaseES", true},
      {"REAL", "KingbaseES", false},     {"DOUBLE PRECISION", "openGauss", false},
      {"FLOAT(10)", "OceanBase", false}, {"DOUBLE UNSIGNED", "OceanBase", false},
      {"DECIMAL", "OceanBase", false},
  };
  for (const auto& r : rows) {
    const domain::RuleMapping m{.SourceType = std::string(r.source)};
    EXPECT_EQ(coverageBroadFloat(m, r.engine), r.broad) << r.source << " from " << r.engine;
  }
}

TEST(BuildRuleCatalogs, EvidenceAddsRecommendationsAndPolicies) {
  // Six OceanBase records and two openGauss records; none has KingbaseES as its source, which
  // leaves the two directions from KingbaseES with samples alone. CHAR and BLOB each come in two
  // declarations to show that entries are grouped by family.
  const std::vector<ruleCoverageSourceEvidence> evidence = {
      record("OceanBase", "CHAR(10)", {verified("KingbaseES", "CHAR(10)"), pending("openGauss")}),
      record("OceanBase", "CHAR(20)", {pending("KingbaseES"), pending("openGauss")}),
      record("OceanBase", "TEXT", {verified("KingbaseES", "TEXT"), pending("openGauss")}),
      record("OceanBase", "BLOB", {verified("KingbaseES", "BYTEA"), pending("openGauss")}),
      record("OceanBase", "BLOB(1000)", {verified("KingbaseES", "BYTEA"), pending("openGauss")}),
      record("OceanBase", "TIME(2)", {pending("KingbaseES"), pending("openGauss")}),
      record("openGauss", "TIME(2)", {pending("OceanBase"), pending("KingbaseES")}),
      record("openGauss", "BIT VARYING(5)", {pending("OceanBase"), pending("KingbaseES")}),
  };
  const auto sets = buildRuleCatalogs(evidence);
  ASSERT_EQ(sets.size(), 6u);

  const auto& toKingbase = setByID(sets, "built-in-OceanBase-KingbaseES");
  // BLOB was open and both of its entries agree with the reference mapping.
  const auto* blob = mappingByID(toKingbase, "built-in-OceanBase-KingbaseES-reference-blob");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->TargetType, "BYTEA");
  std::vector<std::string> families;
  for (const auto& p : toKingbase.CommonTypePolicies) families.push_back(p.SourceType);
  // TEXT is covered by its sample mapping; CHAR(16) covers no family; nothing without entries.
  EXPECT_THAT(families, ElementsAre("CHAR", "TIME"));
  // CHAR(10) and CHAR(20) leave a single target, since a policy lists type names with suffix and
  // dimensions but not lengths.
  EXPECT_THAT(policyOf(toKingbase, "CHAR")->TargetTypes, ElementsAre("CHAR"));
  EXPECT_EQ(policyOf(toKingbase, "CHAR")->Note, "按字段声明继承长度，结构预览核对字符或字节单位以及目标长度范围。");
  // KingbaseES's own SYS.TIME holds negative and long durations, so the trial finds a target.
  EXPECT_THAT(policyOf(toKingbase, "TIME")->TargetTypes, ElementsAre("SYS.TIME"));
  EXPECT_EQ(policyOf(toKingbase, "TIME")->Note, "按源声明保留秒的小数位，并核对时长、时钟时间和绝对时间点的语义。");

  // The openGauss side's TIME reaches OceanBase, its BIT VARYING does not; byte order lists the
  // latter first.
  const auto& toOcean = setByID(sets, "built-in-openGauss-OceanBase");
  // Fatal on a wrong size, because the lines below index both elements.
  ASSERT_EQ(toOcean.CommonTypePolicies.size(), 2u);
  EXPECT_EQ(toOcean.CommonTypePolicies[0].SourceType, "BIT VARYING");
  // A family that reaches no target still gets its policy; the list is empty and the note gives
  // the reason.
  EXPECT_THAT(toOcean.CommonTypePolicies[0].TargetTypes, IsEmpty());
  EXPECT_EQ(toOcean.CommonTypePolicies[0].Note, "目标库只支持最长 64 位的定长位串。");
  EXPECT_EQ(toOcean.CommonTypePolicies[1].SourceType, "TIME");
  EXPECT_THAT(toOcean.CommonTypePolicies[1].TargetTypes, ElementsAre("TIME"));

  // A direction without evidence keeps its samples only, and its JSON has no policy key.
  const auto& kingbaseToOcean = setByID(sets, "built-in-KingbaseES-OceanBase");
  EXPECT_THAT(kingbaseToOcean.CommonTypePolicies, IsEmpty());
  // Index 2 is the same direction built from no evidence at all, which serves as the baseline and
  // avoids a hard-coded count of samples.
  EXPECT_EQ(kingbaseToOcean.Mappings.size(), buildRuleCatalogs({})[2].Mappings.size());
  EXPECT_EQ(platform::json::Marshal(kingbaseToOcean)->find("commonTypePolicies"), std::string::npos);
}

TEST(CommonTypePolicyNote, ByFamilyDirectionAndTargets) {
  // These sets give engines but no Mode, so the A-mode wording expected below has to come from the
  // target engine.
  const domain::RuleSet oceanToOpenGauss{.SourceEngine = "OceanBase", .TargetEngine = "openGauss"};
  const domain::RuleSet kingbaseToOcean{.SourceEngine = "KingbaseES", .TargetEngine = "OceanBase"};
  struct row {
    std::string_view family;
    // Held by reference, so the two sets must be declared before the rows and outlive them.
    const domain::RuleSet& set;
    bool targets;
    std::string_view note;
  };
  // TEXT is listed for both directions: into openGauss the note warns about empty strings becoming
  // NULL, into OceanBase it falls back to the general wording. Without targets, TIME and VARCHAR
  // each get their own explanation.
  const row rows[] = {
      {"TIME", kingbaseToOcean, false, "当前转换方向缺少已验证的等价声明，请根据实际字段确认替代类型。"},
      {"VARCHAR", kingbaseToOcean, false, "在当前兼容模式下，目标尚无可保留源端长度和计量单位的等价声明。"},
      {"TEXT", oceanToOpenGauss, true,
       "结构使用目标文本类型。目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。"},
      {"TEXT", kingbaseToOcean, true, "目标类型按实际字段声明和两端兼容模式选定，预览时校验参数及值域。"},
      {"NVARCHAR2", oceanToOpenGauss, true,
       "按字符长度转换。目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。"},
      {"LONG VARBINARY", kingbaseToOcean, true, "按来源库采集到的原生字段类型和参数转换。"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(commonTypePolicyNote(r.family, r.set, r.targets), r.note) << r.family << " " << r.set.SourceEngine;
}

}  // namespace
}  // namespace vorn::transfer
