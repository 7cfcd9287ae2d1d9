// The plan file of a data compare with every row changed: 100,000 updates of 20 columns, each
// with its before, after and written row and its preview statement, as the compare task saves
// it (writeJSONFile: streamed into a temporary file beside the target, synced, renamed). The
// encoding alone (the same writer into a sink that drops the text) is timed beside it, so the
// file's own cost shows as the difference.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/fs/temp_dir_testing.h"
#include "platform/json/record.h"
#include "workbench/compare.h"
#include "workbench/store.h"

namespace {

using vorn::domain::Row;
using vorn::platform::json::Value;
namespace wb = vorn::workbench;
namespace json = vorn::platform::json;

constexpr int kRows = 100000;

Row makeRow(int i, bool changed) {
  const int v = changed ? i + 1 : i;
  Row r;
  r.reserve(20);
  r.emplace("id", Value::Number(std::to_string(i)));
  r.emplace("code", Value((changed ? "d-" : "c-") + std::to_string(i)));
  for (int k = 0; k < 18; ++k) {
    std::string name = "c" + std::to_string(k / 10) + std::to_string(k % 10);
    switch (k % 6) {
      case 0: r.emplace(name, Value::Number(std::to_string(v))); break;
      case 1: r.emplace(name, Value::Number(std::to_string(v) + ".25")); break;
      case 2: r.emplace(name, Value("name-" + std::to_string(v))); break;
      case 3: r.emplace(name, Value("a longer piece of text for row " + std::to_string(v))); break;
      case 4: r.emplace(name, Value(v % 2 == 0)); break;
      default: r.emplace(name, Value("2024-03-0" + std::to_string(1 + v % 9) + " 10:20:30")); break;
    }
  }
  return r;
}

const wb::savedPlan& plan() {
  static const wb::savedPlan p = [] {
    wb::savedPlan s;
    s.ID = "0123456789abcdef0123456789abcdef";
    s.Owner = "bench";
    s.CreatedAt = "2026-01-01T00:00:00Z";
    vorn::transfer::PlanTable t;
    t.Name = "orders";
    t.Data.emplace();
    t.DataSQL.emplace();
    t.Data->reserve(kRows);
    t.DataSQL->reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      vorn::transfer::DataChange c;
      c.Key = std::to_string(i);
      c.Status = "update";
      c.Before = makeRow(i, false);
      c.After = makeRow(i, true);
      Row write = *c.After;
      write.erase("id");
      c.Write = std::move(write);
      t.DataSQL->push_back("UPDATE \"app\".\"orders\" SET \"code\" = 'd-" + std::to_string(i) +
                           "', \"c00\" = " + std::to_string(i + 1) + " WHERE \"id\" = " +
                           std::to_string(i) + ";");
      t.Data->push_back(std::move(c));
    }
    s.Tables.push_back(std::move(t));
    return s;
  }();
  return p;
}

void BM_WritePlanFile(benchmark::State& state) {
  const wb::savedPlan& p = plan();
  vorn::platform::fs::testing::TempDir dir("vorn-plan-bench");
  const std::string path = dir.path() + "/plan.json";
  for (auto _ : state) {
    if (auto st = wb::writeJSONFile(path, p); !st) state.SkipWithError(st.error().message().c_str());
  }
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_WritePlanFile)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same text in the same 1 MiB pieces, dropped instead of written.
void BM_EncodePlan(benchmark::State& state) {
  const wb::savedPlan& p = plan();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    bytes = 0;
    json::Writer w(text, json::WriteOptions{.escapeHTML = true});
    w.flushTo([&bytes](std::string_view d) -> vorn::platform::Status {
      bytes += d.size();
      return {};
    }, std::size_t{1} << 20);
    json::Encode(w, p);
    (void)w.flush();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodePlan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
