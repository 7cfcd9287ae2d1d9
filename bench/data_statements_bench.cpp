// The data statements of one large table: 100,000 row changes over 20 columns, as bound
// statements (apply) and as preview texts (planning). Each is one pass over rows × columns.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "count_allocations.h"
#include "platform/json/value.h"
#include "transfer/data_statements.h"


namespace {

using namespace vorn::transfer;
using vorn::bench::allocations;
using vorn::domain::Row;
using vorn::platform::json::Value;

// Columns 0 to 19. With i % 4 choosing the kind, each of the four kinds gets five columns.
constexpr int kColumns = 20;

// The plan and its config are built once, before timing, and then only read. The source and target
// get the same column list, so only the row changes give work.
struct bigTable {
  PlanTable plan;
  PlanConfig config;

  bigTable(const char* engine, int rows, bool updates) {
    // Any engine name other than "OceanBase" gets the PostgreSQL spellings of the types below.
    const bool ocean = std::string_view(engine) == "OceanBase";
    config.Kind = "data";
    config.TargetEngine = engine;
    config.TargetSchema = "app";
    std::vector<vorn::domain::Column> columns;
    for (int i = 0; i < kColumns; ++i) {
      vorn::domain::Column c;
      c.Name = "c" + std::to_string(i);
      // c0 is the only key column. Its index also falls in case 0, so the key is an integer.
      c.PrimaryKey = i == 0;
      // A mix of integers, decimals, texts and times.
      switch (i % 4) {
        case 0: c.Type = ocean ? "BIGINT" : "bigint"; break;
        case 1: c.Type = ocean ? "DECIMAL(12,2)" : "numeric(12,2)"; break;
        case 2: c.Type = ocean ? "VARCHAR(64)" : "character varying(64)"; break;
        default: c.Type = ocean ? "DATETIME(6)" : "timestamp without time zone"; break;
      }
      columns.push_back(c);
    }
    plan.Name = plan.Source.Name = "big";
    plan.Source.IncludeData = true;
    plan.Source.Columns = columns;
    vorn::domain::DbTable target;
    target.Name = "big";
    target.Kind = "table";
    target.Columns = columns;
    plan.Target = target;
    plan.WriteMode = "upsert";
    std::vector<DataChange> changes;
    changes.reserve(rows);
    for (int r = 0; r < rows; ++r) {
      Row row;
      for (int i = 0; i < kColumns; ++i) {
        const std::string name = "c" + std::to_string(i);
        switch (i % 4) {
          // Widened to 64 bits before multiplying. Row 2, column 4 gives 2 * 31 + 4 = 66.
          case 0: row.emplace(name, Value(int64_t{r} * 31 + i)); break;
          case 1: row.emplace(name, Value::Number(std::to_string(r % 1000) + ".25")); break;
          case 2: row.emplace(name, Value("name " + std::to_string(r))); break;
          default: row.emplace(name, Value("2024-01-02 03:04:05.123456")); break;
        }
      }
      DataChange change;
      change.Key = "#" + std::to_string(r + 1);
      if (updates) {
        change.Status = "update";
        // The full row must be copied to Before before c0 is erased. An update then holds 20 old
        // values and 19 to write, while an insert writes all 20.
        change.Before = row;
        row.erase("c0");
      } else {
        change.Status = "insert";
      }
      change.Write = std::move(row);
      changes.push_back(std::move(change));
    }
    plan.Data = std::move(changes);
  }
};

// Times buildDataStatements over a table made outside the loop. The statements are destroyed at
// the end of each pass, so freeing them is part of the time.
void run(benchmark::State& state, const char* engine, bool updates, bool preview) {
  const int rows = static_cast<int>(state.range(0));
  const bigTable t(engine, rows, updates);
  long long allocated = 0;
  for (auto _ : state) {
    const long long before = allocations.load();
    auto statements = buildDataStatements(t.plan, t.config, preview);
    // The difference of two counter readings around the call leaves out allocations made elsewhere
    // in the loop.
    allocated += allocations.load() - before;
    if (!statements) state.SkipWithError(statements.error().message().c_str());
    benchmark::DoNotOptimize(statements);
  }
  // One pass over 100,000 rows counts as 2,000,000 values. Updates are counted by the same 20
  // columns although their key is not among the written values.
  const double values = double(state.iterations()) * rows * kColumns;
  state.counters["allocs/value"] = double(allocated) / values;
  state.SetItemsProcessed(state.iterations() * rows * kColumns);
}

// The two flags are updates, then preview.
void BM_InsertsBound(benchmark::State& s) { run(s, "KingbaseES", false, false); }
void BM_UpdatesBound(benchmark::State& s) { run(s, "KingbaseES", true, false); }
void BM_UpdatesPreview(benchmark::State& s) { run(s, "OceanBase", true, true); }

BENCHMARK(BM_InsertsBound)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdatesBound)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdatesPreview)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
