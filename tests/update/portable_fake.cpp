// A stand-in for the program that updates itself. Its behaviour is the text after "FAKEMODE="
// at the end of its own file, so copies of one binary with different tails act as the old
// program, a good release or a broken one:
//   old, ready: log a line, mark ready (ready also lingers a little, like a serving program);
//   exit: log and end at once; hang: log and never mark ready;
//   sabotage: remove the backup beside the ready file, then end.
// With the helper marker it is the helper, with the build key and waits from the environment.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/text/encoding.h"
#include "update/portable.h"

namespace {

std::string mode() {
  auto exe = vorn::update::executablePath();
  if (!exe) return "";
  auto bytes = vorn::platform::fs::ReadFile(*exe);
  if (!bytes) return "";
  auto at = bytes->rfind("FAKEMODE=");
  if (at == std::string::npos) return "";
  std::string m = bytes->substr(at + 9);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

std::chrono::milliseconds envMs(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  return v ? std::chrono::milliseconds(std::atoi(v)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == vorn::update::HelperMarker) {
    vorn::update::portableWaits w;
    w.Parent = envMs("FAKE_PARENT_MS", w.Parent);
    w.Ready = envMs("FAKE_READY_MS", w.Ready);
    w.ReadyTick = std::chrono::milliseconds(20);
    vorn::update::setPortableWaits(w);
    const char* key = std::getenv("FAKE_BUILD_KEY");
    auto handled = vorn::update::HandlePortableUpdate(args, key ? key : "");
    if (!handled) {
      std::printf("%s\n", handled.error().message().c_str());
      return 1;
    }
    return 0;
  }
  const std::string m = mode();
  const char* ready = std::getenv("VORN_UPDATE_READY_FILE");
  if (!args.empty()) {
    std::ofstream(args[0], std::ios::app) << m << " ready-variable=" << (ready ? "set" : "unset") << "\n";
  }
  if (m == "exit") return 3;
  if (m == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (m == "sabotage") {
    if (ready) std::filesystem::remove(std::filesystem::path(ready).parent_path() / "previous.exe");
    return 3;
  }
  if (auto st = vorn::update::MarkReady(); !st) {
    std::printf("%s\n", st.error().message().c_str());
    return 1;
  }
  // The old program installs the release it is pointed at, as the install request does.
  const char* manifest = std::getenv("FAKE_INSTALL_MANIFEST");
  const char* staged = std::getenv("FAKE_INSTALL_STAGED");
  if (m == "old" && manifest && staged) {
    vorn::update::Config cfg;
    cfg.Channel = "stable";
    cfg.PublicKey = vorn::platform::text::HexDecode(std::getenv("FAKE_BUILD_KEY")).value_or("");
    cfg.Kind = "win7";
    cfg.CurrentVersion = "1.0.5";
    auto document = vorn::platform::fs::ReadFile(manifest);
    auto available = document ? cfg.VerifyManifest(*document) : vorn::platform::Fail(document.error());
    vorn::platform::Status st = !available ? vorn::platform::Fail(available.error())
                                : !*available
                                    ? vorn::platform::Fail(std::string("no release"))
                                    : (*available)->StartPortableUpdate(staged, args);
    if (!st) {
      std::printf("%s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("accepted\n");
    return 0;
  }
  if (m == "ready") std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}
