// Upload and download of a 30 MiB package through the workbench over loopback, as the browser
// moves them: the time of each and how much the process's resident memory grows meanwhile
// (the body is streamed both ways, never held).
//
//   files_bench [--rounds=N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/crypto/hash.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/http/test_client_test.h"
#include "platform/json/reader.h"
#include "workbench/server.h"

namespace {

namespace http = vorn::platform::http;
namespace workbench = vorn::workbench;
using namespace std::chrono_literals;

// 30 * 1024 * 1024 bytes.
constexpr size_t kSize = 31457280;

// Reads the VmRSS line of the Linux process status. The number starts after the six characters of
// the label; strtol skips the blanks before it and stops at the unit. Returns 0 when the line is
// not found.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  // The number follows the nine characters of the option. Text that is no number reads as 0 and is
  // raised to 1. The last such option wins, and other arguments are ignored.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));

  vorn::platform::fs::testing::TempDir tmp("vorn-files-bench");
  workbench::Options options;
  options.DataDir = tmp.path() + "/data";
  options.Version = "1.0.5";
  options.Kind = "win7-browser";
  options.Assets = workbench::EmbeddedAssets().value();
  auto server = workbench::New(std::move(options));
  if (!server) {
    std::fprintf(stderr, "files_bench: %s\n", server.error().message().c_str());
    return 1;
  }
  // Port 0 lets the system pick a free port. The address must be read here, before the listener is
  // moved into the serving thread.
  auto listener = http::Listener::Listen("127.0.0.1:0");
  std::string addr = (*listener)->Addr();
  http::ServerOptions opts;
  opts.handler = [&](http::ResponseWriter& w, http::Request& r) { (*server)->ServeHTTP(w, r); };
  http::Server httpServer(std::move(opts));
  // Serve occupies its own thread, so this one can act as the client. The lambda is mutable
  // because it moves its captured listener on.
  std::thread serving([&, l = std::move(*listener)]() mutable { (void)httpServer.Serve(std::move(l)); });

  // The client's own buffers are made before the first figure.
  std::string request = "POST /api/v1/uploads?name=bench.vorn HTTP/1.1\r\nHost: " + addr +
                        "\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
  request += std::string(kSize, 'p');
  std::vector<char> sink(1 << 16);

  std::vector<double> up, down;
  long growth = 0;
  for (int round = 0; round < rounds; ++round) {
    long before = residentKiB();
    std::string id;
    // The time covers connecting, sending, waiting for the reply and parsing it. A failure at any
    // of these leaves id empty, which is tested after the timing.
    up.push_back(vorn::bench::timeMs([&] {
      http::testing::RawClient c(addr);
      c.Send(request);
      auto r = c.Read(30s);
      if (!r) return;
      auto v = vorn::platform::json::Parse(r->body);
      if (v && v->isObject() && v->find("uploadId")) id = std::string(v->find("uploadId")->asString());
    }));
    if (id.empty()) {
      std::fprintf(stderr, "files_bench: the upload failed\n");
      return 1;
    }
    size_t got = 0;
    down.push_back(vorn::bench::timeMs([&] {
      http::testing::RawClient c(addr);
      c.Send("GET /api/v1/artifacts/" + id + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n");
      // The pieces are counted and dropped, so the client does not hold the package. The loop ends
      // at a failed read or an empty piece.
      while (auto more = c.ReadSome(5s)) {
        if (more->empty()) break;
        got += more->size();
      }
    }));
    if (got < kSize) {
      std::fprintf(stderr, "files_bench: the download stopped at %zu bytes\n", got);
      return 1;
    }
    // Keeps the largest growth of a single round, from before its upload to after its download.
    // With --rounds=1 nothing is compared and the figure stays 0.
    if (round > 0) growth = std::max(growth, residentKiB() - before);  // the first round warms up
    // Removes the stored upload so that the rounds do not pile up 30 MiB each on disk.
    std::remove((tmp.path() + "/data/files/" + id).c_str());
  }
  // Close must come before join, which waits for Serve to return.
  httpServer.Close();
  serving.join();
  std::printf("30 MiB package over loopback, %d rounds (median)\n", rounds);
  std::printf("  upload    %8.1f ms\n", vorn::bench::median(up));
  std::printf("  download  %8.1f ms\n", vorn::bench::median(down));
  std::printf("  resident memory growth after the first round: %ld KiB\n", growth);
  return 0;
}
