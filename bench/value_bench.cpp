// Value keys over a realistic mix of row values: valueFor runs several times per cell of a
// compared table, so its cost per value bounds every compare, plan and verification.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "count_allocations.h"
#include "platform/json/value.h"
#include "transfer/value.h"


namespace {

using namespace vorn::transfer;
using vorn::bench::allocations;
using vorn::platform::json::Value;

// Members not passed here keep fieldType's defaults, so a trait such as `fixed` has to be set by
// the caller afterwards. Kinds given without a size carry -1.
fieldType field(FieldKind kind, const char* engine, const char* name, int32_t size = -1,
                int32_t scale = 0) {
  fieldType f;
  f.kind = kind;
  f.engine = engine;
  f.parts.name = name;
  f.size = size;
  f.scale = scale;
  return f;
}

// Holds its own copies of type and value, so the timed loop builds neither.
struct cell {
  fieldType type;
  Value value;
};

// One "row" of each kind, repeated with varying values.
std::vector<cell> cells(bool plainOnly) {
  std::vector<cell> out;
  fieldType bigint = field(FieldKind::Integer, "KingbaseES", "BIGINT", 64);
  fieldType money = field(FieldKind::Decimal, "KingbaseES", "NUMERIC", 12, 2);
  fieldType name = field(FieldKind::Text, "KingbaseES", "VARCHAR", 64);
  fieldType code = field(FieldKind::Text, "KingbaseES", "CHAR", 8);
  // CHAR and VARCHAR share FieldKind::Text, and this flag is what tells them apart.
  code.fixed = true;
  fieldType stamp = field(FieldKind::TimestampZone, "KingbaseES", "TIMESTAMP", 6);
  fieldType date = field(FieldKind::Date, "KingbaseES", "DATE");
  fieldType flag = field(FieldKind::Boolean, "KingbaseES", "BOOLEAN");
  fieldType dbl = field(FieldKind::Float, "KingbaseES", "DOUBLE PRECISION", 64);
  fieldType bytes = field(FieldKind::Binary, "KingbaseES", "BYTEA");
  fieldType json = field(FieldKind::JSON, "KingbaseES", "JSONB");
  // Each round adds eight plain cells, and two more unless plainOnly is set: 1600 or 2000 cells in
  // all.
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(100000 + i * 7919);
    out.push_back({bigint, Value::Number(n)});
    // The fraction stays within 10 to 99, so it has exactly the two digits of scale 2: i = 5 gives
    // "185.15".
    out.push_back({money, Value(std::to_string(i * 37) + "." + std::to_string(10 + i % 90))});
    out.push_back({name, Value("customer name " + n)});
    out.push_back({code, Value("C" + std::to_string(i % 1000) + "  ")});
    // Month runs 01 to 09 and day 10 to 19, so every text is a real date: i = 12 gives 2024-04-12.
    out.push_back({stamp, Value("2024-0" + std::to_string(1 + i % 9) + "-1" +
                                std::to_string(i % 10) + "T08:15:30.123456+08:00")});
    out.push_back({date, Value("2023-1" + std::to_string(i % 3) + "-0" + std::to_string(1 + i % 9))});
    out.push_back({flag, Value(i % 2 == 0)});
    out.push_back({dbl, Value::Number(std::to_string(i) + ".25")});
    if (!plainOnly) {
      out.push_back({bytes, Value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")});
      out.push_back({json, Value("{\"id\":" + n + ",\"tags\":[\"a\",\"b\"],\"name\":\"x" + n +
                                 "\",\"active\":true}")});
    }
  }
  return out;
}

// The cells are built before the counter is read, so their allocations stay out of the result.
void run(benchmark::State& state, bool plainOnly, bool reuse) {
  std::vector<cell> in = cells(plainOnly);
  valueResult result;
  long long before = allocations.load();
  size_t refused = 0;
  for (auto _ : state) {
    for (const cell& c : in) {
      // Reuse passes one result through all cells, so storage it keeps can serve the next value;
      // the other branch constructs and destroys a result per value.
      if (reuse) {
        if (!valueInto(inputValue(c.value), c.type, result)) ++refused;
        benchmark::DoNotOptimize(result.key.data());
      } else {
        valueResult r = valueFor(inputValue(c.value), c.type);
        if (!r.ok) ++refused;
        benchmark::DoNotOptimize(r.key.data());
      }
    }
  }
  // Read before the counters are filled in, since that may allocate too.
  long long allocs = allocations.load() - before;
  // Ten iterations over 1600 cells count as 16000 values; doubles keep the allocation ratio
  // fractional.
  double values = static_cast<double>(state.iterations()) * static_cast<double>(in.size());
  state.SetItemsProcessed(static_cast<int64_t>(values));
  state.counters["allocs/value"] = static_cast<double>(allocs) / values;
  // A refusal may cost less than a real key, so a single one turns the whole run into an error.
  if (refused != 0) state.SkipWithError("a benchmark value was refused");
}

void BM_PlainKindsReused(benchmark::State& s) { run(s, true, true); }
void BM_PlainKindsFresh(benchmark::State& s) { run(s, true, false); }
void BM_MixReused(benchmark::State& s) { run(s, false, true); }
void BM_MixFresh(benchmark::State& s) { run(s, false, false); }

BENCHMARK(BM_PlainKindsReused);
BENCHMARK(BM_PlainKindsFresh);
BENCHMARK(BM_MixReused);
BENCHMARK(BM_MixFresh);

}  // namespace

BENCHMARK_MAIN();
