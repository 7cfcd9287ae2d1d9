// The crash program killed inside a save of the workspace document and started again on the same
// data directory: the document loads, and holds the change only when the rename was reached.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/fs/temp_dir_testing.h"
#include "platform/http/test_client_test.h"
#include "platform/process/process.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
namespace process = platform::process;

// One run of the crash program on a data directory.
class crashServer {
 public:
  crashServer(const std::string& dir, const std::string& fault = "") {
    output_ = dir + ".out";
    std::vector<std::string> args{"--data", dir};
    if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
    process::StartOptions options;
    options.Stdout = output_;
    auto started = process::Start(VORN_CRASH_SERVER, args, options);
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

  // "127.0.0.1:port" once the program printed its port; empty when it did not within 20 s.
  std::string address() {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::ifstream in(output_);
      std::string line;
      if (std::getline(in, line) && line.starts_with("port ") && !in.eof()) return "127.0.0.1:" + line.substr(5);
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // How the program ended; it must end within 20 s.
  process::ExitStatus wait() {
    ended_ = true;
    auto st = process_.Wait();
    EXPECT_TRUE(st) << st.error().message();
    return st.value_or(process::ExitStatus{});
  }

 private:
  std::string output_;
  process::Process process_;
  bool ended_ = false;
};

// One request; nullopt when the connection ended without an answer.
std::optional<platform::http::testing::RawClient::Response> request(const std::string& addr, const std::string& method,
                                                                     const std::string& path,
                                                                     const std::string& body = "") {
  platform::http::testing::RawClient client(addr);
  EXPECT_TRUE(client.connected()) << addr;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nContent-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)client.Send(req);
  return client.Read(10s);
}

std::string connection(const std::string& name) {
  return R"({"connection":{"id":"","name":")" + name +
         R"(","engine":"KingbaseES","host":"127.0.0.1","port":54321,"username":"u","databases":["d"]},"password":""})";
}

TEST(CrashServer, KilledInsideADocumentSaveRestartsOnALoadableDocument) {
  const struct {
    std::string fault;  // the program's start saves the document once: the second save is the request's
    bool kept;          // the request's change survives the restart
  } cases[] = {{"store-write:2", false}, {"store-renamed:2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    platform::fs::testing::TempDir tmp;
    ASSERT_TRUE(tmp.created());
    const std::string dir = tmp.path() + "/data";
    {
      crashServer first(dir);
      const std::string addr = first.address();
      ASSERT_FALSE(addr.empty());
      auto saved = request(addr, "POST", "/api/v1/connections", connection("before-crash"));
      ASSERT_TRUE(saved);
      ASSERT_EQ(saved->status, 200) << saved->body;
    }
    {
      crashServer armed(dir, c.fault);
      const std::string addr = armed.address();
      ASSERT_FALSE(addr.empty());
      auto answer = request(addr, "POST", "/api/v1/connections", connection("at-crash"));
      EXPECT_FALSE(answer) << answer->body;
      EXPECT_EQ(armed.wait().Signal, SIGKILL);
    }
    crashServer again(dir);
    const std::string addr = again.address();
    ASSERT_FALSE(addr.empty()) << "the document did not load";
    auto workspace = request(addr, "GET", "/api/v1/workspace");
    ASSERT_TRUE(workspace);
    ASSERT_EQ(workspace->status, 200) << workspace->body;
    EXPECT_NE(workspace->body.find("before-crash"), std::string::npos);
    EXPECT_EQ(workspace->body.find("at-crash") != std::string::npos, c.kept) << workspace->body;
  }
}

}  // namespace
}  // namespace vorn::workbench
