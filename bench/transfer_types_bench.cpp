// Column classification: runs once per column of a table (never per value), so its cost is
// paid per table; these figures show what a wide table costs.
#include <benchmark/benchmark.h>

#include "transfer/types.h"

namespace {

using vorn::domain::Column;

std::vector<Column> table20() {
  const char* types[] = {"int(11) unsigned", "bigint", "varchar(96)", "numeric(26,8)",
                         "timestamp(3) with time zone", "text", "double precision", "bytea",
                         "character varying(20)", "date", "time(4)", "boolean", "json",
                         "uuid", "integer[]", "float(24)", "bit varying(17)", "char(16)",
                         "pg_catalog.regclass", "interval day to second"};
  std::vector<Column> columns;
  for (int i = 0; i < 20; ++i) {
    Column c;
    c.Name = "c" + std::to_string(i);
    c.Type = types[i];
    columns.push_back(std::move(c));
  }
  return columns;
}

void BM_Classify(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::transfer::classify("timestamp(3) with time zone", "openGauss"));
  }
}
BENCHMARK(BM_Classify);

void BM_DataColumns20(benchmark::State& state) {
  const auto columns = table20();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::transfer::dataColumns(columns, "openGauss", "A"));
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_DataColumns20);

}  // namespace

BENCHMARK_MAIN();
