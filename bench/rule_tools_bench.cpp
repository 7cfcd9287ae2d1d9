// The two rule tools the workbench answers with, through their engine entry points:
// - the examples of a user set of 20 mappings from OceanBase to KingbaseES over a generated
//   coverage inventory of the evidence's size (787 entries), handed over as BuiltInRuleCoverage
//   hands it (a copy per call);
// - the assessment of 2,048 learned pairs over 200 distinct source declarations.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "transfer/profiles.h"
#include "transfer/rule_examples.h"
#include "transfer/types.h"

namespace {

using namespace vorn;
using namespace vorn::transfer;

// Declarations made from the OceanBase samples: parameters varied where a sample has them, an
// integer display width where it is an integer, else the sample itself.
RuleCoverage generatedInventory() {
  RuleCoverage inventory{.EvidenceVersion = "bench", .SourceEngine = "OceanBase", .TargetEngine = "KingbaseES"};
  // Takes the first profile by position, while the inventory is labelled OceanBase above; that
  // profile has to stay first for the samples to match the label.
  const auto samples = ruleCatalogProfiles()[0].samples;
  for (int k = 0; k < 787; ++k) {
    const std::string_view sample = samples[k % samples.size()];
    const typeParts parts = parseType(sample);
    std::string source;
    if (!parts.parameters.empty()) {
      // One parameter runs from 1 to 300, so k = 310 gives 11. With two, k = 60 gives 20,4; the
      // first is at least 10 and the second at most 7, so the scale never exceeds the precision.
      const std::string params = parts.parameters.find(',') == std::string::npos
                                     ? std::to_string(1 + k % 300)
                                     : std::to_string(10 + k % 50) + "," + std::to_string(k % 8);
      source = parts.name + "(" + params + ")" + (parts.suffix.empty() ? "" : " " + parts.suffix);
    } else if (integerBits(canonicalTypeName(parts.name)) > 0) {
      // A positive bit count marks an integer type, which gets a width from 1 to 20. The suffix is
      // put back behind the parentheses, where a word such as unsigned belongs.
      source = parts.name + "(" + std::to_string(1 + k % 20) + ")" + (parts.suffix.empty() ? "" : " " + parts.suffix);
    } else {
      // Such samples come back unchanged on each round through the list, so the inventory holds
      // repeated declarations.
      source = std::string(sample);
    }
    inventory.Entries.push_back({.SourceType = source, .SourceStatus = "declared", .Status = "pending"});
  }
  return inventory;
}

// Mixes the forms a mapping can take: with a length or precision limit, with a sign condition, and
// with no condition, each with inherited or fixed parameters.
domain::RuleSet userSet() {
  domain::RuleSet set{.ID = "mine", .Name = "mine", .SourceEngine = "OceanBase", .TargetEngine = "KingbaseES"};
  auto add = [&](std::string source, std::string condition, std::string target, std::string parameters) {
    // The ID is made before the mapping is added, so numbering starts at m0 and ends at m19.
    set.Mappings.push_back({.ID = "m" + std::to_string(set.Mappings.size()), .SourceType = std::move(source),
                            .Condition = std::move(condition), .TargetType = std::move(target),
                            .Parameters = std::move(parameters)});
  };
  // The conditions overlap on purpose of the data: a VARCHAR(80) fails the limits 10 and 50 but
  // meets 100, 255 and 1000. The Chinese words mean length and precision and are part of the
  // condition text, so they must stay as written.
  for (int n : {10, 50, 100, 255, 1000}) add("VARCHAR", "长度<=" + std::to_string(n), "VARCHAR", "inherit");
  for (int n : {8, 18, 38}) add("DECIMAL", "精度<=" + std::to_string(n), "NUMERIC", "inherit");
  add("INT", "unsigned", "BIGINT", "fixed");
  // The largest unsigned BIGINT, 18446744073709551615, has 20 digits, which is what NUMERIC(20,0)
  // holds.
  add("BIGINT", "unsigned", "NUMERIC(20,0)", "fixed");
  add("TINYINT", "signed", "SMALLINT", "fixed");
  add("CHAR", "长度>=1", "CHAR", "inherit");
  add("TEXT", "", "TEXT", "fixed");
  add("LONGTEXT", "", "TEXT", "fixed");
  add("BLOB", "", "BYTEA", "fixed");
  add("DATETIME(6)", "", "TIMESTAMP(6)", "fixed");
  add("JSON", "", "JSONB", "fixed");
  add("DATE", "", "DATE", "fixed");
  add("VARBINARY", "长度<=255", "BYTEA", "fixed");
  add("SMALLINT", "", "SMALLINT", "fixed");
  return set;
}

void BM_RuleExamples(benchmark::State& state) {
  const RuleCoverage inventory = generatedInventory();
  const domain::RuleSet rules = userSet();
  // Ignores the requested id and answers with the same inventory each time. It holds a reference,
  // so the inventory must outlive the lookup; the copy it returns is part of the measured time.
  const ruleCoverageLookup lookup = [&](std::string_view) -> platform::Result<std::optional<RuleCoverage>> {
    return std::optional<RuleCoverage>(inventory);
  };
  size_t examples = 0;
  for (auto _ : state) {
    auto groups = ruleExamplesFrom(rules, lookup);
    if (!groups) {
      state.SkipWithError(groups.error().message().c_str());
      return;
    }
    // Set back in each pass, so the counter shows the examples of one pass and not a sum that
    // grows with the iterations.
    examples = 0;
    for (const auto& g : *groups) examples += g.Examples.size();
    benchmark::DoNotOptimize(groups);
  }
  state.counters["mappings"] = static_cast<double>(rules.Mappings.size());
  state.counters["entries"] = static_cast<double>(inventory.Entries.size());
  state.counters["examples"] = static_cast<double>(examples);
}
BENCHMARK(BM_RuleExamples)->Unit(benchmark::kMillisecond);

// Times the assessment alone, on pairs made by the same rules as learningBody in
// rule_api_bench.cpp. Keep the two generators alike: the gap between the results then shows what
// the route adds for decoding and replying.
void BM_AssessLearningBaseline(benchmark::State& state) {
  std::vector<LearningTypePair> pairs;
  const char* const targets[] = {"VARCHAR(%d)", "TEXT", "INTEGER", "NUMERIC(%d,2)", "CHAR(%d)"};
  for (int i = 0; i < 2048; ++i) {
    // Parameters wrap at different lengths, so some declarations come up for more than one n: 1
    // and 61 both give DECIMAL(6,2).
    const int n = i % 200;
    std::string source;
    switch (n % 5) {
      case 0: source = "VARCHAR(" + std::to_string(n + 1) + ")"; break;
      case 1: source = "DECIMAL(" + std::to_string(n % 60 + 5) + ",2)"; break;
      case 2: source = "INT(" + std::to_string(n % 50 + 1) + ")"; break;
      case 3: source = "CHAR(" + std::to_string(n + 1) + ")"; break;
      default: source = "DATETIME(" + std::to_string(n % 7) + ")"; break;
    }
    std::string target = targets[i % 5];
    // Only the first placeholder is replaced, and each template has at most one: n = 0 turns
    // VARCHAR(%d) into VARCHAR(5).
    if (size_t at = target.find("%d"); at != std::string::npos) target.replace(at, 2, std::to_string(n % 60 + 5));
    pairs.push_back({source, target});
  }
  for (auto _ : state) {
    auto got = AssessLearningBaseline("OceanBase", "KingbaseES", "", "", "", "", pairs);
    benchmark::DoNotOptimize(got);
  }
  state.counters["pairs"] = static_cast<double>(pairs.size());
}
BENCHMARK(BM_AssessLearningBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
