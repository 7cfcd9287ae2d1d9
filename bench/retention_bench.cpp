// One retention pass over a "snapshots" folder of 100,000 entries, 64 of which have expired and
// are removed (they are made again, untimed, before the next pass).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/temp_dir_testing.h"
#include "workbench/retention.h"
#include "workbench/store.h"

namespace {

namespace workbench = vorn::workbench;

// The stream is a temporary, closed at the end of its statement, so the data is on file before
// utimensat sets access and modification time to whole seconds. A write after that call would
// bring the modification time back to the present.
void makeFile(const std::string& path, std::chrono::system_clock::time_point when) {
  std::ofstream(path) << "{}";
  auto at = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  timespec times[2] = {{at, 0}, {at, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void BM_RetentionPass(benchmark::State& state) {
  vorn::platform::fs::testing::TempDir tmp("vorn-retention-bench");
  auto store = workbench::openRepository(tmp.path() + "/data");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  // Ages are counted from this one instant, which is also handed to the pass, so a file's age does
  // not depend on how long the setup or earlier passes took.
  auto now = std::chrono::system_clock::now();
  std::string folder = tmp.path() + "/data/snapshots/";
  std::vector<std::string> expired;
  for (int i = 0; i < 100000; ++i) {
    std::string name = workbench::newID() + ".json";
    // Multiples of 1500 up to 99,000 would give 67 names; the size check stops at 64, the last one
    // at i = 94,500.
    if (i % 1500 == 0 && expired.size() < 64) expired.push_back(name);
    makeFile(folder + name, now - std::chrono::hours(1));
  }
  // Writing the same names again only changes their age: 64 files become 200 hours old, the other
  // 99,936 stay at one hour.
  for (auto& name : expired) makeFile(folder + name, now - std::chrono::hours(200));
  for (auto _ : state) {
    workbench::pruneTemporaryFiles(vorn::platform::Context::Background(), **store, now);
    state.PauseTiming();
    for (auto& name : expired) makeFile(folder + name, now - std::chrono::hours(200));
    state.ResumeTiming();
  }
  state.counters["removed"] = static_cast<double>(expired.size());
}
BENCHMARK(BM_RetentionPass)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
