// The front door seen from a client: a workbench server behind a real HTTP listener on
// 127.0.0.1, spoken to over raw sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/hash.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/http/http_time.h"
#include "platform/http/test_client_test.h"
#include "platform/json/reader.h"
#include "workbench/server.h"

// Calls and table rows leave their trailing members at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace http = platform::http;
using Response = http::testing::RawClient::Response;

// Drives a workbench server with hand-built HTTP requests and checks the status, headers and body
// of the answers. A test first calls `Start` with a mode, which builds the server, opens a
// listener and records its address; `Do` then turns each `call` into one request on a connection
// of its own. Sessions live in the server, so they carry over between requests only through the
// cookie that a test reads and sends back. The tables hold one case per row and name it in failure
// messages. Tests that need several modes stop the server with `TearDown` before starting the next
// one.
struct call {
  std::string method = "GET";
  std::string path = "/api/v1/health";
  std::vector<std::pair<std::string, std::string>> headers;  // added after Host
  std::string body;
  std::string host;  // empty: the listener's address
};

// The modes differ only in the options `Start` fills in: `open` leaves both access settings alone,
// `token` sets one shared token and `accounts` sets the account list.
enum class mode { open, token, accounts };

constexpr std::string_view sharedToken = "shared-token-0123456789";

// Accounts with the token of each being its name followed by "-token".
AccountsConfig testAccounts() {
  AccountsConfig config;
  // Only the first element spells out `std::pair`; it gives the list its element type, and the
  // bare braces after it are converted to that type.
  for (auto [name, role] : {std::pair{"Alice", "admin"}, {"bob", "operator"}, {"carol", "viewer"}}) {
    std::string token = std::string(name) + "-token";
    // The configuration holds the hash while a login sends the plain token. The token keeps the
    // case of the name, so Alice's is "Alice-token" although tests log her in as "alice".
    config.Accounts.push_back({name, role, platform::crypto::SHA256Hex(token)});
  }
  return config;
}

class FrontDoor : public ::testing::Test {
 protected:
  // The function must return void because it uses `ASSERT_` macros, and a failed one leaves only
  // `Start`, not the calling test. In that case `http_` is still null, which `TearDown` allows
  // for.
  void Start(mode m) {
    tmp_.emplace("vorn-front");
    ASSERT_TRUE(tmp_->created());
    dir_ = tmp_->path();
    Options options;
    options.DataDir = dir_ + "/data";
    options.Version = "1.0.5";
    options.Kind = "win7-browser";
    auto assets = EmbeddedAssets();
    ASSERT_TRUE(assets) << assets.error().message();
    options.Assets = *assets;
    // A file with known content lets the static file test compare a whole body.
    options.Assets.add("assets/app.js", "console.log(1)\n");
    if (m == mode::token) options.AccessToken = std::string(sharedToken);
    if (m == mode::accounts) options.Accounts = testAccounts();
    // The options are moved away here, so every setting has to be made above this line.
    auto server = New(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    workbench_ = std::move(*server);

    // Port 0 lets the system pick a free port, so tests don't collide on a fixed one. The real
    // address has to be read back before the listener is moved into the serving thread.
    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    addr_ = (*listener)->Addr();
    http::ServerOptions opts;
    // The handler looks up `workbench_` at each request, on the server's side, so the workbench
    // must stay alive until the HTTP server has stopped.
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) { workbench_->ServeHTTP(w, r); };
    http_ = std::make_unique<http::Server>(std::move(opts));
    // The lambda is `mutable` because it moves its captured listener on into `Serve`. Assigning to
    // `serving_` while it still holds a running thread would terminate the program, so a second
    // `Start` needs a `TearDown` in between.
    serving_ = std::thread([this, l = std::move(*listener)]() mutable { (void)http_->Serve(std::move(l)); });
  }

  // Runs safely more than once: some tests call it inside a loop and the framework calls it again
  // at the end, when `http_` is null and there is no thread left to join.
  void TearDown() override {
    if (http_) {
      // Closing comes first so that `Serve` can return; joining before that would wait on a server
      // that is still running.
      http_->Close();
      serving_.join();
    }
    // The order follows the dependencies: the HTTP server calls the workbench, and the workbench's
    // data directory lies inside the temporary directory.
    http_.reset();
    workbench_.reset();
    tmp_.reset();
  }

  // Sends one request and returns its answer. It returns a value, so it can't use `ASSERT_`
  // macros; when no answer arrives it records a failure and hands back a default `Response`, and
  // the caller's own checks still run.
  Response Do(const call& c) {
    http::testing::RawClient client(addr_);
    EXPECT_TRUE(client.connected());
    // The path goes out exactly as written, with no clean-up on the client's side; the tests of
    // paths such as "/x/../index.html" depend on that.
    std::string req = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + (c.host.empty() ? addr_ : c.host) + "\r\n";
    for (const auto& [k, v] : c.headers) req += k + ": " + v + "\r\n";
    // A POST states its length even when the body is empty, as "Content-Length: 0"; other methods
    // do so only when they have a body.
    if (!c.body.empty() || c.method == "POST") req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    req += "Connection: close\r\n\r\n";
    req += c.body;
    (void)client.Send(req);  // an over-long body may be cut off by the server's early answer
    auto resp = client.Read(10s);
    EXPECT_TRUE(resp.has_value()) << c.method << " " << c.path;
    return resp.value_or(Response{});
  }

  // Logs in and returns the session cookie's "name=value".
  std::string Login(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto resp = Do({"POST", "/api/v1/session", std::move(headers), std::move(body)});
    EXPECT_EQ(resp.status, 200) << resp.body;
    std::string set = resp.headers["set-cookie"];
    // Cuts off the attributes: "vorn_session=ab; Path=/; HttpOnly" becomes "vorn_session=ab",
    // which is the form a `Cookie` header takes.
    return set.substr(0, set.find(';'));
  }

  // Gives the error code of a JSON answer, or "" when the body doesn't parse, isn't an object or
  // has no "code" member. Tables can therefore use "" for success: the health answer is an object
  // without that member.
  static std::string Code(const Response& r) {
    auto v = platform::json::Parse(r.body);
    if (!v || !v->isObject() || !v->find("code")) return "";
    return std::string(v->find("code")->asString());
  }

  // Optional so that each `Start` can create a fresh directory and `TearDown` can remove it before
  // the fixture itself is destroyed.
  std::optional<platform::fs::testing::TempDir> tmp_;
  std::string dir_, addr_;
  std::unique_ptr<Server> workbench_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
};

// The values are pasted in without escaping, so a caller must pass text that is already valid
// inside a JSON string. One test uses this to send an escape sequence.
std::string loginBody(std::string_view user, std::string_view token) {
  return R"({"username":")" + std::string(user) + R"(","token":")" + std::string(token) + R"("})";
}

std::string port(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// ---------------------------------------------------------------------------------------------

TEST_F(FrontDoor, OriginHostAndPeerDecideTheVerdict) {
  // The connection comes from loopback in every row; what varies is what the request's headers
  // claim.
  struct row {
    const char* name;
    mode m;
    std::string host;  // "" = the listener's address; "%p" stands for its port
    // An empty origin sends no `Origin` header at all, which differs from the literal "null". "%a"
    // stands for the listener's address with its port.
    std::string origin;
    std::string fetchSite;
    std::string path;
    int status;
    std::string code;
  };
  // An origin passes when its host and port match the `Host` header, under http or https and
  // whatever the case of the name; another port, another scheme or "null" is refused. Without a
  // login the host itself must also be a loopback one, even for the health endpoint.
  const std::vector<row> rows = {
      {"plain loopback", mode::open, "", "", "", "/api/v1/health", 200, ""},
      {"same origin", mode::open, "", "http://%a", "same-origin", "/api/v1/health", 200, ""},
      {"https origin of the same host", mode::open, "", "https://%a", "", "/api/v1/workspace", 200, ""},
      {"localhost host", mode::open, "LocalHost:%p", "http://localhost:%p", "", "/api/v1/health", 200, ""},
      {"origin null", mode::open, "", "null", "", "/api/v1/health", 403, "FORBIDDEN_ORIGIN"},
      {"origin on another port", mode::open, "", "http://127.0.0.1:1", "", "/api/v1/health", 403,
       "FORBIDDEN_ORIGIN"},
      {"origin of another scheme", mode::open, "", "ftp://%a", "", "/api/v1/health", 403, "FORBIDDEN_ORIGIN"},
      {"cross-site fetch", mode::open, "", "", "cross-site", "/api/v1/health", 403, "FORBIDDEN_ORIGIN"},
      {"forged LAN host, health", mode::open, "192.168.1.20:%p", "", "", "/api/v1/health", 403,
       "FORBIDDEN_ORIGIN"},
      {"forged LAN host, workspace", mode::open, "192.168.1.20:%p", "", "", "/api/v1/workspace", 403,
       "FORBIDDEN_ORIGIN"},
      {"forged name host", mode::open, "vorn.example", "", "", "/api/v1/health", 403, "FORBIDDEN_ORIGIN"},
      // With a login the host may be any name, but the origin rules still hold.
      {"token mode, LAN host", mode::token, "192.168.1.20:%p", "", "", "/api/v1/health", 200, ""},
      {"token mode, origin null", mode::token, "", "null", "", "/api/v1/health", 403, "FORBIDDEN_ORIGIN"},
      {"token mode, cross-site", mode::token, "", "", "cross-site", "/api/v1/health", 403, "FORBIDDEN_ORIGIN"},
  };
  // One server serves all rows of a mode. A row with a mode that isn't in this list would be
  // skipped without notice.
  for (mode m : {mode::open, mode::token}) {
    Start(m);
    auto fill = [&](std::string s) {
      for (auto [key, value] : {std::pair{"%a", addr_}, {"%p", port(addr_)}})
        for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, 2, value);
      return s;
    };
    for (const row& r : rows) {
      if (r.m != m) continue;
      call c{"GET", r.path, {}, "", fill(r.host)};
      if (!r.origin.empty()) c.headers.push_back({"Origin", fill(r.origin)});
      if (!r.fetchSite.empty()) c.headers.push_back({"Sec-Fetch-Site", r.fetchSite});
      auto resp = Do(c);
      EXPECT_EQ(resp.status, r.status) << r.name << ": " << resp.body;
      EXPECT_EQ(Code(resp), r.code) << r.name;
      // These headers are expected on refusals as well as on successes.
      EXPECT_EQ(resp.headers["x-content-type-options"], "nosniff") << r.name;
      EXPECT_EQ(resp.headers["cache-control"], "no-store") << r.name;
    }
    // Stops this mode's server and joins its thread so that the next round can start another.
    TearDown();
    http_.reset();
    dir_.clear();
  }
}

TEST_F(FrontDoor, HealthAnswersReadyAndOnlyToGet) {
  Start(mode::open);
  auto resp = Do({});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"status\":\"ready\",\"version\":\"1.0.5\"}\n");
  EXPECT_EQ(resp.headers["content-type"], "application/json; charset=utf-8");
  // A known path with the wrong method is answered as not found, not as a method error.
  auto post = Do({"POST", "/api/v1/health"});
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "{\"code\":\"NOT_FOUND\",\"message\":\"找不到此接口。\",\"retryable\":false}\n");
}

TEST_F(FrontDoor, OpenModeLogsEveryoneInAsTheLocalAdministrator) {
  Start(mode::open);
  auto in = Do({"POST", "/api/v1/session", {}, "not even JSON"});  // the body is not read
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, R"({"authenticated":true,"identity":{"username":"","role":"admin"}})" "\n");
  // There is no session to remember in this mode, so no cookie is handed out, yet a logout still
  // clears one that the browser may hold.
  EXPECT_EQ(in.headers.count("set-cookie"), 0u);
  auto out = Do({"DELETE", "/api/v1/session"});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"authenticated\":false}\n");
  EXPECT_THAT(out.headers["set-cookie"], HasSubstr("Max-Age=0"));
  auto ws = Do({"GET", "/api/v1/workspace"});
  EXPECT_EQ(ws.status, 200);
  // The built-in rule sets are listed for every workspace, an empty one too.
  EXPECT_THAT(ws.body, StartsWith(R"({"connections":[],"ruleSets":[{"id":"built-in-OceanBase-KingbaseES",)"));
  // Only the two ends of the body are compared, which keeps the test independent of the full text
  // of the rule sets between them.
  EXPECT_THAT(ws.body, EndsWith(R"(],"history":[],"identity":{"username":"","role":"admin"}})" "\n"));
}

TEST_F(FrontDoor, BodiesAreOneJSONValueOfAtMostTwoMiB) {
  Start(mode::token);
  const std::string good = loginBody("x", sharedToken);
  // A body of exactly `size` bytes: the login with an ignored padding member.
  auto padded = [&](std::size_t size) {
    // The head is 42 bytes: 10 before the token, 23 for the token and 9 after it. For 2 MiB,
    // 2097152 bytes, the padding is 2097152 - 42 - 2 = 2097108 characters, the 2 being the closing
    // quote and brace. A `size` below 44 would wrap around.
    std::string head = R"({"token":")" + std::string(sharedToken) + R"(","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct row {
    const char* name;
    std::string body;
    int status;
  };
  // The limit is inclusive, and one byte more gets the same 400 as malformed JSON. White space may
  // follow the value but nothing else may. The padded rows also show that token mode accepts a
  // login without a user name.
  const std::vector<row> rows = {
      {"one value", good, 200},
      {"white space after the value", good + " \r\n\t ", 200},
      {"a second value", good + " " + good, 400},
      {"a second scalar", good + " 1", 400},
      {"garbage after the value", good + "x", 400},
      {"a member of the wrong type", R"({"token":5})", 400},
      {"empty", "", 400},
      {"exactly 2 MiB", padded(2 << 20), 200},
      {"2 MiB and one byte", padded((2 << 20) + 1), 400},
  };
  for (const row& r : rows) {
    auto resp = Do({"POST", "/api/v1/session", {}, r.body});
    EXPECT_EQ(resp.status, r.status) << r.name << ": " << resp.body;
    if (r.status == 400) {
      EXPECT_EQ(resp.body, "{\"code\":\"INVALID_REQUEST\",\"message\":\"请求格式无效。\",\"retryable\":false}\n")
          << r.name;
    }
  }
}

TEST_F(FrontDoor, TokenModeRefusesWithoutSessionAndWithWrongToken) {
  Start(mode::token);
  struct row {
    const char* name;
    call c;
    std::string message;
  };
  // Requests without a valid session are asked for the token, while failed logins are told that
  // the credentials are wrong; the code is the same for both. The wrong token differs in its last
  // digit only, the prefix is the 12 characters "shared-token", and the blank shows that tokens
  // aren't trimmed.
  const std::vector<row> rows = {
      {"no cookie", {"GET", "/api/v1/workspace"}, "请输入部署时设置的访问口令。"},
      {"unknown session", {"GET", "/api/v1/workspace", {{"Cookie", "vorn_session=0123456789abcdef0123456789abcdef"}}},
       "请输入部署时设置的访问口令。"},
      {"wrong token", {"POST", "/api/v1/session", {}, loginBody("operator", "shared-token-0123456788")},
       "账号或访问口令不正确。"},
      {"token prefix", {"POST", "/api/v1/session", {}, loginBody("", sharedToken.substr(0, 12))},
       "账号或访问口令不正确。"},
      {"token with a blank", {"POST", "/api/v1/session", {}, loginBody("", std::string(sharedToken) + " ")},
       "账号或访问口令不正确。"},
  };
  for (const row& r : rows) {
    auto resp = Do(r.c);
    EXPECT_EQ(resp.status, 401) << r.name;
    EXPECT_EQ(resp.body, "{\"code\":\"LOGIN_REQUIRED\",\"message\":\"" + r.message + "\",\"retryable\":false}\n")
        << r.name;
    EXPECT_EQ(resp.headers.count("set-cookie"), 0u) << r.name;
  }
}

TEST_F(FrontDoor, TokenModeSessionCookieAndIdentity) {
  Start(mode::token);
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool secure;
  };
  // The forwarded protocol is honoured because the test connects from loopback, and its value is
  // matched without regard to case.
  const std::vector<row> rows = {
      {"plain HTTP", {}, false},
      {"forwarded HTTPS from a loopback peer", {{"X-Forwarded-Proto", "HTTPS"}}, true},
      {"forwarded HTTP", {{"X-Forwarded-Proto", "http"}}, false},
  };
  for (const row& r : rows) {
    auto before = std::chrono::system_clock::now();
    auto resp = Do({"POST", "/api/v1/session", r.headers, loginBody("anyone", sharedToken)});
    ASSERT_EQ(resp.status, 200) << r.name;
    // The login was sent as "anyone", so the name is ignored in token mode and every session gets
    // this fixed identity.
    EXPECT_EQ(resp.body, R"({"authenticated":true,"identity":{"username":"operator","role":"admin"}})" "\n");
    std::string set = resp.headers["set-cookie"];
    EXPECT_THAT(set, ::testing::MatchesRegex("vorn_session=[0-9a-f]{32}; Path=/; Expires=[^;]+ GMT; HttpOnly; "
                                             "(Secure; )?SameSite=Strict"))
        << r.name;
    EXPECT_EQ(set.find("; Secure") != std::string::npos, r.secure) << r.name << ": " << set;
    // 8 is the length of "Expires=", so `at` points to the date, which runs up to the next
    // semicolon.
    std::size_t at = set.find("Expires=") + 8;
    auto expires = http::ParseHTTPTime(set.substr(at, set.find(';', at) - at));
    ASSERT_TRUE(expires) << set;
    // The cookie's date has whole seconds, so the lower bound is rounded down too. A login at
    // 10:00:00.7 may yield 22:00:00, which is earlier than 22:00:00.7. The upper bound needs no
    // rounding, since dropping the fraction only makes the date earlier.
    EXPECT_GE(*expires, std::chrono::floor<std::chrono::seconds>(before + 12h));
    EXPECT_LE(*expires, std::chrono::system_clock::now() + 12h);

    std::string cookie = set.substr(0, set.find(';'));
    auto ws = Do({"GET", "/api/v1/workspace", {{"Cookie", cookie}}});
    EXPECT_EQ(ws.status, 200) << r.name;
    EXPECT_THAT(ws.body, HasSubstr(R"("identity":{"username":"operator","role":"admin"})"));
  }
}

TEST_F(FrontDoor, LoggingInAgainReplacesTheSessionAndLogoutEndsIt) {
  Start(mode::token);
  std::string first = Login(loginBody("", sharedToken));
  std::string other = Login(loginBody("", sharedToken));  // another browser: no cookie sent
  // Sending the old cookie with the login is what ends the old session; `other` was opened without
  // one and must survive.
  std::string second = Login(loginBody("", sharedToken), {{"Cookie", first}});
  EXPECT_NE(first, second);
  EXPECT_EQ(Do({"GET", "/api/v1/workspace", {{"Cookie", first}}}).status, 401);
  EXPECT_EQ(Do({"GET", "/api/v1/workspace", {{"Cookie", second}}}).status, 200);
  EXPECT_EQ(Do({"GET", "/api/v1/workspace", {{"Cookie", other}}}).status, 200);

  // The first round ends the session `second`. The next one sends no cookie and still has to
  // succeed, this time with the `Secure` attribute because of the forwarded protocol.
  for (auto headers : {std::vector<std::pair<std::string, std::string>>{{"Cookie", second}},
                       {{"X-Forwarded-Proto", "https"}}}) {
    auto out = Do({"DELETE", "/api/v1/session", headers});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"authenticated\":false}\n");
    std::string expected = "vorn_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; ";
    if (headers.front().first == "X-Forwarded-Proto") expected += "Secure; ";
    EXPECT_EQ(out.headers["set-cookie"], expected + "SameSite=Strict");
  }
  // Checked after the logouts: the cookie is now worthless on the server too, not just cleared in
  // the browser, and the other session goes on.
  EXPECT_EQ(Do({"GET", "/api/v1/workspace", {{"Cookie", second}}}).status, 401);
  EXPECT_EQ(Do({"GET", "/api/v1/workspace", {{"Cookie", other}}}).status, 200);
}

TEST_F(FrontDoor, AccountsModeNeedsTLSOffThisMachine) {
  Start(mode::accounts);
  const std::string login = loginBody("alice", "Alice-token");
  struct row {
    const char* name;
    call c;
    int status;
    std::string code;
  };
  // The peer is loopback throughout, so a foreign `Host` alone brings the refusal. The workspace
  // row has no cookie and still gets 403 rather than 401, which shows that this rule is applied
  // before the session is looked at.
  const std::vector<row> rows = {
      {"login from a LAN host name", {"POST", "/api/v1/session", {}, login, "vorn.example:%p"}, 403, "TLS_REQUIRED"},
      {"workspace from a LAN address", {"GET", "/api/v1/workspace", {}, "", "192.168.1.20:%p"}, 403, "TLS_REQUIRED"},
      {"logout from a LAN host", {"DELETE", "/api/v1/session", {}, "", "vorn.example"}, 403, "TLS_REQUIRED"},
      {"health skips the rule", {"GET", "/api/v1/health", {}, "", "vorn.example"}, 200, ""},
      {"forwarded HTTPS passes", {"POST", "/api/v1/session", {{"X-Forwarded-Proto", "https"}}, login, "vorn.example"},
       200, ""},
      {"loopback host and peer pass", {"POST", "/api/v1/session", {}, login, "localhost:%p"}, 200, ""},
  };
  // Each row is copied because its host is rewritten with the port that was picked at run time.
  for (row r : rows) {
    if (auto at = r.c.host.find("%p"); at != std::string::npos) r.c.host.replace(at, 2, port(addr_));
    auto resp = Do(r.c);
    EXPECT_EQ(resp.status, r.status) << r.name << ": " << resp.body;
    EXPECT_EQ(Code(resp), r.code) << r.name;
    if (r.code == "TLS_REQUIRED") {
      EXPECT_THAT(resp.body, HasSubstr("请使用 HTTPS 地址访问服务器。")) << r.name;
    }
  }
}

TEST_F(FrontDoor, AccountsModeMatchesNamesLooselyAndTokensExactly) {
  Start(mode::accounts);
  struct row {
    const char* name;
    std::string user, token;
    int status;
    std::string identity;
  };
  // Names are compared without case and surrounding white space, and the answer gives the
  // configured spelling. In the second row the C++ text `\\t` reaches the server as the JSON
  // escape `\t`, so a tab is trimmed as well. Tokens must match to the letter and belong to the
  // named account.
  const std::vector<row> rows = {
      {"as written", "Alice", "Alice-token", 200, R"({"username":"Alice","role":"admin"})"},
      {"other case and blanks", "  aLICE\\t ", "Alice-token", 200, R"({"username":"Alice","role":"admin"})"},
      {"operator", "BOB", "bob-token", 200, R"({"username":"bob","role":"operator"})"},
      {"viewer", "carol", "carol-token", 200, R"({"username":"carol","role":"viewer"})"},
      {"token with a trailing blank", "alice", "Alice-token ", 401, ""},
      {"token in other case", "alice", "alice-token", 401, ""},
      {"another account's token", "alice", "bob-token", 401, ""},
      {"unknown name", "dave", "Alice-token", 401, ""},
  };
  for (const row& r : rows) {
    auto resp = Do({"POST", "/api/v1/session", {}, loginBody(r.user, r.token)});
    EXPECT_EQ(resp.status, r.status) << r.name << ": " << resp.body;
    if (r.status == 200) {
      EXPECT_EQ(resp.body, R"({"authenticated":true,"identity":)" + r.identity + "}\n") << r.name;
    } else {
      // An unknown name and a wrong token get the same message, so the answer doesn't tell which
      // accounts exist.
      EXPECT_THAT(resp.body, HasSubstr("账号或访问口令不正确。")) << r.name;
    }
  }
}

TEST_F(FrontDoor, AccountsModeRolesGuardTheUpdateEndpoints) {
  Start(mode::accounts);
  struct row {
    const char* user;
    std::string method, path;
    // False means only that the role lets the request through; the endpoint may still fail for
    // reasons that this test leaves open.
    bool forbidden;
  };
  // The method alone doesn't decide: a viewer may GET the update state but not a download, and an
  // operator may not install.
  const std::vector<row> rows = {
      {"carol", "POST", "/api/v1/updates/offline", true},
      {"carol", "GET", "/api/v1/updates/download/0123456789abcdef0123456789abcdef", true},
      {"carol", "POST", "/api/v1/updates", true},
      {"carol", "GET", "/api/v1/updates?check=1", false},
      {"bob", "POST", "/api/v1/updates/install/0123456789abcdef0123456789abcdef", true},
      {"bob", "GET", "/api/v1/updates", false},
      {"alice", "POST", "/api/v1/updates/offline", false},
  };
  std::map<std::string, std::string> cookies;
  // All three sessions are open at the same time. The token needs the configured "Alice" while the
  // login name is "alice"; the comparison goes through `std::string` because comparing two `const
  // char*` would compare addresses.
  for (const char* user : {"alice", "bob", "carol"})
    cookies[user] = Login(loginBody(user, std::string(user == std::string("alice") ? "Alice" : user) + "-token"));
  for (const row& r : rows) {
    auto resp = Do({r.method, r.path, {{"Cookie", cookies[r.user]}}});
    if (r.forbidden) {
      EXPECT_EQ(resp.status, 403) << r.user << " " << r.method << " " << r.path;
      EXPECT_EQ(resp.body,
                "{\"code\":\"FORBIDDEN_UPDATE\",\"message\":\"软件更新由服务器管理员处理。\",\"retryable\":false}\n");
    } else {
      EXPECT_NE(resp.status, 403) << r.user << " " << r.method << " " << r.path;
    }
  }
  // Every role reads its own workspace under its own identity.
  auto ws = Do({"GET", "/api/v1/workspace", {{"Cookie", cookies["carol"]}}});
  EXPECT_EQ(ws.status, 200);
  EXPECT_THAT(ws.body, StartsWith(R"({"connections":[],"ruleSets":[{"id":"built-in-OceanBase-KingbaseES",)"));
  EXPECT_THAT(ws.body, EndsWith(R"(],"history":[],"identity":{"username":"carol","role":"viewer"}})" "\n"));
}

TEST_F(FrontDoor, PageCarriesTheFlags) {
  const std::string backend = "<script>window.__VORN_BACKEND__=true</script>";
  const std::string account = "<script>window.__VORN_ACCOUNT_LOGIN__=true</script>";
  for (mode m : {mode::open, mode::accounts}) {
    Start(m);
    // Every way of writing the page's path gets the prepared page, never the bare file.
    for (std::string path : {"/", "/index.html?x=1", "/index.html", "//index.html", "/./index.html",
                             "/x/../index.html", "/../index.html", "/%2e/index.html", "/x/..", "//"}) {
      // The page is served for POST as well, unlike the API endpoints, which tell methods apart.
      for (std::string method : {"GET", "POST"}) {
        auto resp = Do({method, path});
        EXPECT_EQ(resp.status, 200) << path;
        EXPECT_EQ(resp.headers["content-type"], "text/html; charset=utf-8");
        EXPECT_EQ(resp.headers["cache-control"], "no-store");
        EXPECT_EQ(resp.headers["x-content-type-options"], "nosniff");
        // The flags must stand directly before the closing head tag, the backend one first. In
        // open mode this check alone wouldn't notice an account flag placed elsewhere, so its
        // absence is checked separately below.
        std::string flags = backend + (m == mode::accounts ? account : "");
        EXPECT_THAT(resp.body, HasSubstr(flags + "</head>")) << path;
        if (m == mode::open) {
          EXPECT_THAT(resp.body, Not(HasSubstr(account)));
        }
      }
    }
    TearDown();
    http_.reset();
    dir_.clear();
  }
}

TEST_F(FrontDoor, OtherPathsAreStaticFiles) {
  Start(mode::token);  // static files need no session
  struct row {
    std::string path;
    int status;
    std::string body;
  };
  // Dot segments are resolved before the lookup. A directory gets no listing, and "/api/v1"
  // without its trailing slash falls outside the API, so its 404 is plain text.
  const std::vector<row> rows = {
      {"/assets/app.js", 200, "console.log(1)\n"},
      {"/assets/../assets/./app.js", 200, "console.log(1)\n"},
      {"/assets/", 404, "404 page not found\n"},
      {"/missing.css", 404, "404 page not found\n"},
      {"/api/v1", 404, "404 page not found\n"},  // not API: no JSON error
      {"/api/v2/health", 404, "404 page not found\n"},
  };
  for (const row& r : rows) {
    auto resp = Do({"GET", r.path});
    EXPECT_EQ(resp.status, r.status) << r.path;
    EXPECT_EQ(resp.body, r.body) << r.path;
    EXPECT_EQ(resp.headers["x-content-type-options"], "nosniff") << r.path;
    // Unlike API answers and the page, static files, and the 404s in their place, carry no caching
    // rule.
    EXPECT_EQ(resp.headers.count("cache-control"), 0u) << r.path;
  }
  EXPECT_EQ(Do({"GET", "/assets/app.js"}).headers["content-type"], "text/javascript; charset=utf-8");
}

TEST_F(FrontDoor, UnknownEndpointsAnswerNotFound) {
  Start(mode::token);
  // The login makes sure that a 404 comes from the unknown endpoint and isn't hidden behind a
  // demand to log in.
  std::string cookie = Login(loginBody("", sharedToken));
  // Endpoint paths are case-sensitive and match in full. "/api/v1/session" is in the list because
  // it exists for POST and DELETE but not for GET.
  for (std::string path : {"/api/v1/", "/api/v1/nothing", "/api/v1/workspace/x", "/api/v1/session",
                           "/api/v1/Workspace"}) {
    auto resp = Do({"GET", path, {{"Cookie", cookie}}});
    EXPECT_EQ(resp.status, 404) << path;
    EXPECT_EQ(Code(resp), "NOT_FOUND") << path;
  }
  EXPECT_EQ(Do({"POST", "/api/v1/workspace", {{"Cookie", cookie}}}).status, 404);
}

}  // namespace
}  // namespace vorn::workbench
