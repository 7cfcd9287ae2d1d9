// OceanBase collection values in a data compare: a table of 100,000 rows with a VECTOR(16) column
// and a MAP(INT,VARCHAR(20)) column of 5 entries, planned OceanBase to OceanBase through MakePlan
// with every row changed in both columns, so each value of both sides is keyed and each source
// value written (preview SQL included): once with vector elements of 17 digits, once with
// elements that are eighths (texts already canonical). Beside it the value keys alone (valueFor), per column.
//
// The inputs are built afresh for each iteration, outside the timing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "count_allocations.h"
#include "platform/json/value.h"
#include "platform/text/float.h"
#include "transfer/plan.h"
#include "transfer/suppliers.h"
#include "transfer/value.h"

namespace {

using namespace vorn::transfer;
using vorn::bench::allocations;
using vorn::domain::Column;
using vorn::domain::Row;
using vorn::platform::json::Value;

std::vector<Column> columns() {
  Column id{.Name = "id", .Type = "bigint", .Nullable = false, .PrimaryKey = true};
  Column vec{.Name = "vec", .Type = "VECTOR(16)", .Nullable = true};
  vec.OceanCollectionFloat = true;
  Column tags{.Name = "tags", .Type = "MAP(INT,VARCHAR(20))", .Nullable = true};
  tags.OceanCollectionText = true;
  return {id, vec, tags};
}

// The texts as the row reader gives them: the server's DOUBLE text of each 32-bit float element
// (short for eighths, 17 digits for most other values, as in embeddings), and the map's entries
// in the server's order (not sorted).
std::string vectorText(int row, int shift, bool eighths) {
  std::string s = "[";
  for (int i = 0; i < 16; ++i) {
    if (i > 0) s += ',';
    const double base = (row + shift) % 1000;
    const float f = static_cast<float>(eighths ? base + i / 8.0 : base / 997.0 - i * 0.0625);
    s += vorn::platform::text::FormatFloat(f, 'g', -1, 64);
  }
  return s + "]";
}
std::string mapText(int row, int shift) {
  std::string s = "{";
  for (int i = 4; i >= 0; --i) {
    if (i < 4) s += ',';
    s += std::to_string(i * 10 + row % 7) + ":\"label " + std::to_string(row + shift) + "-" +
         std::to_string(i) + "\"";
  }
  return s + "}";
}

Row makeRow(int i, int shift, bool eighths) {
  Row r;
  r.reserve(3);
  r.emplace("id", Value::Number(std::to_string(i)));
  r.emplace("vec", Value(vectorText(i, shift, eighths)));
  r.emplace("tags", Value(mapText(i, shift)));
  return r;
}

struct inputs {
  vorn::domain::Snapshot snapshot;
  std::vector<vorn::domain::DbTable> targets;
};

inputs makeInputs(int rows, bool eighths) {
  vorn::domain::SnapshotTable source;
  source.Name = "items";
  source.Kind = "table";
  source.Columns = columns();
  source.Indexes = {{.Name = "PRIMARY", .Columns = {"id"}, .Unique = true, .Primary = true}};
  source.IncludeStructure = true;
  source.IncludeData = true;
  vorn::domain::DbTable target;
  static_cast<vorn::domain::DbTable&>(target) = source;
  std::vector<Row> sourceRows, targetRows;
  sourceRows.reserve(rows);
  targetRows.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    sourceRows.push_back(makeRow(i, 1, eighths));
    targetRows.push_back(makeRow(i, 0, eighths));
  }
  source.RowCount = rows;
  source.Rows = std::move(sourceRows);
  target.Rows = std::move(targetRows);
  inputs in;
  in.snapshot = vorn::domain::Snapshot{
      .ID = "bench", .PackageKind = "data", .Engine = "OceanBase", .SourceMode = "MySQL",
      .Schema = "app"};
  in.snapshot.Tables.push_back(std::move(source));
  in.targets.push_back(std::move(target));
  return in;
}

void plan(benchmark::State& state, bool eighths) {
  const int rows = static_cast<int>(state.range(0));
  PlanConfig config{.Kind = "data", .TargetEngine = "OceanBase", .TargetMode = "MySQL",
                    .TargetSchema = "app"};
  size_t changes = 0;
  long long allocated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    inputs in = makeInputs(rows, eighths);
    const long long before = allocations.load();
    state.ResumeTiming();
    auto plans = MakePlan(std::move(in.snapshot), std::move(in.targets), config);
    state.PauseTiming();
    allocated += allocations.load() - before;
    if (!plans || plans->size() != 1 || !plans->front().DataIssues->empty() ||
        plans->front().Data->size() != static_cast<size_t>(rows)) {
      static std::string why;
      why = !plans ? plans.error().message()
            : !plans->front().DataIssues->empty() ? plans->front().DataIssues->front()
                                                  : "not every row was planned";
      state.SkipWithError(why.c_str());
      break;
    }
    changes = plans->front().Data->size();
    plans->clear();
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["allocs/row"] =
      static_cast<double>(allocated) / (static_cast<double>(state.iterations()) * rows);
  state.SetItemsProcessed(state.iterations() * rows);
}
void BM_MakePlanOceanCollections(benchmark::State& state) { plan(state, false); }
void BM_MakePlanOceanCollectionsEighths(benchmark::State& state) { plan(state, true); }
BENCHMARK(BM_MakePlanOceanCollections)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MakePlanOceanCollectionsEighths)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The value key of one column's 100,000 values, with the result reused as the planner does.
void keys(benchmark::State& state, const char* column, bool eighths = false) {
  const fieldMap fields = dataColumns(columns(), "OceanBase", "MySQL");
  const fieldType& field = fields.at(column);
  std::vector<Value> values;
  for (int i = 0; i < 100000; ++i)
    values.emplace_back(std::string(column) == "vec" ? vectorText(i, 0, eighths) : mapText(i, 0));
  valueResult r;
  size_t refused = 0;
  for (auto _ : state) {
    for (const Value& v : values)
      if (!valueInto(inputValue(v), field, r)) ++refused;
    benchmark::DoNotOptimize(r);
  }
  if (refused != 0) state.SkipWithError("a value was refused");
  state.SetItemsProcessed(state.iterations() * 100000);
}
void BM_KeysVector16(benchmark::State& state) { keys(state, "vec"); }
void BM_KeysVector16Eighths(benchmark::State& state) { keys(state, "vec", true); }
void BM_KeysMap5(benchmark::State& state) { keys(state, "tags"); }
BENCHMARK(BM_KeysVector16)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_KeysVector16Eighths)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_KeysMap5)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
