#pragma once
// What the connections API tests check the same way on both servers: the failure a connection
// test answers, how a stored password is reused, and a listener that accepts and never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/record.h"
#include "workbench/connections_test.h"

namespace vorn::workbench::testing {

inline std::string requestBody(const domain::Connection& c, std::string password = "", std::string database = "") {
  connectionRequest req{c, std::move(password), std::move(database)};
  return platform::json::Marshal(req).value_or("");
}

inline constexpr const char* kAskForPassword = "数据库登录失败。请为此连接填写数据库密码，并核对用户名。";

// A TCP listener on 127.0.0.1 that completes connections (the kernel does) and never answers.
class silentListener {
 public:
  silentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(a.sin_port);
  }
  ~silentListener() { ::close(fd_); }
  silentListener(const silentListener&) = delete;
  silentListener& operator=(const silentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One connection test and the failure it must answer.
struct failureCase {
  const char* name;
  domain::Connection connection;
  std::string password, database;
  std::string code, message;
  connectionLimits limits{};
  std::optional<platform::Context> ctx{};
};

inline void expectFailures(connectionsFixture& f, const std::vector<failureCase>& cases,
                           const std::vector<std::string>& secrets) {
  for (const failureCase& c : cases) {
    auto w = f.call("POST", "connection-tests", requestBody(c.connection, c.password, c.database), "local", c.limits,
                    c.ctx);
    EXPECT_EQ(w.Code, 502) << c.name << ": " << w.Body;
    problemBody p = replyProblem(w);
    EXPECT_EQ(p.Code, c.code) << c.name;
    EXPECT_EQ(p.Message, c.message) << c.name;
    for (const std::string& secret : secrets) EXPECT_THAT(w.Body, ::testing::Not(::testing::HasSubstr(secret))) << c.name;
  }
}

// `good` reaches the server with `password`. A saved connection's password serves a test with
// an empty password only for the same endpoint of the same owner.
inline void expectPasswordReuse(connectionsFixture& f, domain::Connection good, const std::string& password) {
  good.ID = "reuse";
  good.Name = "reuse";
  ASSERT_EQ(f.call("POST", "connections", requestBody(good, password)).Code, 200);
  domain::Connection elsewhere = good;
  elsewhere.ID = "elsewhere";
  elsewhere.Port = good.Port == 1 ? 2 : 1;  // a port of the same host the test never reaches
  ASSERT_EQ(f.call("POST", "connections", requestBody(elsewhere, password)).Code, 200);

  struct row {
    const char* name;
    std::function<void(domain::Connection&)> change;
    std::string owner, password;
    int status;
    std::string message;
  };
  const std::vector<row> rows = {
      {"same endpoint, no password", [](domain::Connection&) {}, "local", "", 200, ""},
      {"same endpoint, other name and database list",
       [](domain::Connection& c) {
         c.Name = "renamed";
         c.Databases.push_back("extra");
       },
       "local", "", 200, ""},
      {"saved on another port", [](domain::Connection& c) { c.ID = "elsewhere"; }, "local", "", 502, kAskForPassword},
      {"another owner's identifier", [](domain::Connection&) {}, "account:eve", "", 502, kAskForPassword},
      {"a password sent wins", [](domain::Connection&) {}, "local", "wrong-Pw-9", 502,
       "数据库登录失败。请核对用户名和密码后重试。"},
  };
  for (const row& r : rows) {
    domain::Connection c = good;
    r.change(c);
    auto w = f.call("POST", "connection-tests", requestBody(c, r.password), r.owner);
    EXPECT_EQ(w.Code, r.status) << r.name << ": " << w.Body;
    if (r.status != 200) {
      EXPECT_EQ(replyProblem(w).Code, "DB_AUTH_FAILED") << r.name;
      EXPECT_EQ(replyProblem(w).Message, r.message) << r.name;
    }
    EXPECT_THAT(w.Body, ::testing::Not(::testing::HasSubstr(password))) << r.name;
  }
  EXPECT_THAT(f.document(), ::testing::Not(::testing::HasSubstr(password)));
}

}  // namespace vorn::workbench::testing
