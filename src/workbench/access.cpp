/*
 * Turns the accounts configuration into a login table and runs the cookie sessions built on it.
 * LoadAccounts parses the file and configuredAccounts validates it, giving each account its owner
 * key. login checks a token against that table, or against the shared access token when the table
 * is empty, and stores the resulting identity in sessions_ under a new id sent as a cookie.
 * requestIdentity turns the cookie back into the identity, and logout erases the entry. These
 * three share sessions_ under mu_; where no session is needed, callers act as the local
 * administrator.
 */
#include "workbench/access.h"

#include "platform/crypto/hash.h"
#include "platform/http/cookie.h"
#include "platform/text/encoding.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "workbench/accounts_file.h"
#include "workbench/reply.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

// In shared-token mode only the token is looked at; the user name is ignored.
struct loginRequest {
  std::string Username;
  std::string Token;
};

struct loginReply {
  bool Authenticated = false;
  std::optional<workbench::identity> Identity;
};

}  // namespace
}  // namespace vorn::workbench

// A specialisation cannot stand inside vorn::workbench, and it must be seen before its first use,
// so the namespaces close here and reopen below.
template <>
struct vorn::platform::json::Record<vorn::workbench::loginRequest> {
  using T = vorn::workbench::loginRequest;
  static constexpr std::string_view name = "loginRequest";
  static constexpr auto fields = std::make_tuple(Field("username", &T::Username), Field("token", &T::Token));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::loginReply> {
  using T = vorn::workbench::loginReply;
  static constexpr std::string_view name = "loginReply";
  static constexpr auto fields = std::make_tuple(Field("authenticated", &T::Authenticated),
                                                 Field("identity", &T::Identity, OmitEmpty));
};

namespace vorn::workbench {

namespace {

namespace text = platform::text;
namespace http = platform::http;
namespace crypto = platform::crypto;

// First an ASCII letter or digit, then up to 63 letters, digits, "_", "." or "-".
bool validUsername(std::string_view name) {
  // Fixed ASCII ranges instead of std::isalnum, whose answer depends on the locale; the UTF-8
  // bytes of "é" fail here.
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || name.size() > 64 || !alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::optional<crypto::Digest32> decodeDigest(std::string_view hex) {
  crypto::Digest32 out{};
  auto bytes = text::HexDecode(hex);
  // The size test also guards the copy below: 62 hex digits decode to 31 bytes and are refused
  // instead of leaving a zero byte at the end.
  if (!bytes || bytes->size() != out.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string_view bytesOf(const crypto::Digest32& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

platform::Error accountError(const char* format, std::size_t position) {
  return platform::Error(text::Sprintf(format, position));
}

workbench::identity localIdentity() { return {"", "admin", std::string(localOwner)}; }

// Shared by login and logout because a browser replaces or drops a cookie only when name and path
// match those it stored.
http::Cookie baseCookie(const http::Request& r) {
  http::Cookie c;
  c.Name = std::string(sessionCookie);
  c.Path = "/";
  c.HttpOnly = true;
  c.SameSite = http::SameSite::Strict;
  c.Secure = secureRequest(r);
  return c;
}

}  // namespace

platform::Result<AccountsConfig> LoadAccounts(const std::string& path) {
  auto file = detail::readSmallRegularFile(path, maxAccountsFile);
  if (!file) return platform::Fail(file.error());
  if (file->result == detail::smallFile::outcome::notSmallRegular)
    return platform::Fail("账号配置必须是小于 1 MiB 的普通 JSON 文件。");
  platform::json::DecodeOptions options;
  // A misspelt member name thus fails the load instead of being silently ignored.
  options.unknown = platform::json::Unknown::Refuse;
  AccountsConfig config;
  if (file->result != detail::smallFile::outcome::ok || !platform::json::Unmarshal(file->data, config, options))
    return platform::Fail("账号配置 JSON 无效。");
  return config;
}

platform::Result<loginTable> configuredAccounts(const std::optional<AccountsConfig>& config) {
  loginTable table;
  if (!config) return table;
  // Brought to the form of the table's keys, so "  ALICE " finds the account "Alice" under
  // "alice".
  std::string legacy = text::ToLower(text::TrimSpace(config->LegacyOwner));
  std::vector<crypto::Digest32> digests;
  bool admin = false;
  std::size_t n = 0;
  for (const Account& account : config->Accounts) {
    ++n;
    if (!validUsername(account.Username)) return platform::Fail(accountError("第 %d 个账号的用户名无效。", n));
    std::string name = text::ToLower(account.Username);
    if (table.contains(name)) return platform::Fail(accountError("第 %d 个账号的用户名重复。", n));
    // Compared in exact case, as isAdmin and canPublish do later; "Admin" would grant nothing
    // there.
    if (account.Role != "admin" && account.Role != "operator" && account.Role != "viewer")
      return platform::Fail(accountError("第 %d 个账号的角色无效。", n));
    auto digest = decodeDigest(account.TokenSHA256);
    if (!digest) return platform::Fail(accountError("第 %d 个账号缺少有效的口令摘要。", n));
    // Compares decoded bytes, so the same digest written in the other hex case still counts as
    // reused.
    for (const auto& earlier : digests)
      if (earlier == *digest) return platform::Fail(accountError("第 %d 个账号复用了其他账号的口令。", n));
    // Built from the lower-case name, so respelling "Bob" as "bob" keeps the workspace. The prefix
    // keeps an account named "operator" apart from the shared workspace's key.
    std::string owner = std::string(accountOwnerPrefix) + name;
    if (!legacy.empty() && name == legacy) {
      if (account.Role != "admin") return platform::Fail("旧共享工作区只可交给指定管理员。");
      owner = std::string(operatorOwner);
    }
    admin = admin || account.Role == "admin";
    digests.push_back(*digest);
    table.emplace(name, accountLogin{{account.Username, account.Role, owner}, *digest});
  }
  // An empty account list fails here as well, so a table built from a configuration has at least
  // one entry and login can read an empty one as shared-token mode.
  if (!admin) return platform::Fail("账号配置至少需要一个管理员。");
  if (!legacy.empty() && !table.contains(legacy)) return platform::Fail("旧共享工作区指定的管理员不存在。");
  return table;
}

platform::Result<generatedToken> GenerateAccessToken() {
  generatedToken out;
  out.Token = text::HexEncode(crypto::RandomBytes(32));
  // Hashes the hex text, not the 32 raw bytes, because login hashes the token as it was typed.
  out.TokenSHA256 = crypto::SHA256Hex(out.Token);
  return out;
}

bool secureRequest(const http::Request& r) {
  if (r.TLS) return true;
  // Any client can send this header, so it counts only from a loopback peer, such as a proxy on
  // the same machine.
  return loopback(r.RemoteAddr) && text::EqualFold(r.Header.Get("X-Forwarded-Proto"), "https");
}

workbench::identity Server::requestIdentity(const http::Request& r) {
  if (!needsSession()) return localIdentity();
  auto cookie = r.Cookie(sessionCookie);
  if (!cookie) return {};
  auto at = now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(cookie->Value);
  // A session whose expiry equals the current time is already over. The identity is copied out
  // while the lock is held.
  if (it != sessions_.end() && it->second.expires > at) return it->second.identity;
  if (it != sessions_.end()) sessions_.erase(it);
  return {};
}

void Server::login(http::ResponseWriter& w, http::Request& r) {
  if (!needsSession()) return respond(w, 200, loginReply{true, localIdentity()});
  loginRequest body;
  if (!decode(w, r, body)) return;

  std::optional<workbench::identity> who;
  if (!accounts_.empty()) {
    // The name is forgiving about case and blanks; the token is taken exactly as sent.
    std::string name = text::ToLower(text::TrimSpace(body.Username));
    crypto::Digest32 digest = crypto::SHA256(body.Token);
    auto it = accounts_.find(name);
    if (it != accounts_.end() && crypto::ConstantTimeEqual(bytesOf(digest), bytesOf(it->second.digest)))
      who = it->second.identity;
  } else if (crypto::ConstantTimeEqual(body.Token, options_.AccessToken)) {
    who = workbench::identity{"operator", "admin", std::string(operatorOwner)};
  }
  if (!who) return problem(w, 401, "LOGIN_REQUIRED", "账号或访问口令不正确。");

  std::string id = newID();
  auto at = now();
  auto expires = at + sessionLifetime;
  auto previous = r.Cookie(sessionCookie);
  {
    std::lock_guard lock(mu_);
    // Sessions whose cookie never comes back are not reached by requestIdentity's own removal, so
    // each successful login clears them out.
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= at; });
    // Reached only after a successful login: a wrong token leaves the browser's earlier session
    // working.
    if (previous) sessions_.erase(previous->Value);
    sessions_[id] = session{*who, expires};
  }
  http::Cookie c = baseCookie(r);
  c.Value = id;
  c.Expires = expires;
  http::AddSetCookie(w.Header(), c);
  respond(w, 200, loginReply{true, who});
}

void Server::logout(http::ResponseWriter& w, http::Request& r) {
  if (auto cookie = r.Cookie(sessionCookie)) {
    std::lock_guard lock(mu_);
    // Removing the entry ends the session for every copy of the cookie, not just in this browser.
    // An unknown id is no error.
    sessions_.erase(cookie->Value);
  }
  http::Cookie c = baseCookie(r);
  c.MaxAge = -1;
  c.Expires = http::SysTime(std::chrono::seconds(1));
  http::AddSetCookie(w.Header(), c);
  respond(w, 200, loginReply{false, std::nullopt});
}

}  // namespace vorn::workbench
