#pragma once
// Test support for the crash program (crash_server): one run of it on a data directory, and a
// request to the workbench it serves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/test_client_test.h"
#include "platform/process/process.h"

namespace vorn::workbench::testing {

// One run of the crash program on a data directory, killed when dropped unless it has ended.
class crashServer {
 public:
  crashServer(const std::string& dir, const std::string& fault = "") {
    output_ = dir + ".out";
    std::vector<std::string> args{"--data", dir};
    if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
    platform::process::StartOptions options;
    options.Stdout = output_;
    auto started = platform::process::Start(VORN_CRASH_SERVER, args, options);
    EXPECT_TRUE(started) << started.error().message();
    if (started) process_ = std::move(*started);
  }
  ~crashServer() {
    if (!ended_ && process_.Pid() > 0) {
      (void)process_.Kill();
      (void)process_.Wait();
    }
    std::filesystem::remove(output_);
  }
  crashServer(const crashServer&) = delete;
  crashServer& operator=(const crashServer&) = delete;

  // "127.0.0.1:port" once the program printed its port; empty when it did not within 20 s.
  std::string address() {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::ifstream in(output_);
      std::string line;
      if (std::getline(in, line) && line.starts_with("port ") && !in.eof()) return "127.0.0.1:" + line.substr(5);
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // How the program ended. One still running after `limit` (its point was never reached) is
  // killed, and the test fails.
  platform::process::ExitStatus wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ended_ = true;
    if (auto watch = platform::process::ExitWatch::Open(process_.Pid())) {
      auto ended = watch->Wait(limit);
      if (ended && !*ended) {
        ADD_FAILURE() << "the program did not end within " << limit.count() << " ms";
        (void)process_.Kill();
      }
    }
    auto st = process_.Wait();
    EXPECT_TRUE(st) << st.error().message();
    return st.value_or(platform::process::ExitStatus{});
  }

 private:
  std::string output_;
  platform::process::Process process_;
  bool ended_ = false;
};

// One JSON request; nullopt when the connection ended without an answer within `wait`.
inline std::optional<platform::http::testing::RawClient::Response> request(
    const std::string& addr, const std::string& method, const std::string& path, const std::string& body = "",
    std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  platform::http::testing::RawClient client(addr);
  EXPECT_TRUE(client.connected()) << addr;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nContent-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)client.Send(req);
  return client.Read(wait);
}

}  // namespace vorn::workbench::testing
