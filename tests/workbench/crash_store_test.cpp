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
#include "workbench/crash_program.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
namespace process = platform::process;

using testing::crashServer;
using testing::request;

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
