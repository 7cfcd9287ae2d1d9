// POST rules/learning-baseline as the workbench answers it, decode and reply included: 2,048
// learned pairs over 200 distinct source declarations (the pairs of the engine's own benchmark).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/http/recorder.h"
#include "platform/json/record.h"
#include "workbench/rules.h"

namespace {

using namespace vorn;

// Builds the request body once. As 200 is a multiple of 5, i % 5 equals n % 5, so each kind of
// source meets one kind of target: i = 3 gives CHAR(4) to NUMERIC(8,2), i = 7 gives INT(8) to
// INTEGER. The list repeats from i = 200, so the route also gets many duplicate pairs.
std::string learningBody() {
  transfer::LearningBaselineInput in{.SourceEngine = "OceanBase", .TargetEngine = "KingbaseES"};
  const char* const targets[] = {"VARCHAR(%d)", "TEXT", "INTEGER", "NUMERIC(%d,2)", "CHAR(%d)"};
  for (int i = 0; i < 2048; ++i) {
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
    // TEXT and INTEGER have no placeholder and stay as they are.
    if (size_t at = target.find("%d"); at != std::string::npos) target.replace(at, 2, std::to_string(n % 60 + 5));
    in.Pairs.push_back({source, target});
  }
  return platform::json::Marshal(in).value();
}

void BM_LearningBaselineRoute(benchmark::State& state) {
  const std::string body = learningBody();
  // Built outside the loop, so the time covers requests only, not the making of the engine.
  const workbench::ruleEngine engine = workbench::builtInRuleEngine();
  for (auto _ : state) {
    // Request and recorder are new in each pass, so no status or body of an earlier reply can hide
    // a failure.
    auto req = platform::http::NewTestRequest("POST", "/api/v1/rules/learning-baseline", body);
    platform::http::ResponseRecorder w;
    workbench::serveRuleLearningBaseline(w, req, engine);
    if (w.Code != 200) state.SkipWithError("not answered");
    benchmark::DoNotOptimize(w.Body);
  }
  state.counters["pairs"] = 2048;
}
BENCHMARK(BM_LearningBaselineRoute)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
