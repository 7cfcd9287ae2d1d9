#pragma once
// What the connections API tests check the same way on both servers: the failure a connection
// test answers, how a stored password is reused, and a listener that accepts and never answers;
// and the fixture both servers' suites start from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/rows.h"
#include "platform/json/record.h"
#include "support/servers.h"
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

// A suite's fixture: the API over a fresh workspace, where a connection is saved to browse it.
class liveConnections : public ::testing::Test {
 protected:
  void save(const domain::Connection& c, const std::string& password) {
    auto w = f.call("POST", "connections", requestBody(c, password));
    ASSERT_EQ(w.Code, 200) << w.Body;
  }

  connectionsFixture f;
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

// The failures that look the same on every server, for a connection that otherwise reaches it:
// nothing listens on the port, a listener never answers (under a shortened limit), the
// request's context was cancelled before it began.
inline std::vector<failureCase> transportFailures(const domain::Connection& good, const std::string& password,
                                                  const std::string& database, const silentListener& silent) {
  domain::Connection closed = good;
  closed.Port = testsupport::freePort();
  domain::Connection hanging = good;
  hanging.Port = silent.port();
  connectionLimits shortened;
  shortened.test = std::chrono::milliseconds(300);
  auto [cancelled, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  return {
      {"closed port", closed, password, database, "CONNECTION_FAILED", "数据库连接失败或已中断。请检查连接和任务结果。"},
      {"no answer", hanging, password, database, "CONNECTION_FAILED",
       "等待数据库响应超时。请检查网络连接和数据库负载。", shortened},
      {"cancelled", good, password, database, "CONNECTION_FAILED", "数据库请求已停止。", {}, cancelled},
  };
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

// The reply's JSON of rows [from, to) of a page the row reader gave.
inline std::string rowsJSON(const database::RowPage& page, std::size_t from, std::size_t to) {
  std::vector<domain::Row> rows;
  for (std::size_t i = from; i < to; ++i) rows.push_back(page.row(i));
  platform::json::WriteOptions o;
  o.escapeHTML = true;
  o.sortKeys = true;
  return platform::json::Marshal(rows, o).value_or("");
}

// One "table-rows" query (after `path`) and the rows of the reader's page it must answer.
struct pageCase {
  std::string query;
  std::size_t from, to;
  bool more;
  int offset;
};

inline void expectPages(connectionsFixture& f, const std::string& path, const database::RowPage& page,
                        const std::vector<pageCase>& cases) {
  for (const pageCase& c : cases) {
    auto w = f.call("GET", path + c.query);
    ASSERT_EQ(w.Code, 200) << c.query << ": " << w.Body;
    EXPECT_EQ(w.Body, R"({"rows":)" + rowsJSON(page, c.from, c.to) + R"(,"more":)" + (c.more ? "true" : "false") +
                          R"(,"offset":)" + std::to_string(c.offset) + "}\n")
        << c.query;
  }
}

// A catalog reply without a database: the databases in byte order, `one` among them, each
// without schemas.
inline void expectDatabaseList(const platform::http::ResponseRecorder& w, const std::string& one) {
  ASSERT_EQ(w.Code, 200) << w.Body;
  std::vector<domain::DbDatabase> tree;
  ASSERT_TRUE(platform::json::Unmarshal(w.Body, tree)) << w.Body;
  std::vector<std::string> names;
  for (const auto& d : tree) {
    names.push_back(d.Name);
    EXPECT_TRUE(d.Schemas.empty()) << d.Name;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, ::testing::Contains(one));
  EXPECT_THAT(w.Body, ::testing::HasSubstr(R"({"name":")" + one + R"(","schemas":[]})"));
}

}  // namespace vorn::workbench::testing
