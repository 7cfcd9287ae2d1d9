#pragma once
// Login modes, the accounts file, caller identities and the secure-request test.
//
// Three modes, fixed at start: open local mode (no login; only loopback callers reach the API),
// shared-token mode (one access token, everybody acts as one administrator) and accounts mode
// (named accounts with roles, each known only by the SHA-256 digest of its token).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/hash.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/json/record.h"

namespace vorn::workbench {

// Owner keys: the open local mode's, the shared-token mode's (and the legacy owner's), and the
// prefix of every other account's.
inline constexpr std::string_view localOwner = "local";
inline constexpr std::string_view operatorOwner = "operator";
inline constexpr std::string_view accountOwnerPrefix = "account:";

// The caller of an API request. JSON shows user name and role; the owner key, which selects
// the caller's workspace, is never sent. An empty owner means "not logged in".
struct identity {
  std::string Username;
  std::string Role;  // "admin", "operator" or "viewer"
  std::string owner;

  bool isAdmin() const { return Role == "admin"; }
  bool canPublish() const { return Role == "admin" || Role == "operator"; }
};

// One account of the accounts file.
struct Account {
  std::string Username;
  std::string Role;
  std::string TokenSHA256;  // 64 hex digits of either case
};

// The accounts file.
struct AccountsConfig {
  std::vector<Account> Accounts;
  // The administrator who takes over the shared workspace of the earlier shared-token mode.
  std::string LegacyOwner;
};

// A login table entry: the account's identity and its token digest.
struct accountLogin {
  workbench::identity identity;
  platform::crypto::Digest32 digest{};
};

// Lower-case user name → entry.
using loginTable = std::map<std::string, accountLogin, std::less<>>;

inline constexpr std::size_t maxAccountsFile = 1 << 20;  // 1 MiB

// Reads the accounts file: a regular file of at most 1 MiB holding exactly one JSON object with
// no members but the known ones. The open's error is returned unchanged.
platform::Result<AccountsConfig> LoadAccounts(const std::string& path);

// Validates the accounts into the login table; none without a configuration. Errors name the
// position of the offending account, never its token.
platform::Result<loginTable> configuredAccounts(const std::optional<AccountsConfig>& config);

struct generatedToken {
  std::string Token;      // 64 lower-case hex digits from 32 random bytes
  std::string TokenSHA256;  // the SHA-256 of the token text, 64 lower-case hex digits
};
platform::Result<generatedToken> GenerateAccessToken();

// Arrived over TLS, or from a loopback peer with "X-Forwarded-Proto: https" (any case).
bool secureRequest(const platform::http::Request& r);

inline constexpr std::string_view sessionCookie = "vorn_session";

}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::identity> {
  using T = vorn::workbench::identity;
  static constexpr std::string_view name = "identity";
  static constexpr auto fields = std::make_tuple(Field("username", &T::Username), Field("role", &T::Role));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::Account> {
  using T = vorn::workbench::Account;
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::make_tuple(Field("username", &T::Username), Field("role", &T::Role),
                                                 Field("tokenSha256", &T::TokenSHA256));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::AccountsConfig> {
  using T = vorn::workbench::AccountsConfig;
  static constexpr std::string_view name = "AccountsConfig";
  static constexpr auto fields = std::make_tuple(Field("accounts", &T::Accounts),
                                                 Field("legacyOwner", &T::LegacyOwner, OmitEmpty));
};
