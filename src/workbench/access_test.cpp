/*
 * Tests the accounts file from its text on disk to the login table, the token generator, and the
 * life of a session. The first groups call LoadAccounts, configuredAccounts and
 * GenerateAccessToken directly and compare error messages word for word, so a changed text in
 * access.cpp has to be changed here too. The Sessions fixture instead sends requests through a
 * whole Server in shared-token mode. It hands the server a clock that reads now_, so a test
 * expires sessions by moving that value, also backwards, without waiting.
 */
#include "workbench/access.h"

#ifdef _WIN32
#include "platform/os/windows/win32.h"

#include "platform/error/system_text.h"
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/hash.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/http/recorder.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using ::testing::HasSubstr;

// A fresh temporary folder of the test's own.
class tempDir : public platform::fs::testing::TempDir {
 public:
  tempDir() : TempDir("vorn-access-test") {}
};

std::string digestOf(std::string_view token) { return platform::crypto::SHA256Hex(token); }

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ConfiguredAccounts, BuildsTheLoginTable) {
  auto none = configuredAccounts(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  AccountsConfig c;
  c.Accounts = {{"Alice", "admin", digestOf("a")},
                {"bob.ops-1", "operator", upper(digestOf("b"))},  // either case of hex
                {"carol_v", "viewer", digestOf("c")}};
  // Blanks and case differ from the account's "Alice" on purpose: the legacy owner is trimmed and
  // lowered before it is matched.
  c.LegacyOwner = "  ALICE ";
  auto table = configuredAccounts(c);
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 3u);
  const accountLogin& alice = table->at("alice");
  // The key is lower-case, but the identity keeps the spelling of the file.
  EXPECT_EQ(alice.identity.Username, "Alice");
  EXPECT_EQ(alice.identity.Role, "admin");
  EXPECT_EQ(alice.identity.owner, "operator");  // the legacy owner keeps the shared workspace
  EXPECT_EQ(alice.digest, platform::crypto::SHA256("a"));
  EXPECT_EQ(table->at("bob.ops-1").identity.owner, "account:bob.ops-1");
  // The digest was given in upper-case hex; equality with the raw SHA-256 shows that the table
  // stores decoded bytes.
  EXPECT_EQ(table->at("bob.ops-1").digest, platform::crypto::SHA256("b"));
  EXPECT_EQ(table->at("carol_v").identity.owner, "account:carol_v");
  EXPECT_TRUE(alice.identity.isAdmin() && alice.identity.canPublish());
  EXPECT_TRUE(!table->at("bob.ops-1").identity.isAdmin() && table->at("bob.ops-1").identity.canPublish());
  EXPECT_FALSE(table->at("carol_v").identity.canPublish());
}

// Each row breaks one rule, apart from the last, which breaks a rule in both accounts to show that
// checking stops at the first. Rows that refuse the second account start with a valid
// administrator, so the position in the message has to be 2.
TEST(ConfiguredAccounts, RefusalsNameThePosition) {
  const std::string d1 = digestOf("one"), d2 = digestOf("two");
  struct row {
    const char* name;
    std::vector<Account> accounts;
    std::string legacy;
    std::string error;
  };
  const std::vector<row> rows = {
      {"no accounts", {}, "", "账号配置至少需要一个管理员。"},
      {"only a viewer", {{"v", "viewer", d1}}, "", "账号配置至少需要一个管理员。"},
      {"legacy owner is an operator", {{"a", "admin", d1}, {"op", "operator", d2}}, "op",
       "旧共享工作区只可交给指定管理员。"},
      {"legacy owner unknown", {{"a", "admin", d1}}, "zed", "旧共享工作区指定的管理员不存在。"},
      {"names differing in case", {{"Admin", "admin", d1}, {"admin", "viewer", d2}}, "", "第 2 个账号的用户名重复。"},
      {"65 characters", {{"a", "admin", d1}, {std::string(65, 'x'), "viewer", d2}}, "", "第 2 个账号的用户名无效。"},
      {"leading dot", {{".a", "admin", d1}}, "", "第 1 个账号的用户名无效。"},
      {"leading underscore", {{"_a", "admin", d1}}, "", "第 1 个账号的用户名无效。"},
      {"blank inside", {{"a b", "admin", d1}}, "", "第 1 个账号的用户名无效。"},
      {"trailing newline", {{"a\n", "admin", d1}}, "", "第 1 个账号的用户名无效。"},
      {"empty name", {{"", "admin", d1}}, "", "第 1 个账号的用户名无效。"},
      {"non-ASCII letter", {{"é", "admin", d1}}, "", "第 1 个账号的用户名无效。"},
      {"role in other case", {{"a", "Admin", d1}}, "", "第 1 个账号的角色无效。"},
      {"63 hex digits", {{"a", "admin", d1.substr(1)}}, "", "第 1 个账号缺少有效的口令摘要。"},
      {"65 hex digits", {{"a", "admin", d1 + "0"}}, "", "第 1 个账号缺少有效的口令摘要。"},
      {"not hex", {{"a", "admin", "g" + d1.substr(1)}}, "", "第 1 个账号缺少有效的口令摘要。"},
      {"digest reused in other case", {{"a", "admin", d1}, {"b", "viewer", upper(d1)}}, "",
       "第 2 个账号复用了其他账号的口令。"},
      {"first failure wins", {{"a", "boss", d1}, {".b", "admin", d2}}, "", "第 1 个账号的角色无效。"},
  };
  for (const row& r : rows) {
    AccountsConfig c{r.accounts, r.legacy};
    auto table = configuredAccounts(c);
    ASSERT_FALSE(table) << r.name;
    // Matching the whole message checks both the rule that failed and the position counted from
    // one.
    EXPECT_EQ(table.error().message(), r.error) << r.name;
  }
  // 64 characters are the longest name.
  AccountsConfig longest{{{std::string(64, 'x'), "admin", d1}}, ""};
  // The counterpart of the 65-character row: together they pin the limit on both sides.
  EXPECT_TRUE(configuredAccounts(longest));
}

TEST(LoadAccounts, ReadsOneSmallRegularJSONFile) {
  tempDir dir;
  const std::string valid =
      R"({"accounts":[{"username":"a","role":"admin","tokenSha256":")" + digestOf("t") + R"("}],"legacyOwner":"a"})";
  // Trailing blanks leave the JSON valid, so only the size separates the two 1 MiB rows. The size
  // must not be below that of the valid text, or the unsigned subtraction would wrap.
  auto padTo = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  const std::string invalid = "账号配置 JSON 无效。";
  const std::string notSmall = "账号配置必须是小于 1 MiB 的普通 JSON 文件。";
  struct row {
    const char* name;
    std::string content;
    std::string error;  // empty: loads
  };
  // The size is judged before the content: the row one byte over the limit holds valid JSON and
  // still gets the size message. An empty file passes the size check and fails as JSON.
  const std::vector<row> rows = {
      {"valid", valid, ""},
      {"white space after", valid + "\n\n", ""},
      {"exactly 1 MiB", padTo(1 << 20), ""},
      {"1 MiB and a byte", padTo((1 << 20) + 1), notSmall},
      {"unknown top-level member",
       R"({"accounts":[{"username":"a","role":"admin","tokenSha256":")" + digestOf("t") + R"("}],"extra":1})",
       invalid},
      {"unknown account member",
       R"({"accounts":[{"username":"a","role":"admin","tokenSha256":")" + digestOf("t") + R"(","token":"t"}]})",
       invalid},
      {"a second value", valid + " {}", invalid},
      {"not JSON", "accounts: []", invalid},
      {"empty file", "", invalid},
  };
  for (const row& r : rows) {
    std::string path = dir.path() + "/accounts.json";
    // The stream is a temporary, closed at the end of this statement, so the whole content is in
    // the file before LoadAccounts opens it. Truncation matters because the rows share one path
    // and a shorter text would keep the tail of the longer one before it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << r.content;
    auto config = LoadAccounts(path);
    if (r.error.empty()) {
      ASSERT_TRUE(config) << r.name << ": " << config.error().message();
      ASSERT_EQ(config->Accounts.size(), 1u);
      EXPECT_EQ(config->Accounts[0].TokenSHA256, digestOf("t"));
      EXPECT_EQ(config->LegacyOwner, "a");
    } else {
      ASSERT_FALSE(config) << r.name;
      EXPECT_EQ(config.error().message(), r.error) << r.name;
    }
  }

  // Other kinds of file are refused without reading them; a FIFO must not block the start.
  std::vector<std::string> others{dir.path()};
#ifndef _WIN32
  // Nobody opens the other end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  others.push_back(dir.path() + "/fifo");
#endif
  for (const std::string& path : others) {
    auto config = LoadAccounts(path);
    ASSERT_FALSE(config) << path;
    EXPECT_EQ(config.error().message(), notSmall) << path;
  }
  // A file that cannot be opened must not get either of the two fixed messages; the operator sees
  // the path and the system's reason.
  auto missing = LoadAccounts(dir.path() + "/none.json");
  ASSERT_FALSE(missing);
#ifdef _WIN32
  // The open's error in the system's own words.
  const std::string reason = platform::SystemErrorText(ERROR_FILE_NOT_FOUND);
#else
  const std::string reason = "no such file or directory";
#endif
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none.json: " + reason);
}

TEST(GenerateAccessToken, GivesAFreshTokenAndItsDigest) {
  auto a = GenerateAccessToken();
  auto b = GenerateAccessToken();
  ASSERT_TRUE(a && b);
  // (Not MatchesRegex: GoogleTest's own expressions on Windows know no classes or counts.)
  EXPECT_EQ(a->Token.size(), 64u);
  EXPECT_EQ(a->Token.find_first_not_of("0123456789abcdef"), std::string::npos) << a->Token;
  // Digests the token's 64 characters, the same text a user sends at login.
  EXPECT_EQ(a->TokenSHA256, digestOf(a->Token));
  EXPECT_NE(a->Token, b->Token);
  // The digest is what the accounts file takes.
  AccountsConfig c{{{"a", "admin", a->TokenSHA256}}, ""};
  // Closes the loop: the generated digest goes through the same validation as one written by hand.
  EXPECT_TRUE(configuredAccounts(c));
}

// Sessions over a clock the test moves.
class Sessions : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may use server_ without
  // checking it.
  void SetUp() override {
    Options o;
    o.DataDir = dir_.path() + "/data";
    // No accounts are configured, so the login body needs only this token.
    o.AccessToken = "token-of-the-test";
    o.Assets.add("index.html", "<head></head>");
    auto s = New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // The lambda reads now_ at each call, so a later assignment in a test takes effect at the
    // server's next look at the clock.
    server_->setClock([this] { return now_; });
  }

  // The session cookie of a new login, sent with `cookie` when given.
  std::string Login(const std::string& cookie = {}) {
    auto req = http::NewTestRequest("POST", "/api/v1/session", R"({"token":"token-of-the-test"})");
    if (!cookie.empty()) req.Header.Set("Cookie", cookie);
    http::ResponseRecorder w;
    server_->ServeHTTP(w, req);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(w.Code, 200) << w.Body;
    std::string set = w.SentHeader.Get("Set-Cookie");
    // Cuts the attributes off: "vorn_session=abc; Path=/" becomes "vorn_session=abc", which is the
    // form the Cookie request header takes.
    return set.substr(0, set.find(';'));
  }

  // Serves as the probe for a session: 200 means the cookie was accepted, 401 that it was not.
  int Workspace(const std::string& cookie) {
    auto req = http::NewTestRequest("GET", "/api/v1/workspace");
    req.Header.Set("Cookie", cookie);
    http::ResponseRecorder w;
    server_->ServeHTTP(w, req);
    return w.Code;
  }

  // Members are destroyed in reverse order, so the server goes before dir_, under which its data
  // folder lies. For the same reason start_ must stay above now_, which is initialised from it.
  tempDir dir_;
  std::unique_ptr<Server> server_;
  http::SysTime start_ = std::chrono::system_clock::now();
  http::SysTime now_ = start_;
};

// Checks both sides of the limit: one second before twelve hours the session still counts, at
// exactly twelve hours it is over. The request at that moment also erases it, which the step back
// in time then shows.
TEST_F(Sessions, ExpireAfterTwelveHoursAndAreForgotten) {
  std::string cookie = Login();
  now_ = start_ + std::chrono::hours(12) - std::chrono::seconds(1);
  EXPECT_EQ(Workspace(cookie), 200);
  now_ = start_ + std::chrono::hours(12);
  EXPECT_EQ(Workspace(cookie), 401);
  now_ = start_;  // the expired session was removed, not just hidden
  EXPECT_EQ(Workspace(cookie), 401);
}

// The early session ends at hour 12 and the login at hour 13 sweeps it. Back at hour 1 it would be
// valid again if it were still stored, so the 401 proves the removal. The late one runs until hour
// 25 and answers 200. No request uses the early cookie before that, so the removal can only come
// from the login.
TEST_F(Sessions, LoginSweepsExpiredSessionsOfOthers) {
  std::string early = Login();
  now_ = start_ + std::chrono::hours(13);
  std::string late = Login();
  now_ = start_ + std::chrono::hours(1);
  EXPECT_EQ(Workspace(early), 401);
  EXPECT_EQ(Workspace(late), 200);
}

}  // namespace
}  // namespace vorn::workbench
