// Data planning of one table of 100,000 rows x 20 columns in upsert mode, preview SQL included:
// the heart of a data compare. With every row changed in every non-key column (each row an
// update writing 19 columns: the worst case), with every row changed in one column, and with
// every row equal to the target (no change at all).
//
// Run each case in a process of its own to read its peak memory:
//   data_plan_bench --benchmark_filter=BM_PlanUpsertChanged$
//   data_plan_bench --benchmark_filter=OneColumn
//   data_plan_bench --benchmark_filter=Unchanged
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/json/value.h"
#include "transfer/data_plan.h"

namespace {

using namespace vorn::transfer;
using vorn::domain::Column;
using vorn::domain::Row;
using vorn::platform::json::Value;

constexpr int kRows = 100000;

// id, a unique code, and 18 columns of the usual kinds.
std::vector<Column> columns() {
  std::vector<Column> c;
  c.push_back({.Name = "id", .Type = "bigint", .Nullable = false, .PrimaryKey = true});
  c.push_back({.Name = "code", .Type = "varchar(32)", .Nullable = false});
  const char* types[] = {"integer", "numeric(12,2)", "varchar(64)", "text", "timestamp",
                         "boolean", "double precision", "smallint", "date"};
  for (int i = 0; i < 18; ++i) {
    c.push_back({.Name = "c" + std::to_string(i / 10) + std::to_string(i % 10),
                 .Type = types[i % 9],
                 .Nullable = true});
  }
  return c;
}

Value cell(int kind, int row, bool changed) {
  const int v = changed ? row + 1 : row;
  switch (kind) {
    case 0: return Value::Number(std::to_string(v));
    case 1: return Value::Number(std::to_string(v) + ".25");
    case 2: return Value("name-" + std::to_string(v));
    case 3: return Value("a longer piece of text for row " + std::to_string(v));
    case 4: return Value("2024-03-0" + std::to_string(1 + v % 9) + " 10:20:30");
    case 5: return Value(v % 2 == 0);
    case 6: return Value(static_cast<double>(v) / 8);
    case 7: return Value::Number(std::to_string(v % 30000));
    default: return Value("2024-01-" + std::to_string(10 + v % 18));
  }
}

// changed: how many non-key columns differ from the target row (0, 1 or 19).
Row makeRow(int i, int changed) {
  Row r;
  r.emplace("id", Value::Number(std::to_string(i)));
  r.emplace("code", Value((changed >= 19 ? "d-" : "c-") + std::to_string(i)));
  for (int k = 0; k < 18; ++k) {
    // The single changed column is c02, a varchar.
    const bool differs = changed >= 19 || (changed == 1 && k == 2);
    r.emplace("c" + std::to_string(k / 10) + std::to_string(k % 10), cell(k % 9, i, differs));
  }
  return r;
}

PlanTable makePlan(int changed) {
  PlanTable plan;
  plan.Name = "orders";
  plan.Source.Name = "orders";
  plan.Source.Kind = "table";
  plan.Source.Columns = columns();
  plan.Source.IncludeData = true;
  vorn::domain::DbTable target;
  target.Name = "orders";
  target.Kind = "table";
  target.Columns = columns();
  target.Indexes = {{.Name = "orders_code", .Columns = {"code"}, .Unique = true},
                    {.Name = "orders_pkey", .Columns = {"id"}, .Unique = true, .Primary = true}};
  std::vector<Row> source, rows;
  source.reserve(kRows);
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    source.push_back(makeRow(i, changed));
    rows.push_back(makeRow(i, 0));
  }
  plan.Source.Rows = std::move(source);
  target.Rows = std::move(rows);
  plan.Target = std::move(target);
  return plan;
}

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void planTable(benchmark::State& state, int changed) {
  PlanTable plan = makePlan(changed);
  const double inputs = peakMiB();
  const PlanConfig config{.Kind = "data",
                          .SourceEngine = "openGauss",
                          .SourceMode = "PG",
                          .TargetEngine = "openGauss",
                          .TargetMode = "PG",
                          .TargetSchema = "app"};
  size_t changes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    plan.Data.emplace();
    plan.DataIssues.emplace();
    plan.DataSQL.emplace();
    state.ResumeTiming();
    auto st = planData(plan, "openGauss", "PG", config);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    changes = plan.Data->size();
    benchmark::DoNotOptimize(plan.DataSQL->data());
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["inputs_MiB"] = inputs;
  state.counters["peak_MiB"] = peakMiB();
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PlanUpsertChanged(benchmark::State& state) { planTable(state, 19); }
void BM_PlanUpsertOneColumnChanged(benchmark::State& state) { planTable(state, 1); }
void BM_PlanUpsertUnchanged(benchmark::State& state) { planTable(state, 0); }

BENCHMARK(BM_PlanUpsertChanged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanUpsertOneColumnChanged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanUpsertUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
