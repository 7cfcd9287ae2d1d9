// Version packages through WritePackage and ReadPackage, as the workbench uses them: a snapshot
// of one table of 100,000 rows x 20 mixed columns written and read back; and the worst cases of
// the reader's memory, one 64 MiB rows entry of "{}" lines (22 million empty rows) and one of
// one-column rows, read from archives made directly (a snapshot of that many rows would itself
// be the peak).
//
// Without a --benchmark_filter each case runs in a process of its own, so that the peak memory
// counter (the process's peak resident size, the snapshot and the archive included) is that
// case's alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "bench_support.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/hash.h"
#include "platform/zip/zip.h"
#include "transfer/package.h"

namespace {

using namespace vorn;
using domain::Row;
using platform::Result;
using platform::json::Value;

using bench::peakMiB;

using stringSink = platform::zip::StringSink;

domain::Snapshot wideSnapshot(int rows) {
  domain::SnapshotTable t;
  t.Name = "orders";
  t.Kind = "table";
  t.IncludeStructure = true;
  t.IncludeData = true;
  for (int c = 0; c < 20; ++c) {
    t.Columns.push_back(domain::Column{.Name = "c" + std::to_string(c), .Type = "varchar(64)"});
  }
  t.Rows.emplace();
  t.Rows->reserve(rows);
  for (int r = 0; r < rows; ++r) {
    Row row;
    for (int c = 0; c < 20; ++c) {
      std::string name = "c" + std::to_string(c);
      switch (c % 5) {
        case 0: row.emplace(name, Value::Number(std::to_string(r * 20 + c))); break;
        case 1: row.emplace(name, Value::Number(std::to_string(r % 1000) + ".50")); break;
        case 2: row.emplace(name, Value("customer-" + std::to_string(r * 7 % 100003))); break;
        case 3: row.emplace(name, r % 3 == 0 ? Value(nullptr) : Value("aGVsbG8gd29ybGQ=")); break;
        default: row.emplace(name, Value("2026-01-02 03:04:05." + std::to_string(r % 1000000))); break;
      }
    }
    t.Rows->push_back(std::move(row));
  }
  return domain::Snapshot{.ID = "s1", .Name = "bench", .Engine = "OceanBase",
                          .ConnectionName = "c", .Database = "d", .Schema = "d",
                          .CreatedAt = "2026-01-02T03:04:05Z", .Tables = {std::move(t)}};
}

std::string writeWide(int rows) {
  domain::Snapshot s = wideSnapshot(rows);
  stringSink sink;
  if (!transfer::WritePackage(sink, s)) std::abort();
  return sink.out;
}

void BM_WritePackage(benchmark::State& state) {
  domain::Snapshot s = wideSnapshot(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    stringSink sink;
    platform::Status st = transfer::WritePackage(sink, s);
    if (!st) state.SkipWithError(st.error().message().c_str());
    size = sink.out.size();
  }
  state.counters["archive_MiB"] = static_cast<double>(size) / 1048576.0;
  state.counters["peak_MiB"] = peakMiB();
}

void readCase(benchmark::State& state, const std::string& archive) {
  state.counters["before_MiB"] = peakMiB();
  for (auto _ : state) {
    platform::zip::BytesReaderAt source(archive);
    auto s = transfer::ReadPackage(source, static_cast<std::int64_t>(archive.size()));
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["archive_MiB"] = static_cast<double>(archive.size()) / 1048576.0;
  state.counters["peak_MiB"] = peakMiB();
}

void BM_ReadPackage(benchmark::State& state) {
  readCase(state, writeWide(static_cast<int>(state.range(0))));
}

// A package of one table whose rows entry holds `line` repeated to fill the content budget.
std::string filledPackage(const std::string& line, const std::string& columnsJSON) {
  std::size_t count = (67108864 - 4096) / line.size();
  platform::crypto::SHA256Stream rowsDigest;
  for (std::size_t i = 0; i < count; ++i) rowsDigest.write(line);
  auto sum = rowsDigest.sum();
  std::string rowsHex;
  for (unsigned char b : sum) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    rowsHex += hex;
  }
  std::string schema = R"({"tables":[{"name":"t","comment":"","kind":"table","columns":)" +
                       columnsJSON +
                       R"(,"indexes":[],"includeStructure":false,"includeData":true,"dataPath":"data/1.ndjson","rowCount":)" +
                       std::to_string(count) + "}]}\n";
  std::string manifest = R"({"format":"vorn","formatVersion":1,"id":"i","name":"n","engine":"OceanBase","connectionName":"c","database":"d","schema":"d","createdAt":"2026-01-02T03:04:05Z","files":{"data/1.ndjson":")" +
                         rowsHex + R"(","schema.json":")" + platform::crypto::SHA256Hex(schema) +
                         R"("}})" "\n";
  platform::zip::Writer w;
  auto left = std::make_shared<std::size_t>(count);
  (void)w.Add("data/1.ndjson", [line, left](std::string& out) -> Result<bool> {
    for (int i = 0; i < 4096 && *left > 0; ++i, --*left) out += line;
    return *left > 0;
  });
  (void)w.Add("schema.json", [schema](std::string& out) -> Result<bool> {
    out = schema;
    return false;
  });
  (void)w.Add("manifest.json", [manifest](std::string& out) -> Result<bool> {
    out = manifest;
    return false;
  });
  stringSink sink;
  if (!w.Close(sink)) std::abort();
  return sink.out;
}

void BM_ReadPackageEmptyRows(benchmark::State& state) {
  readCase(state, filledPackage("{}\n", "[]"));
}

void BM_ReadPackageOneColumnRows(benchmark::State& state) {
  readCase(state, filledPackage("{\"a\":1}\n", R"([{"name":"a","type":"int","nullable":false}])"));
}

BENCHMARK(BM_WritePackage)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadPackage)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadPackageEmptyRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadPackageOneColumnRows)->Unit(benchmark::kMillisecond)->Iterations(1);

// One process per case, unless the caller chose the cases.
const char* const kCases[] = {"BM_WritePackage/", "BM_ReadPackage/", "BM_ReadPackageEmptyRows",
                              "BM_ReadPackageOneColumnRows"};

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> apart = vorn::bench::runCasesApart(argc, argv, kCases)) return *apart;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
