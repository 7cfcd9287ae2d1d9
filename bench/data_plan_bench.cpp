// A data plan of one table of 100,000 rows x 20 columns in upsert mode through MakePlan, as the
// workbench's compare makes it: from a captured snapshot and the target table as read, handed
// over whole, preview SQL included. With every row changed in every non-key column (each row an
// update writing 19 columns: the worst case), with every row changed in one column, and with every
// row equal to the target (no change at all); and the worst case at 10,000 rows, for the scale.
// The cross-engine case plans OceanBase fields into KingbaseES fields (every row changed) with a
// user rule set that decides 5 of the columns. The cases of 100,000 rows run twice: with the
// planning alone on the calling thread (workers 1), and side by side on 4 threads (workers 4; the
// compare takes one per core, up to 8).
//
// Without a --benchmark_filter each case runs in a process of its own, so that the peak memory
// counter (the process's peak resident size, on Windows its peak working set: inputs and plan
// together) is that case's alone. The
// inputs are built afresh for each iteration, outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "count_allocations.h"
#include "platform/context/jobs.h"
#include "platform/json/value.h"
#include "transfer/plan.h"

namespace {

using vorn::bench::peakMiB;

using namespace vorn::transfer;
using vorn::bench::allocations;
using vorn::domain::Column;
using vorn::domain::Row;
using vorn::platform::json::Value;

// id, a unique code, and 18 columns of the usual kinds; with ocean, as OceanBase declares them.
std::vector<Column> columns(bool ocean = false) {
  std::vector<Column> c;
  c.push_back({.Name = "id", .Type = "bigint", .Nullable = false, .PrimaryKey = true});
  c.push_back({.Name = "code", .Type = "varchar(32)", .Nullable = false});
  const char* types[] = {"integer", "numeric(12,2)", "varchar(64)", "text", "timestamp",
                         "boolean", "double precision", "smallint", "date"};
  const char* oceanTypes[] = {"int(11)", "decimal(12,2)", "varchar(64)", "longtext", "datetime",
                              "tinyint(1)", "double", "smallint(6)", "date"};
  for (int i = 0; i < 18; ++i) {
    c.push_back({.Name = "c" + std::to_string(i / 10) + std::to_string(i % 10),
                 .Type = (ocean ? oceanTypes : types)[i % 9],
                 .Nullable = true});
  }
  return c;
}

// The user's rules of the cross-engine case: 5 of the 18 columns are decided by them (the two
// TINYINT(1), the two LONGTEXT and the key column's one field rule).
vorn::domain::RuleSet oceanRules() {
  vorn::domain::RuleSet set;
  set.ID = "bench";
  set.SourceEngine = "OceanBase";
  set.TargetEngine = "KingbaseES";
  set.Mappings = {
      {.ID = "flag", .SourceType = "TINYINT(1)", .TargetType = "BOOLEAN"},
      {.ID = "long", .SourceType = "LONGTEXT", .TargetType = "TEXT"},
      {.ID = "c00", .SourceType = "INT", .TargetType = "INTEGER", .Table = "orders", .Column = "c00"},
  };
  return set;
}

Value cell(int kind, int row, bool changed, bool ocean = false) {
  const int v = changed ? row + 1 : row;
  switch (kind) {
    case 0: return Value::Number(std::to_string(v));
    case 1: return Value::Number(std::to_string(v) + ".25");
    case 2: return Value("name-" + std::to_string(v));
    case 3: return Value("a longer piece of text for row " + std::to_string(v));
    case 4: return Value("2024-03-0" + std::to_string(1 + v % 9) + " 10:20:30");
    case 5: return ocean ? Value::Number(v % 2 == 0 ? "1" : "0") : Value(v % 2 == 0);
    case 6: return Value(static_cast<double>(v) / 8);
    case 7: return Value::Number(std::to_string(v % 30000));
    default: return Value("2024-01-" + std::to_string(10 + v % 18));
  }
}

// changed: how many non-key columns differ from the target row (0, 1 or 19).
// At its exact size, as the row reader gives rows.
Row makeRow(int i, int changed, bool ocean = false) {
  Row r;
  r.reserve(20);
  r.emplace("id", Value::Number(std::to_string(i)));
  r.emplace("code", Value((changed >= 19 ? "d-" : "c-") + std::to_string(i)));
  for (int k = 0; k < 18; ++k) {
    // The single changed column is c02, a varchar.
    const bool differs = changed >= 19 || (changed == 1 && k == 2);
    r.emplace("c" + std::to_string(k / 10) + std::to_string(k % 10),
              cell(k % 9, i, differs, ocean));
  }
  return r;
}

// The snapshot of the source table and the target table as read.
struct inputs {
  vorn::domain::Snapshot snapshot;
  std::vector<vorn::domain::DbTable> targets;
};

inputs makeInputs(int rows, int changed, bool ocean = false) {
  vorn::domain::SnapshotTable source;
  source.Name = "orders";
  source.Kind = "table";
  source.Columns = columns(ocean);
  source.Indexes = {{.Name = "orders_pkey", .Columns = {"id"}, .Unique = true, .Primary = true}};
  source.IncludeStructure = true;
  source.IncludeData = true;
  vorn::domain::DbTable target;
  target.Name = "orders";
  target.Kind = "table";
  target.Columns = columns();
  target.Indexes = {{.Name = "orders_code", .Columns = {"code"}, .Unique = true},
                    {.Name = "orders_pkey", .Columns = {"id"}, .Unique = true, .Primary = true}};
  std::vector<Row> sourceRows, targetRows;
  sourceRows.reserve(rows);
  targetRows.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    sourceRows.push_back(makeRow(i, changed, ocean));
    targetRows.push_back(makeRow(i, 0));
  }
  source.RowCount = rows;
  source.Rows = std::move(sourceRows);
  target.Rows = std::move(targetRows);
  inputs in;
  in.snapshot = vorn::domain::Snapshot{.ID = "bench",
                                       .PackageKind = "data",
                                       .Engine = ocean ? "OceanBase" : "openGauss",
                                       .SourceMode = ocean ? "MySQL" : "PG",
                                       .Schema = "app",
                                       .Tables = {}};
  in.snapshot.Tables.push_back(std::move(source));
  in.targets.push_back(std::move(target));
  return in;
}


void plan(benchmark::State& state, int changed, bool ocean = false) {
  const int rows = static_cast<int>(state.range(0));
  const auto workers = static_cast<size_t>(state.range(1));
  PlanConfig config{.Kind = "data",
                    .TargetEngine = ocean ? "KingbaseES" : "openGauss",
                    .TargetMode = ocean ? "" : "PG",
                    .TargetSchema = "app"};
  if (ocean) config.Rule = oceanRules();
  if (workers > 1) config.RunJobs = vorn::platform::JobsOn(workers);
  double inputsPeak = 0;
  size_t changes = 0, sqlBytes = 0;
  unsigned long long sqlDigest = 0;
  long long allocated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    inputs in = makeInputs(rows, changed, ocean);
    if (inputsPeak == 0) inputsPeak = peakMiB();
    const long long allocationsBefore = allocations.load();
    state.ResumeTiming();
    // Handed over as the compare task does: the inputs are not used again.
    auto plans = MakePlan(std::move(in.snapshot), std::move(in.targets), config);
    state.PauseTiming();
    allocated += allocations.load() - allocationsBefore;
    if (!plans || plans->size() != 1 || !plans->front().DataIssues->empty()) {
      static std::string why;
      why = !plans ? plans.error().message()
            : plans->size() != 1 || plans->front().DataIssues->empty()
                ? "the table was not planned"
                : plans->front().DataIssues->front();
      state.SkipWithError(why.c_str());
      break;
    }
    const PlanTable& table = plans->front();
    changes = table.Data->size();
    sqlBytes = 0;
    sqlDigest = 1469598103934665603ull;  // FNV-1a over the preview, to tell two builds apart
    for (const auto& s : *table.DataSQL) {
      sqlBytes += s.size();
      for (unsigned char c : s) sqlDigest = (sqlDigest ^ c) * 1099511628211ull;
    }
    benchmark::DoNotOptimize(plans);
    // The compare task keeps the plan: freeing it is not part of making it.
    plans->clear();
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["sql_MiB"] = static_cast<double>(sqlBytes) / (1024.0 * 1024.0);
  // 48 bits of the digest, exact in a double.
  state.counters["sql_digest"] = static_cast<double>(sqlDigest >> 16);
  state.counters["inputs_MiB"] = inputsPeak;
  state.counters["peak_MiB"] = peakMiB();
  state.counters["allocs/row"] = static_cast<double>(allocated) /
                                 (static_cast<double>(state.iterations()) * rows);
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_MakePlanUpsertChanged(benchmark::State& state) { plan(state, 19); }
void BM_MakePlanUpsertOneColumnChanged(benchmark::State& state) { plan(state, 1); }
void BM_MakePlanUpsertUnchanged(benchmark::State& state) { plan(state, 0); }
void BM_MakePlanUpsertCrossEngine(benchmark::State& state) { plan(state, 19, true); }

BENCHMARK(BM_MakePlanUpsertChanged)
    ->ArgNames({"rows", "workers"})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({100000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_MakePlanUpsertOneColumnChanged)
    ->ArgNames({"rows", "workers"})
    ->Args({100000, 1})
    ->Args({100000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_MakePlanUpsertUnchanged)
    ->ArgNames({"rows", "workers"})
    ->Args({100000, 1})
    ->Args({100000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_MakePlanUpsertCrossEngine)
    ->ArgNames({"rows", "workers"})
    ->Args({100000, 1})
    ->Args({100000, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One process per case, unless the caller chose the cases.
const char* const kCases[] = {"BM_MakePlanUpsertChanged/rows:10000/workers:1/",
                              "BM_MakePlanUpsertChanged/rows:100000/workers:1/",
                              "BM_MakePlanUpsertChanged/rows:100000/workers:4/",
                              "BM_MakePlanUpsertOneColumnChanged/rows:100000/workers:1/",
                              "BM_MakePlanUpsertOneColumnChanged/rows:100000/workers:4/",
                              "BM_MakePlanUpsertUnchanged/rows:100000/workers:1/",
                              "BM_MakePlanUpsertUnchanged/rows:100000/workers:4/",
                              "BM_MakePlanUpsertCrossEngine/rows:100000/workers:1/",
                              "BM_MakePlanUpsertCrossEngine/rows:100000/workers:4/"};

}  // namespace

int main(int argc, char** argv) {
  if (auto apart = vorn::bench::runCasesApart(argc, argv, kCases)) return *apart;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
