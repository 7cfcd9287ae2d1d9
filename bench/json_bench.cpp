// JSON layer throughput on the largest plan a data compare makes: 100,000 rows x 20 mixed
// columns (integers, decimals as text, text with escapes, nulls, booleans, base64).
// Counters: bytes/s per pass; "tree_x" is the memory the parsed tree adds, as a multiple
// of the document's size (peak while parsing is then 1 + tree_x document sizes); "peak_x" is
// the most heap a step holds at once beyond what it started with, as a multiple of the
// document's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

#include "domain/row.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "transfer/json_members.h"

// Heap in use and its high-water mark, kept by the replaced global allocation functions.
namespace heap {
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void grew(long long n) {
  long long now = live.fetch_add(n, std::memory_order_relaxed) + n;
  long long high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}
// Starts a measurement: the peak from now on, relative to what is in use now.
long long start() {
  long long now = live.load();
  peak.store(now);
  return now;
}
}  // namespace heap

// The replaced operators pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap::grew(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p) heap::grew(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  heap::live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using namespace vorn::platform;
using json::Value;

constexpr int kRows = 100000;
constexpr int kColumns = 20;

std::string makeDocument() {
  static const char* b64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkwYWJjZGVmZ2hpams=";
  std::string doc = "[";
  char buf[160];
  unsigned seed = 12345;
  auto next = [&]() { return seed = seed * 1103515245u + 12345u; };
  for (int r = 0; r < kRows; ++r) {
    if (r) doc += ',';
    doc += '{';
    for (int c = 0; c < kColumns; ++c) {
      if (c) doc += ',';
      std::snprintf(buf, sizeof buf, "\"column_%02d\":", c);
      doc += buf;
      switch (c % 10) {
        case 0:
          doc += std::to_string(r);
          break;
        case 1:
          doc += std::to_string(static_cast<long long>(next()) * 1000003LL);
          break;
        case 2:
          std::snprintf(buf, sizeof buf, "\"%u.%02u\"", next() % 1000000, next() % 100);
          doc += buf;
          break;
        case 3:
          std::snprintf(buf, sizeof buf, "\"customer %u name\"", next() % 100000);
          doc += buf;
          break;
        case 4:
          doc += (r % 7 == 0) ? "\"line one\\nline \\\"two\\\" \\u003ctag\\u003e\"" : "\"plain value text\"";
          break;
        case 5:
          doc += "null";
          break;
        case 6:
          doc += (next() & 1) ? "true" : "false";
          break;
        case 7:
          doc += '"';
          doc += b64;
          doc += '"';
          break;
        case 8:
          std::snprintf(buf, sizeof buf, "%u.%03u", next() % 100000, next() % 1000);
          doc += buf;
          break;
        default:
          doc += "\"2024-05-01T12:34:56Z\"";
          break;
      }
    }
    doc += '}';
  }
  doc += ']';
  return doc;
}

const std::string& document() {
  static const std::string doc = makeDocument();
  return doc;
}

long residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = document();
  // The tree's memory, measured once on a fresh heap.
  long before = residentBytes();
  double tree = 0;
  {
    Result<Value> v = json::Parse(doc);
    tree = static_cast<double>(residentBytes() - before) / static_cast<double>(doc.size());
  }
  for (auto _ : state) {
    Result<Value> v = json::Parse(doc);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
    state.PauseTiming();  // freeing the tree is not reading
    v = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
  state.counters["tree_x"] = tree;
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const std::string& doc = document();
  Result<Value> v = json::Parse(doc);
  if (!v) {
    state.SkipWithError(v.error().message().c_str());
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    long long base = heap::start();
    Result<std::string> out = json::Write(*v);
    peak = std::max(peak, static_cast<double>(heap::peak.load() - base));
    if (!out || out->size() != doc.size()) state.SkipWithError("write differs");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["peak_x"] = peak / static_cast<double>(doc.size());
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

// Rows as the records hold them (the row type of plans and snapshots), keys written sorted.
using vorn::domain::Row;

void BM_UnmarshalRows(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    Result<std::vector<Row>> rows = json::Unmarshal<std::vector<Row>>(doc);
    if (!rows || rows->size() != kRows) state.SkipWithError("unmarshal failed");
    benchmark::DoNotOptimize(rows);
    state.PauseTiming();  // freeing the rows is not reading
    rows = std::vector<Row>();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_UnmarshalRows)->Unit(benchmark::kMillisecond);

// The same rows through the stream decoder, as a stored document (a plan file) is read.
void BM_NextRows(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    json::Decoder d(doc);
    Result<std::optional<std::vector<Row>>> rows = json::Next<std::vector<Row>>(d);
    if (!rows || !*rows || (*rows)->size() != kRows) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rows);
    state.PauseTiming();
    rows = std::optional<std::vector<Row>>();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NextRows)->Unit(benchmark::kMillisecond);

void BM_MarshalRows(benchmark::State& state) {
  const std::string& doc = document();
  Result<std::vector<Row>> rows = json::Unmarshal<std::vector<Row>>(doc);
  if (!rows) {
    state.SkipWithError(rows.error().message().c_str());
    return;
  }
  double peak = 0;
  std::size_t written = 0;
  for (auto _ : state) {
    long long base = heap::start();
    Result<std::string> out = json::Marshal(*rows);
    peak = std::max(peak, static_cast<double>(heap::peak.load() - base));
    if (!out) state.SkipWithError(out.error().message().c_str());
    written = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["peak_x"] = written ? peak / static_cast<double>(written) : 0;
}
BENCHMARK(BM_MarshalRows)->Unit(benchmark::kMillisecond);

// Line by line, as a version package's rows entry is read.
void BM_DecodeLines(benchmark::State& state) {
  const std::string& doc = document();
  Result<Value> v = json::Parse(doc);
  std::string lines;
  for (const Value& row : v->asArray()) {
    (void)json::Write(row, lines);
    lines += '\n';
  }
  for (auto _ : state) {
    json::Decoder d(lines);
    std::size_t n = 0;
    for (;;) {
      Result<std::optional<Value>> row = d.next();
      if (!row || !row->has_value()) break;
      ++n;
    }
    if (n != kRows) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_DecodeLines)->Unit(benchmark::kMillisecond);

// The canonical text of a JSON column's document (the value key of a JSON value), for 1 MB
// documents: flat (40,000 members) and nested 2,000 objects deep with 500 bytes at each level.
// The time per byte must not grow with the depth.
void BM_CanonicalJSON(benchmark::State& state) {
  static const std::string flat = [] {
    std::string d = "{";
    for (int i = 0; i < 40000; ++i) {
      if (i) d += ',';
      d += "\"k" + std::to_string(i * 7919 % 40000) + "\":[1,\"abc\",{\"z\":null,\"a\":2.5}]";
    }
    return d + "}";
  }();
  static const std::string deep = [] {
    std::string d;
    for (int i = 0; i < 2000; ++i) d += "{\"s\":\"" + std::string(500, 'x') + "\",\"n\":";
    d += "0";
    return d + std::string(2000, '}');
  }();
  const std::string& doc = state.range(0) ? deep : flat;
  for (auto _ : state) {
    std::string out;
    if (!vorn::transfer::canonicalJSON(doc, out)) state.SkipWithError("not canonical");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.SetLabel(state.range(0) ? "nested" : "flat");
}
BENCHMARK(BM_CanonicalJSON)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
