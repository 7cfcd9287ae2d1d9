// Staging a 1 GiB release stream: the offline import as the browser sends it (a form through the
// update API), the staging reader alone, and the download. One pass into the file and the
// digest with a fixed buffer. Reports the time and the peak resident growth while staging.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_support.h"
#include "platform/http/recorder.h"
#include "platform/crypto/hash.h"
#include "platform/text/encoding.h"
#include "support/release_channel.h"
#include "update/manifest.h"
#include "workbench/server.h"

namespace {

using namespace vorn;
using bench::statusKB;

constexpr std::int64_t kSize = std::int64_t{1} << 30;
constexpr std::size_t kBlock = 1 << 20;

// The same pseudo-random 1 MiB block over and over, up to kSize bytes.
class PatternReader final : public platform::http::Reader {
 public:
  explicit PatternReader(const std::string& block) : block_(block) {}
  platform::Result<std::size_t> Read(std::span<char> into) override {
    std::int64_t left = kSize - pos_;
    if (left <= 0) return std::size_t{0};
    std::size_t at = static_cast<std::size_t>(pos_ % kBlock);
    std::size_t n = std::min({into.size(), kBlock - at, static_cast<std::size_t>(left)});
    std::copy_n(block_.data() + at, n, into.data());
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }

 private:
  const std::string& block_;
  std::int64_t pos_ = 0;
};

const std::string& block() {
  static const std::string b = platform::crypto::RandomBytes(kBlock);
  return b;
}

// A release of kSize bytes of the block, verified from a signed manifest (published on
// `server` when one is given).
std::optional<update::Available> release(testsupport::ChannelServer* server) {
  platform::crypto::SHA256Stream digest;
  for (std::int64_t i = 0; i < kSize / static_cast<std::int64_t>(kBlock); ++i) digest.write(block());
  auto sum = digest.sum();
  testsupport::Channel c(platform::time::Now());
  c.m.Artifacts[0].Size = kSize;
  c.m.Artifacts[0].SHA256 =
      platform::text::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  if (server) {
    // Plain HTTP is only for the designated host, reached here on the server's port.
    const std::string path = "/vorn2/channels/stable.json";
    c.cfg.ManifestURL = server->TLS() ? server->Origin() + path : "http://" + update::designatedManifestHost() + path;
    platform::http::Client client;
    client.Settings.CAFile = server->CAFile();
    client.Settings.ConnectTo = {update::designatedManifestHost() + ":80:127.0.0.1:" + std::to_string(server->Port())};
    c.cfg.Client = client;
  }
  auto available = c.cfg.VerifyManifest(c.signedDocument());
  if (!available || !*available) return std::nullopt;
  return **available;
}

// Stages kSize bytes per iteration, from the offline reader or, with a server, through Download.
void stageLoop(benchmark::State& state, const update::Available& a, bool download) {
  char tmpl[] = "/tmp/vorn-stage-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  double worstGrowthMiB = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss = statusKB("VmRSS");
    PatternReader reader(block());
    auto staged = download ? a.Download(platform::Context::Background(), dir) : a.StageOfflineReader(reader, dir);
    const long peak = statusKB("VmHWM") - rss;
    if (!staged) {
      state.SkipWithError(staged.error().message().c_str());
      break;
    }
    worstGrowthMiB = std::max(worstGrowthMiB, static_cast<double>(peak) / 1024.0);
    state.PauseTiming();
    std::filesystem::remove_all(std::filesystem::path(*staged).parent_path());
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.counters["rss_growth_MiB"] = worstGrowthMiB;
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_StageOfflineOneGiB(benchmark::State& state) {
  auto a = release(nullptr);
  if (!a) return state.SkipWithError("manifest not verified");
  stageLoop(state, *a, false);
}

// The same through the HTTP client from a loopback channel (the server's own sending counts
// in the time, not in the growth: its body is one block held before the mark is reset).
void BM_DownloadOneGiB(benchmark::State& state) {
  testsupport::ChannelServer server(state.range(0) != 0);
  testsupport::Script s;
  s.Body = block();
  s.Repeat = static_cast<int>(kSize / static_cast<std::int64_t>(kBlock));
  server.On("/vorn2/releases/1.1.0/Vorn2-1.1.0-win7-browser-x86.exe", s);
  auto a = release(&server);
  if (!a) return state.SkipWithError("manifest not verified");
  stageLoop(state, *a, true);
}


// The whole request body of an offline import: the form's manifest part, then the release part
// with kSize bytes of the block, then the closing delimiter, produced as it is read.
class ImportForm final : public platform::http::Reader {
 public:
  ImportForm(const std::string& document, const std::string& filename) : release_(block()) {
    head_ = "--bench-form\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n" + document +
            "\r\n--bench-form\r\nContent-Disposition: form-data; name=\"artifact\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  }
  std::int64_t size() const {
    return static_cast<std::int64_t>(head_.size()) + kSize + static_cast<std::int64_t>(tail_.size());
  }
  platform::Result<std::size_t> Read(std::span<char> into) override {
    if (at_ < head_.size()) return copy(head_, at_, into);
    if (auto n = release_.Read(into); !n || *n > 0) return n;
    return copy(tail_, tailAt_, into);
  }

 private:
  static std::size_t copy(const std::string& from, std::size_t& at, std::span<char> into) {
    std::size_t n = std::min(into.size(), from.size() - at);
    std::copy_n(from.data() + at, n, into.data());
    at += n;
    return n;
  }
  std::string head_;
  const std::string tail_ = "\r\n--bench-form--\r\n";
  std::size_t at_ = 0, tailAt_ = 0;
  PatternReader release_;
};

// POST updates/offline on a workbench that trusts the channel's key: the form reader, the
// manifest check, the staging and the registration, as the program does them.
void BM_ImportOfflineOneGiB(benchmark::State& state) {
  platform::crypto::SHA256Stream digest;
  for (std::int64_t i = 0; i < kSize / static_cast<std::int64_t>(kBlock); ++i) digest.write(block());
  auto sum = digest.sum();
  testsupport::Channel c(platform::time::Now());
  c.m.Artifacts[0].Size = kSize;
  c.m.Artifacts[0].SHA256 =
      platform::text::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  const std::string document = c.signedDocument();
  const std::string filename = c.m.Artifacts[0].Filename;

  char tmpl[] = "/tmp/vorn-import-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  workbench::Options o;
  o.DataDir = dir + "/data";
  o.Version = "1.0.5";
  o.Kind = "win7-browser";
  o.UpdatePublicKey = platform::text::HexEncode(c.key.PublicKey());
  o.Assets.add("index.html", "<html><head></head><body></body></html>");
  auto srv = workbench::New(std::move(o));
  if (!srv) return state.SkipWithError(srv.error().message().c_str());
  double worstGrowthMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto req = platform::http::NewTestRequest("POST", "/api/v1/updates/offline");
    auto form = std::make_unique<ImportForm>(document, filename);
    const std::int64_t length = form->size();
    req.SetBody(std::move(form), length);
    req.Header.Set("Content-Type", "multipart/form-data; boundary=bench-form");
    platform::http::ResponseRecorder w;
    state.ResumeTiming();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss = statusKB("VmRSS");
    (*srv)->ServeHTTP(w, req);
    const long peak = statusKB("VmHWM") - rss;
    if (w.Code != 201) {
      state.SkipWithError(w.Body.c_str());
      break;
    }
    worstGrowthMiB = std::max(worstGrowthMiB, static_cast<double>(peak) / 1024.0);
    state.PauseTiming();
    // The staged folders go, the registered stages stay in memory (a few bytes each).
    std::filesystem::remove_all(dir + "/data/update");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.counters["rss_growth_MiB"] = worstGrowthMiB;
  state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

BENCHMARK(BM_ImportOfflineOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_StageOfflineOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_DownloadOneGiB)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
