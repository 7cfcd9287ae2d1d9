/*
 * Checks the HTTP handler and its helpers in process, with no socket. The server tests build a
 * Server through New over a temporary folder, pass a hand-made request and a recorder to
 * ServeHTTP, and compare the recorded status, headers and body. The others call free functions
 * directly, mostly from tables whose loop prints the row's input or name on failure. A workspace
 * document has to be on disk before New runs, because New opens the store.
 */
#include "workbench/server.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/hash.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/http/recorder.h"
#include "workbench/reply.h"

namespace vorn::workbench {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using ::testing::HasSubstr;
using ::testing::Not;

// A fresh temporary folder of the test's own.
class tempDir : public platform::fs::testing::TempDir {
 public:
  tempDir() : TempDir("vorn-server-test") {}
};

// Enough for New to succeed: a page to serve and a data folder under the caller's directory. With
// neither a token nor accounts set, the server runs in open mode, where no session is needed. The
// folder is not created here, so a test that plants a document creates it first.
Options basicOptions(const std::string& dir) {
  Options o;
  o.DataDir = dir + "/data";
  o.Version = "1.0.5";
  o.Assets.add("index.html", "<html><head></head><body></body></html>");
  return o;
}

// The configuration holds the SHA-256 of the token, while the sign-in request in FrontDoorPeer
// sends the token itself; change both together.
AccountsConfig oneAdmin() {
  AccountsConfig c;
  c.Accounts.push_back({"root", "admin", platform::crypto::SHA256Hex("root-token-1")});
  return c;
}

// Searches the text instead of parsing JSON. An answer without a code gives "", which is what rows
// expecting success compare with.
std::string errorCode(const http::ResponseRecorder& w) {
  auto at = w.Body.find("\"code\":\"");
  if (at == std::string::npos) return "";
  // Steps over the 8 characters of the search text to the value. In {"code":"TLS_REQUIRED"} the
  // match is at 1, the value starts at 9 and its closing quote is at 21, so 12 characters are
  // returned.
  at += 8;
  return w.Body.substr(at, w.Body.find('"', at) - at);
}

TEST(HostAddress, HostOnlyAndLoopback) {
  struct row {
    std::string in, host;
    bool loop;
  };
  const std::vector<row> rows = {
      {"127.0.0.1:4281", "127.0.0.1", true},
      {"127.255.3.4", "127.255.3.4", true},
      {"localhost:80", "localhost", true},
      {"LocalHost", "LocalHost", true},
      {"[::1]:4281", "::1", true},
      {"[::1]", "::1", true},
      {"::1", "::1", true},  // no port: the text as it is
      {"0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1", true},
      {"[::ffff:127.0.0.1]:8080", "::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", "::ffff:7f00:1", true},
      {"[[::1]]", "::1", true},
      {"", "", false},
      {"128.0.0.1:80", "128.0.0.1", false},
      {"192.168.1.20:4281", "192.168.1.20", false},
      {"localhost.example:80", "localhost.example", false},
      {"127.0.0.01", "127.0.0.01", false},  // leading zeros are no address
      {"127.0.0.1.2", "127.0.0.1.2", false},
      {"::2", "::2", false},
      {"::", "::", false},
      {"1::1", "1::1", false},
      {"::1::", "::1::", false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", false},
      {"0:0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:0:1", false},
      {"127.0.0.1x:80", "127.0.0.1x", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(hostOnly(r.in), r.host) << r.in;
    EXPECT_EQ(loopback(r.in), r.loop) << r.in;
  }
}

TEST(IndexPage, FlagsGoBeforeTheFirstHeadEnd) {
  const std::string backend = "<script>window.__VORN_BACKEND__=true</script>";
  const std::string account = "<script>window.__VORN_ACCOUNT_LOGIN__=true</script>";
  struct row {
    std::string page;
    bool accounts;
    std::string want;
  };
  // The backend flag is added in both modes, the account flag only with accounts and after it. The
  // search is case-sensitive, and a page without "</head>" comes back unchanged.
  const std::vector<row> rows = {
      {"<head></head><p>x</p>", false, "<head>" + backend + "</head><p>x</p>"},
      {"<head></head>", true, "<head>" + backend + account + "</head>"},
      {"a</head>b</head>", false, "a" + backend + "</head>b</head>"},
      {"<p>no head</p>", true, "<p>no head</p>"},
      {"</HEAD>", false, "</HEAD>"},
  };
  for (const row& r : rows) EXPECT_EQ(prepareIndex(r.page, r.accounts), r.want) << r.page;
}

TEST(NewServer, RefusesWhatItCannotServe) {
  tempDir dir;
  struct row {
    const char* name;
    std::function<void(Options&)> change;
    std::string error;
  };
  const std::vector<row> rows = {
      {"token and accounts",
       [](Options& o) {
         o.AccessToken = "0123456789abcdef";
         o.Accounts = oneAdmin();
       },
       "共享口令和独立账号配置只能使用一种。"},
      {"accounts without an administrator",
       [](Options& o) {
         o.Accounts = oneAdmin();
         // Demotes the only account, so the missing administrator is the one thing wrong with this
         // configuration.
         o.Accounts->Accounts[0].Role = "viewer";
       },
       "账号配置至少需要一个管理员。"},
      {"no index page", [](Options& o) { o.Assets = FileTree(); }, "open index.html: file does not exist"},
  };
  for (const row& r : rows) {
    // Built anew for each row, since New consumes the options and one row's change must not reach
    // the next.
    Options o = basicOptions(dir.path());
    r.change(o);
    auto s = New(std::move(o));
    ASSERT_FALSE(s) << r.name;
    EXPECT_EQ(s.error().message(), r.error) << r.name;
  }
  // A damaged workspace document stops the start.
  fs::create_directories(dir.path() + "/data");
  // The temporary stream closes at the end of this statement, so the truncated JSON is on disk
  // before New reads it. The options themselves are valid here, which leaves the document as the
  // cause of the failure.
  std::ofstream(dir.path() + "/data/workspace.json") << "{";
  auto s = New(basicOptions(dir.path()));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("读取工作区: "));
}

TEST(EmbeddedFiles, TheUserInterfaceTreeIsCompiledIn) {
  auto page = embeddedFile("dist/index.html");
  ASSERT_TRUE(page);
  EXPECT_THAT(std::string(*page), HasSubstr("</head>"));
  auto assets = EmbeddedAssets();
  ASSERT_TRUE(assets) << assets.error().message();
  EXPECT_EQ(assets->open("index.html"), page);
  // The two lookups use different roots: embeddedFile wants the "dist/" prefix, the asset tree
  // starts below it, and neither accepts the other's path.
  EXPECT_FALSE(assets->open("dist/index.html"));
  EXPECT_FALSE(embeddedFile("index.html"));
  EXPECT_FALSE(assets->sub("nothing"));
}

// The peer address is fixed by the socket, so these requests are made by hand.
TEST(FrontDoorPeer, OnlyLoopbackPeersCountAsThisMachine) {
  tempDir dir;
  struct row {
    const char* name;
    bool accounts;
    std::string method, path;
    std::string remote;
    std::string forwarded;
    bool tls;
    int status;
    std::string code;
  };
  // Open mode refuses a LAN peer even for health. With accounts, health answers over plain HTTP,
  // but signing in from the LAN needs a TLS connection; the peer's own X-Forwarded-Proto header
  // does not replace it.
  const std::vector<row> rows = {
      {"open mode, LAN peer", false, "GET", "/api/v1/health", "192.168.1.9:5000", "", false, 403, "FORBIDDEN_ORIGIN"},
      {"open mode, IPv6 loopback peer", false, "GET", "/api/v1/health", "[::1]:5000", "", false, 200, ""},
      {"open mode, LAN peer, workspace", false, "GET", "/api/v1/workspace", "10.0.0.2:1", "", false, 403,
       "FORBIDDEN_ORIGIN"},
      {"accounts, LAN peer", true, "POST", "/api/v1/session", "192.168.1.9:5000", "", false, 403, "TLS_REQUIRED"},
      {"accounts, LAN peer claims HTTPS", true, "POST", "/api/v1/session", "192.168.1.9:5000", "https", false, 403,
       "TLS_REQUIRED"},
      {"accounts, LAN peer over TLS", true, "POST", "/api/v1/session", "192.168.1.9:5000", "", true, 200, ""},
      {"accounts, LAN peer, health", true, "GET", "/api/v1/health", "192.168.1.9:5000", "", false, 200, ""},
  };
  for (bool accounts : {false, true}) {
    // One server per mode, each with its own data folder, so the two share no stored state.
    Options o = basicOptions(dir.path() + (accounts ? "/a" : "/o"));
    if (accounts) o.Accounts = oneAdmin();
    auto s = New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    for (const row& r : rows) {
      if (r.accounts != accounts) continue;
      auto req = http::NewTestRequest(r.method, r.path, R"({"username":"root","token":"root-token-1"})");
      req.RemoteAddr = r.remote;
      req.TLS = r.tls;
      if (!r.forwarded.empty()) req.Header.Set("X-Forwarded-Proto", r.forwarded);
      http::ResponseRecorder w;
      (*s)->ServeHTTP(w, req);
      EXPECT_EQ(w.Code, r.status) << r.name << ": " << w.Body;
      EXPECT_EQ(errorCode(w), r.code) << r.name;
      // The TLS row is a successful sign-in, so its session cookie must be limited to HTTPS.
      if (r.tls) {
        EXPECT_THAT(w.SentHeader.Get("Set-Cookie"), HasSubstr("; Secure")) << r.name;
      }
    }
  }
}

TEST(Workspace, ListsTheBuiltInSetsAheadOfTheCallersOwn) {
  tempDir dir;
  fs::create_directories(dir.path() + "/data");
  // Each entry serves a check below: a name with HTML characters, a rule set of the caller's own,
  // a stored copy under a built-in id, and two history records, newest first.
  std::ofstream(dir.path() + "/data/workspace.json") << R"({
    "connections": {"c1": {"id": "c1", "name": "<prod> & co", "engine": "OceanBase", "host": "db", "port": 2881,
                           "username": "u", "databases": ["app"]}},
    "rules": {"r1": {"id": "r1", "name": "mine", "sourceEngine": "OceanBase", "targetEngine": "KingbaseES",
                     "builtIn": false, "sourceVersion": "", "targetVersion": "", "mode": "", "mappings": []},
              "built-in-OceanBase-KingbaseES": {"id": "built-in-OceanBase-KingbaseES", "name": "stale copy",
                     "sourceEngine": "OceanBase", "targetEngine": "KingbaseES", "builtIn": true,
                     "sourceVersion": "", "targetVersion": "", "mode": "", "mappings": []}},
    "history": [{"id": "h2", "label": "b", "source": "s", "target": "t", "createdAt": "2026-01-02T00:00:00Z",
                 "status": "success", "applied": 1, "skipped": 0, "rowsInserted": 0, "rowsUpdated": 0, "results": []},
                {"id": "h1", "label": "a", "source": "s", "target": "t", "createdAt": "2026-01-01T00:00:00Z",
                 "status": "failed", "applied": 0, "skipped": 0, "rowsInserted": 0, "rowsUpdated": 0, "results": []}]
  })";
  auto s = New(basicOptions(dir.path()));
  ASSERT_TRUE(s) << s.error().message();
  auto req = http::NewTestRequest("GET", "/api/v1/workspace");
  http::ResponseRecorder w;
  (*s)->ServeHTTP(w, req);
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.SentHeader.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.SentHeader.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_THAT(w.Body, HasSubstr(R"("name":"\u003cprod\u003e \u0026 co")"));
  // The six built-in sets come from the engine, never from the stored document.
  EXPECT_THAT(w.Body, HasSubstr(R"("ruleSets":[{"id":"built-in-OceanBase-KingbaseES","name":"内置规则",)"));
  size_t at = 0;
  for (std::string_view id : {"built-in-OceanBase-KingbaseES", "built-in-OceanBase-openGauss",
                              "built-in-KingbaseES-OceanBase", "built-in-KingbaseES-openGauss",
                              "built-in-openGauss-OceanBase", "built-in-openGauss-KingbaseES", "r1"}) {
    // Each search starts where the previous id was found, so the loop proves the order and not
    // just the presence: six built-in sets, then "r1". Starting from 0 every time would accept any
    // order.
    at = w.Body.find(R"({"id":")" + std::string(id) + R"(",)", at);
    ASSERT_NE(at, std::string::npos) << id;
  }
  EXPECT_THAT(w.Body, Not(HasSubstr("stale copy")));
  EXPECT_THAT(w.Body, HasSubstr(R"("history":[{"id":"h2",)"));
  EXPECT_LT(w.Body.find(R"("id":"h2")"), w.Body.find(R"("id":"h1")"));
  // Without sign-in the caller has an empty name and the admin role. Matching the end of the body
  // also fixes identity as the last member, followed by one newline.
  EXPECT_TRUE(w.Body.ends_with(R"("identity":{"username":"","role":"admin"}})" "\n")) << w.Body;
}

TEST(Reply, ProblemIsRetryableOnlyWhenTemporarilyUnavailable) {
  struct row {
    int status;
    std::string code;
    std::string body;
  };
  // The first two rows share a code and differ only in status, which shows that retryable follows
  // 503 and not the code; the 500 row shows that other server errors do not set it.
  const std::vector<row> rows = {
      {503, "MAINTENANCE", R"({"code":"MAINTENANCE","message":"m","retryable":true})" "\n"},
      {409, "MAINTENANCE", R"({"code":"MAINTENANCE","message":"m","retryable":false})" "\n"},
      {500, "STORE_FAILED", R"({"code":"STORE_FAILED","message":"m","retryable":false})" "\n"},
  };
  for (const row& r : rows) {
    http::ResponseRecorder w;
    problem(w, r.status, r.code, "m");
    EXPECT_EQ(w.Code, r.status);
    EXPECT_EQ(w.Body, r.body);
    EXPECT_EQ(w.SentHeader.Get("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace vorn::workbench
