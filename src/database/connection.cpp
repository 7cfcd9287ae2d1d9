#include "database/connection.h"

#include <array>
#include <atomic>
#include <map>
#include <optional>

#include "database/mysql/config.h"
#include "database/testing.h"
#include "platform/net/ip.h"
#include "platform/text/encoding.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "platform/text/url.h"

namespace vorn::database {

using platform::Error;
using platform::Fail;
using platform::Result;
namespace text = platform::text;

namespace {

std::atomic<bool> kingbaseOnOpenGaussClient{false};

}  // namespace

void testing::SetKingbaseESOnOpenGaussClient(bool on) { kingbaseOnOpenGaussClient.store(on); }
bool testing::KingbaseESOnOpenGaussClient() { return kingbaseOnOpenGaussClient.load(); }

namespace {

constexpr std::string_view kPostgresSSLModes[] = {"allow", "prefer", "disable", "require", "verify-ca", "verify-full"};


// Userinfo and a host keep these unescaped beyond the unreserved characters.
std::string escapeUserinfo(std::string_view s) { return text::PercentEncode(s, "$&+,;="); }
std::string escapeHost(std::string_view s) { return text::PercentEncode(s, "!$&'()*+,;=:[]<>\""); }

// The 17 characters a host never holds: they would end or split a settings text.
constexpr std::string_view kHostForbidden{" \t\r\n\0/\\?#@[](),;=", 17};

struct Checked {
  std::string address;  // host:port, an IPv6 host in brackets
};

// The checks every engine shares, in their order.
Result<Checked> checkCommon(const domain::Connection& c, std::string_view database) {
  std::string_view host = text::TrimSpace(c.Host);
  if (host.starts_with('[') || host.ends_with(']')) {
    if (!host.starts_with('[') || !host.ends_with(']') || host.size() < 2 ||
        host.find(':') == std::string_view::npos) {
      return Fail("IPv6 地址的方括号必须配对。");
    }
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.find_first_of(kHostForbidden) != std::string_view::npos) {
    return Fail("请填写有效的数据库主机地址。");
  }
  const bool colon = host.find(':') != std::string_view::npos;
  if (colon && !platform::net::ParseIP(host.substr(0, host.find('%')))) {
    return Fail("请填写有效的数据库主机地址。");
  }
  if (c.Port < 1 || c.Port > 65535) return Fail("端口必须是 1 至 65535 的整数。");
  if (text::TrimSpace(c.Username).empty() || c.Username.find('\0') != std::string::npos ||
      database.find('\0') != std::string_view::npos) {
    return Fail("请检查用户名和数据库名称。");
  }
  std::string address = colon ? "[" + std::string(host) + "]" : std::string(host);
  address += ":" + std::to_string(c.Port);
  return Checked{std::move(address)};
}

Result<DSN> oceanBaseDSN(const domain::Connection& c, std::string_view password, std::string_view database,
                         const Checked& checked) {
  if (text::ToLower(c.Mode).find("oracle") != std::string::npos) {
    return Fail("当前 OceanBase 适配器支持 MySQL 兼容模式。");
  }
  mysql::Config cfg = mysql::NewConfig();
  cfg.Net = "tcp";
  cfg.Addr = checked.address;
  cfg.User = c.Username;
  cfg.Passwd = std::string(password);
  cfg.DBName = std::string(database);
  cfg.Collation = "utf8mb4_general_ci";
  cfg.Loc = "UTC";
  cfg.MaxAllowedPacket = 64ul << 20;
  cfg.AllowNativePasswords = true;
  cfg.CheckConnLiveness = true;
  cfg.Params["time_zone"] = "'+00:00'";
  cfg.Timeout = std::chrono::seconds(8);
  cfg.ReadTimeout = std::chrono::seconds(120);
  cfg.WriteTimeout = std::chrono::seconds(120);
  if (!text::TrimSpace(c.ConnectionString).empty()) {
    // The driver's errors may quote the text; the stored string is the user's, and the fixed
    // message is all that leaves here.
    auto parsed = mysql::ParseDSN(c.ConnectionString);
    if (!parsed) return Fail("无法解析 OceanBase MySQL 连接字符串。");
    cfg.TLSConfig = parsed->TLSConfig;
  }
  if (auto st = mysql::ValidateConfig(cfg); !st) return Fail("无法使用当前 OceanBase TLS 或连接配置。");
  return DSN{.Driver = "mysql", .Settings = {}, .MySQL = std::move(cfg)};
}

Result<DSN> postgresFamilyDSN(const domain::Connection& c, std::string_view password, std::string_view database,
                              const Checked& checked, std::optional<std::string_view> sslOverride) {
  if (database.empty()) return Fail("请选择要连接的数据库。");
  const bool kingbase = c.Engine == domain::EngineKingbaseES && !kingbaseOnOpenGaussClient.load();
  std::map<std::string, std::string> query = {
      {"connect_timeout", "8"}, {"timezone", "UTC"}, {"extra_float_digits", "3"}};
  std::string mode = configuredTLSMode(c.ConnectionString);
  if (mode.empty()) mode = "prefer";
  bool known = false;
  for (std::string_view m : kPostgresSSLModes) known = known || m == mode;
  if (!known) return Fail("连接字符串中的 sslmode 无效。");
  if (kingbase) {
    query["binary_parameters"] = "yes";
    if (mode == "allow") return Fail("KingbaseES 连接请使用明确的 SSL 模式。");
    if (mode == "prefer") mode = "require";
  }
  query["sslmode"] = sslOverride ? std::string(*sslOverride) : mode;

  std::string url = "postgresql://";
  url += escapeUserinfo(c.Username);
  url += ':';
  url += escapeUserinfo(password);
  url += '@';
  url += escapeHost(checked.address);
  url += '/';
  url += text::PathEscape(database);
  char sep = '?';
  for (const auto& [k, v] : query) {  // std::map: keys in alphabetical order
    url += sep;
    sep = '&';
    url += k;
    url += '=';
    url += text::QueryEscape(v);
  }
  return DSN{.Driver = kingbase ? "postgres" : "opengauss", .Settings = std::move(url), .MySQL = {}};
}

Result<DSN> buildDSN(const domain::Connection& c, std::string_view password, std::string_view database,
                     std::optional<std::string_view> sslOverride) {
  auto checked = checkCommon(c, database);
  if (!checked) return Fail(checked.error());
  if (c.Engine == domain::EngineOceanBase) return oceanBaseDSN(c, password, database, *checked);
  if (c.Engine != domain::EngineOpenGauss && c.Engine != domain::EngineKingbaseES) {
    return Fail(text::Sprintf("不支持的数据库引擎 %q。", c.Engine));
  }
  return postgresFamilyDSN(c, password, database, *checked, sslOverride);
}

}  // namespace

Result<DSN> connectionDSN(const domain::Connection& connection, std::string_view password,
                          std::string_view database) {
  return buildDSN(connection, password, database, std::nullopt);
}

Result<DSN> connectionDSNWithSSLMode(const domain::Connection& connection, std::string_view password,
                                     std::string_view database, std::string_view sslMode) {
  if (connection.Engine != domain::EngineKingbaseES && connection.Engine != domain::EngineOpenGauss) {
    return Fail(text::Sprintf("不支持的数据库引擎 %q。", connection.Engine));
  }
  return buildDSN(connection, password, database, sslMode);
}

std::string configuredTLSMode(std::string_view s) {
  if (s.find("://") == std::string_view::npos) {
    std::string mode;
    for (std::string_view field : text::Fields(s)) {
      std::size_t eq = field.find('=');
      if (eq == std::string_view::npos || !text::EqualFold(field.substr(0, eq), "sslmode")) continue;
      std::string_view value = field.substr(eq + 1);
      while (value.starts_with('\'')) value.remove_prefix(1);
      while (value.ends_with('\'')) value.remove_suffix(1);
      mode = text::ToLower(value);
    }
    return mode;
  }
  auto url = text::ParseURL(text::TrimSpace(s));
  if (!url) return {};
  return text::ToLower(text::TrimSpace(text::QueryFirst(url->RawQuery, "sslmode").value_or("")));
}

std::string quoteDSNField(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

Result<std::string> SafeConnectionString(const domain::Connection& connection) {
  if (text::TrimSpace(connection.ConnectionString).empty()) return std::string();
  std::string database = connection.Databases.empty() ? std::string() : connection.Databases.front();
  auto dsn = connectionDSN(connection, "", database);
  if (!dsn) return Fail(dsn.error());
  if (connection.Engine == domain::EngineOceanBase) {
    if (!dsn->MySQL) return Fail("无法保存 OceanBase 连接字符串。");
    const mysql::Config& cfg = *dsn->MySQL;
    std::string out = cfg.User + "@tcp(" + cfg.Addr + ")/" + text::PathEscape(cfg.DBName);
    if (!cfg.TLSConfig.empty()) out += "?tls=" + text::QueryEscape(cfg.TLSConfig);
    return out;
  }
  std::string mode = configuredTLSMode(connection.ConnectionString);
  if (mode.empty()) mode = "prefer";
  return "host=" + quoteDSNField(connection.Host) + " port=" + std::to_string(connection.Port) +
         " user=" + quoteDSNField(connection.Username) + " dbname=" + quoteDSNField(database) + " sslmode=" + mode;
}

}  // namespace vorn::database
