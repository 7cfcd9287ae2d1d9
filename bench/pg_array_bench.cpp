// PostgreSQL-family arrays in a data compare: 100,000 rows with a 10-element int4[] and a
// 10-element text[] column.
//  - BM_ArrayValues: every value keyed and given its write value through valueFor, as change
//    detection and read-back verification do, per column; allocs/value shows that the elements
//    cost no allocation of their own (the result's key and canonical text are the value's).
//  - BM_ArrayPlan: the table planned through MakePlan between two KingbaseES schemas, every row
//    changed in both array columns (keyed on both sides, converted, written, previewed).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "count_allocations.h"
#include "platform/json/value.h"
#include "transfer/plan.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace {

using namespace vorn::transfer;
using vorn::bench::allocations;
using vorn::domain::Column;
using vorn::domain::Row;
using vorn::platform::json::Value;

constexpr int kRows = 100000;

// Row 3 gives {30,31,...,39}, so no two rows share an element. The largest value, from row 100000,
// is 1000009, well inside int4.
std::string integers(int row) {
  std::string s = "{";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) s += ',';
    s += std::to_string(row * 10 + i);
  }
  return s + "}";
}

// Elements 0, 3, 6 and 9 are quoted and hold escaped quotes around the row number, as in "quoted
// \"7\"" for row 7; the other six are plain words such as word1. Both forms of array element are
// thus parsed, and two rows differ only in the quoted ones.
std::string texts(int row) {
  std::string s = "{";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) s += ',';
    s += i % 3 == 0 ? "\"quoted \\\"" + std::to_string(row) + "\\\"\"" : "word" + std::to_string(i);
  }
  return s + "}";
}

void BM_ArrayValues(benchmark::State& state) {
  const bool text = state.range(0) == 1;
  // Classified once, outside the loop, so the timing and the allocation count cover valueFor and
  // not the parsing of the type name.
  const fieldType field = classify(text ? "text[]" : "int4[]", "KingbaseES");
  std::vector<std::string> values;
  values.reserve(kRows);
  for (int i = 0; i < kRows; ++i) values.push_back(text ? texts(i) : integers(i));
  long long allocated = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // The counter is read right around the pass over the values, which leaves out the building of
    // the texts above.
    const long long before = allocations.load();
    for (const std::string& v : values) {
      // A new result for each value, so the allocations of its own strings are counted every time.
      valueResult r = valueFor(inputValue(v), field);
      if (!r.ok) {
        state.SkipWithError("an array was refused");
        return;
      }
      bytes += r.key.size();
      benchmark::DoNotOptimize(r);
    }
    allocated += allocations.load() - before;
  }
  // Averaged over all passes: 5 iterations of 100,000 values divide the total by 500,000.
  state.counters["allocs/value"] =
      static_cast<double>(allocated) / (static_cast<double>(state.iterations()) * kRows);
  // Total key size of one pass, not of one value; each iteration keys the same texts, so dividing
  // by the iterations gives it.
  state.counters["key_bytes"] = static_cast<double>(bytes / state.iterations());
  state.SetItemsProcessed(state.iterations() * kRows);
}

std::vector<Column> columns() {
  return {{.Name = "id", .Type = "bigint", .Nullable = false, .PrimaryKey = true},
          {.Name = "a", .Type = "int4[]", .Nullable = true},
          {.Name = "t", .Type = "text[]", .Nullable = true}};
}

// The id stays the same while both arrays take the texts of i + 1, so the two sides pair up by
// primary key and differ in both columns: for id 0 the source has {10,...,19} and the target
// {0,...,9}.
Row row(int i, bool changed) {
  Row r;
  r.emplace("id", Value::Number(std::to_string(i)));
  r.emplace("a", Value(integers(changed ? i + 1 : i)));
  r.emplace("t", Value(texts(changed ? i + 1 : i)));
  return r;
}

void BM_ArrayPlan(benchmark::State& state) {
  const PlanConfig config{.Kind = "data", .TargetEngine = "KingbaseES", .TargetSchema = "app"};
  size_t changes = 0;
  for (auto _ : state) {
    // MakePlan consumes the snapshot and the targets, so each iteration needs new ones, built with
    // the timer stopped.
    state.PauseTiming();
    vorn::domain::SnapshotTable source;
    source.Name = "arrays";
    source.Kind = "table";
    source.Columns = columns();
    source.Indexes = {{.Name = "arrays_pkey", .Columns = {"id"}, .Unique = true, .Primary = true}};
    source.IncludeStructure = true;
    source.IncludeData = true;
    vorn::domain::DbTable target;
    target.Name = "arrays";
    target.Kind = "table";
    target.Columns = columns();
    // Copied while source is still intact; it is moved into the snapshot further down.
    target.Indexes = source.Indexes;
    source.Rows.emplace();
    target.Rows.emplace();
    for (int i = 0; i < kRows; ++i) {
      source.Rows->push_back(row(i, true));
      target.Rows->push_back(row(i, false));
    }
    source.RowCount = kRows;
    vorn::domain::Snapshot snapshot{.ID = "bench", .PackageKind = "data", .Engine = "KingbaseES",
                                    .Schema = "app", .Tables = {}};
    snapshot.Tables.push_back(std::move(source));
    std::vector<vorn::domain::DbTable> targets;
    targets.push_back(std::move(target));
    state.ResumeTiming();
    auto plans = MakePlan(std::move(snapshot), std::move(targets), config);
    state.PauseTiming();
    // One plan without data issues is required; the number of changes is not checked here but
    // reported as a counter.
    if (!plans || plans->size() != 1 || !plans->front().DataIssues->empty()) {
      state.SkipWithError("the table was not planned");
      break;
    }
    changes = plans->front().Data->size();
    // Frees the planned rows while the timer is still stopped, so their destruction is not
    // measured.
    plans->clear();
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The argument picks the column type and shows in the name: text:0 is int4[], text:1 is text[].
BENCHMARK(BM_ArrayValues)->ArgName("text")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ArrayPlan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
