#include "database/connection.h"

#include <array>
#include <map>
#include <optional>

#include "database/mysql/config.h"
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

constexpr std::string_view kPostgresSSLModes[] = {"allow", "prefer", "disable", "require", "verify-ca", "verify-full"};

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool unreserved(unsigned char c) { return alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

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
  const bool kingbase = c.Engine == domain::EngineKingbaseES;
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

// ---- reading a URL far enough to find its query, refusing what a URL parser refuses ----

enum class Part { Path, Userinfo, Host, Zone, Query, Fragment };

// What a host may hold unescaped besides the unreserved characters.
bool hostAllows(unsigned char c) {
  return alnum(c) || std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = text::HexDigit(s[i + 1]), lo = text::HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      unsigned char v = static_cast<unsigned char>(hi << 4 | lo);
      // A host holds only %25 (a zone's percent) or escaped non-ASCII bytes.
      if (part == Part::Host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      if (part == Part::Zone && s.substr(i, 3) != "%25" && v != ' ' && !hostAllows(v)) return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && !hostAllows(c)) return std::nullopt;
    out += (part == Part::Query && c == '+') ? ' ' : static_cast<char>(c);
  }
  return out;
}

bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
    std::string_view inside = host.substr(0, close);
    std::size_t zone = inside.find("%25");
    if (zone != std::string_view::npos) {
      return unescape(inside.substr(0, zone), Part::Host) && unescape(inside.substr(zone), Part::Zone) &&
             unescape(host.substr(close), Part::Host);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return unescape(host, Part::Host).has_value();
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!unreserved(c) && std::string_view("!$&'()*+,;=:%@").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The raw query of a URL, or nothing when the text is not a URL.
std::optional<std::string_view> urlQuery(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    if (!unescape(s.substr(hash + 1), Part::Fragment)) return std::nullopt;
    s = s.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::string_view scheme;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = s.substr(0, i);
      s = s.substr(i + 1);
    }
    break;
  }
  std::string_view query;
  if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (!s.starts_with('/')) {
    if (!scheme.empty()) return query;  // opaque
    std::string_view first = s.substr(0, s.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.starts_with("//") && (!scheme.empty() || !s.starts_with("///"))) {
    std::string_view authority = s.substr(2);
    std::size_t slash = authority.find('/');
    s = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo) || !unescape(userinfo, Part::Userinfo)) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    if (!validHost(authority)) return std::nullopt;
  }
  if (!unescape(s, Part::Path)) return std::nullopt;
  return query;
}

// The first value of `key` in a raw query; pairs that do not decode are skipped.
std::string firstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), Part::Query);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Part::Query);
    if (k && v && *k == key) return *v;
  }
  return {};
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
  auto query = urlQuery(text::TrimSpace(s));
  if (!query) return {};
  return text::ToLower(text::TrimSpace(firstQueryValue(*query, "sslmode")));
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
