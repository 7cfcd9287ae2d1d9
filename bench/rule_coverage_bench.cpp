// The built-in rule catalogs and coverage inventories, computed as the first call of
// BuiltInRuleCoverage computes them (the six sets from the evidence, then the inventories of the
// same document), over a generated evidence document of the product's size: 787 source records
// (OceanBase 108, KingbaseES 377, openGauss 302), each with two target records, about four in
// ten verified to what the built-in conversion yields. The records are made here from the
// engine profiles' sample types; they are benchmark data, not evidence.
//
// A later call of BuiltInRuleCoverage costs one lookup and one deep copy of an inventory, timed
// on the largest one.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "platform/json/record.h"
#include "transfer/builtin_rule_sets.h"
#include "transfer/profiles.h"
#include "transfer/rule_coverage.h"
#include "transfer/type_trial.h"
#include "transfer/types.h"

namespace {

using namespace vorn;
using namespace vorn::transfer;

// The k-th variant of a sample: its parameters changed where it has any, else the same
// declaration taken from a numbered catalog type (so every record stays distinct).
ruleCoverageSourceEvidence variant(std::string_view engine, std::string_view sample, int k) {
  ruleCoverageSourceEvidence record{.SourceEngine = std::string(engine), .SourceStatus = "declared"};
  const typeParts parts = parseType(sample);
  if (parts.parameters.empty()) {
    record.SourceType = std::string(sample);
    if (k > 0) {
      record.CatalogSchema = "pg_catalog";
      record.CatalogName = "bench_" + std::to_string(k);
    }
    return record;
  }
  const size_t close = sample.find(')');
  std::string params = parts.parameters.find(',') == std::string::npos
                           ? std::to_string(1 + k % 60)
                           : std::to_string(20 + k % 40) + "," + std::to_string(k % 10);
  record.SourceType = std::string(sample.substr(0, sample.find('('))) + "(" + params + ")" +
                      std::string(sample.substr(close + 1));
  if (k >= 60) {
    record.CatalogSchema = "pg_catalog";
    record.CatalogName = "bench_" + std::to_string(k);
  }
  return record;
}

std::string generatedDocument() {
  const std::map<std::string_view, int> counts = {{"OceanBase", 108}, {"KingbaseES", 377}, {"openGauss", 302}};
  const auto sets = buildRuleCatalogs({});
  ruleCoverageData data{.EvidenceVersion = "bench"};
  int n = 0;
  for (const auto& profile : ruleCatalogProfiles()) {
    const int count = counts.at(profile.engine);
    for (int i = 0; i < count; ++i) {
      auto record = variant(profile.engine, profile.samples[i % profile.samples.size()],
                            i / static_cast<int>(profile.samples.size()));
      for (const auto& set : sets) {
        if (set.SourceEngine != profile.engine) continue;
        ruleCoverageTargetEvidence target{.Engine = set.TargetEngine, .Status = "pending", .Reason = "未验证"};
        const RuleTrialResult trial = TrialRuleType(record.SourceType, set);
        if (trial.Available && ++n % 5 < 2) {
          target = {.Engine = set.TargetEngine, .Status = "verified", .TargetType = trial.TargetType};
        }
        record.Targets.push_back(std::move(target));
      }
      data.Entries.push_back(std::move(record));
    }
  }
  return platform::json::Marshal(data).value();
}

const std::string& document() {
  static const std::string doc = generatedDocument();
  return doc;
}

void BM_FirstBuiltInRuleCoverage(benchmark::State& state) {
  size_t entries = 0;
  for (auto _ : state) {
    ruleCoverageData data;
    (void)decodeRuleCoverageEvidence(document(), data);
    const auto sets = buildRuleCatalogs(data.Entries);
    auto inventories = loadRuleCoverage(document(), sets);
    if (!inventories) {
      state.SkipWithError(inventories.error().message().c_str());
      return;
    }
    entries = 0;
    for (const auto& [_, inventory] : *inventories) entries += inventory.Entries.size();
    benchmark::DoNotOptimize(inventories);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["documentBytes"] = static_cast<double>(document().size());
}
BENCHMARK(BM_FirstBuiltInRuleCoverage)->Unit(benchmark::kMillisecond);

void BM_LaterBuiltInRuleCoverage(benchmark::State& state) {
  const auto inventories = loadRuleCoverage(document(), buildRuleCatalogs({})).value();
  const std::string id = "built-in-KingbaseES-OceanBase";
  for (auto _ : state) {
    auto found = inventories.find(id);
    std::optional<RuleCoverage> copy(found->second);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["entries"] = static_cast<double>(inventories.at(id).Entries.size());
}
BENCHMARK(BM_LaterBuiltInRuleCoverage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
