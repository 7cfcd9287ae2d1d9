/*
 * Turns connection settings into text and back, and keeps the process-wide registry of named TLS
 * configurations. ParseDSN starts from the NewConfig defaults, cuts the text at its separators and
 * hands each unescaped parameter to setParam, which fills a field or stores a session variable.
 * checkSettings then vets the whole, and ValidateConfig runs the same check and adds the lookup of
 * the TLS name. FormatDSN writes the text in the form ParseDSN cuts apart, so the escaping in one
 * and the search order in the other must change together.
 */
#include "database/mysql/config.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <mutex>

#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "platform/text/url.h"

namespace vorn::database::mysql {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace text = platform::text;

namespace {

// Durations in the form "8s", "500ms", "1m30s", "1.5s".
Result<std::chrono::milliseconds> parseDuration(std::string_view s) {
  // Each round reads a number and then its unit and adds the product in milliseconds: "1m30s"
  // gives 1 * 60000 + 30 * 1000 = 90000. Only a plain "0" may lack a unit; "8" fails because its
  // unit is empty.
  if (s.empty()) return Fail("invalid duration \"\"");
  double total = 0;
  size_t i = 0;
  if (s == "0") return std::chrono::milliseconds(0);
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // No digit or dot here means a sign or a leading unit, as in "-5s".
    if (start == i) return Fail(platform::Sprintf("invalid duration %q", s));
    double n = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, n);
    // The number must use up the whole run: in "1.2.3s" parsing stops after "1.2" and the value is
    // refused.
    if (ec != std::errc() || p != s.data() + i) return Fail(platform::Sprintf("invalid duration %q", s));
    size_t u = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view unit = s.substr(u, i - u);
    double ms;
    if (unit == "h") ms = 3600e3;
    else if (unit == "m") ms = 60e3;
    else if (unit == "s") ms = 1e3;
    else if (unit == "ms") ms = 1;
    else if (unit == "us" || unit == "\xC2\xB5s") ms = 1e-3;
    else if (unit == "ns") ms = 1e-6;
    else return Fail(platform::Sprintf("invalid duration %q", s));
    total += n * ms;
  }
  // The limit is tested while the total is still a double, since casting one too large for long
  // long is undefined.
  if (total > 1e12) return Fail(platform::Sprintf("invalid duration %q", s));
  // Rounds up, so a short but nonzero time such as "1us" becomes 1 ms and not 0.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(total)));
}

// Writes a form parseDuration reads back exactly: 120000 ms becomes "120s", 1500 ms stays
// "1500ms".
std::string formatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Result<bool> parseBool(std::string_view key, std::string_view v) {
  if (v == "true" || v == "1" || v == "TRUE" || v == "True") return true;
  if (v == "false" || v == "0" || v == "FALSE" || v == "False") return false;
  return Fail(platform::Sprintf("invalid bool value for %s: %s", key, v));
}

// ASCII letters, digits and underscore only, at least one. Variable names and the collation go
// unquoted into the driver's SET NAMES statement, so a blank, comma or quote in them would change
// that statement.
bool identifier(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A session variable's value is sent as SQL, so it is held to a quoted literal without quotes
// or backslashes inside, or one bare word: nothing else can ride along into the SET statement.
bool safeSQLValue(std::string_view v) {
  // The length test keeps a single quote character from serving as both the opening and the
  // closing quote.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    for (char c : v.substr(1, v.size() - 2)) {
      if (c == '\'' || c == '\\' || c == '\0') return false;
    }
    return true;
  }
  // A bare value must not be empty, or the statement would read "name=" with nothing after it. An
  // empty quoted literal is accepted above.
  if (v.empty()) return false;
  for (unsigned char c : v) {
    // Dot, plus and minus admit numbers such as -1.5. The text 'x'; DROP TABLE t does not end in a
    // quote, so it is judged here and fails at its first character.
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.' || c == '+' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Stores one decoded parameter. Keys are case-sensitive and the known ones are tried first;
// whatever is left is taken as a session variable, so "Timeout=8s" sets a variable of that name
// and not the dial timeout. A repeated key overwrites the earlier value.
Status setParam(Config& cfg, std::string_view key, std::string_view value) {
  // The field is written only on success, and the error names the key, which parseDuration does
  // not know.
  auto dur = [&](milliseconds& out) -> Status {
    auto d = parseDuration(value);
    if (!d) return Fail(platform::Sprintf("invalid duration for %s: %s", key, value));
    out = *d;
    return {};
  };
  auto flag = [&](bool& out) -> Status {
    auto b = parseBool(key, value);
    if (!b) return Fail(b.error());
    out = *b;
    return {};
  };
  if (key == "allowNativePasswords") return flag(cfg.AllowNativePasswords);
  if (key == "allowCleartextPasswords") return flag(cfg.AllowCleartextPasswords);
  if (key == "checkConnLiveness") return flag(cfg.CheckConnLiveness);
  if (key == "clientFoundRows") return flag(cfg.ClientFoundRows);
  if (key == "collation") {
    if (!identifier(value)) return Fail(platform::Sprintf("invalid collation %q", value));
    cfg.Collation = std::string(value);
    return {};
  }
  if (key == "loc") {
    if (value != "UTC") return Fail(platform::Sprintf("unsupported time location %q", value));
    cfg.Loc = std::string(value);
    return {};
  }
  if (key == "maxAllowedPacket") {
    unsigned long n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be digits and at most 1073741824 (1 << 30); a minus sign or a suffix
    // such as "64M" is refused.
    if (ec != std::errc() || p != value.data() + value.size() || n > (1ul << 30)) {
      return Fail(platform::Sprintf("invalid maxAllowedPacket %q", value));
    }
    cfg.MaxAllowedPacket = n;
    return {};
  }
  if (key == "timeout") return dur(cfg.Timeout);
  if (key == "readTimeout") return dur(cfg.ReadTimeout);
  if (key == "writeTimeout") return dur(cfg.WriteTimeout);
  if (key == "tls") {
    // The spellings a MySQL-protocol driver accepts: its boolean words, the two fixed modes in
    // any letter case, or the name of a registered configuration.
    static constexpr std::string_view yes[] = {"1", "true", "TRUE", "True"};
    static constexpr std::string_view no[] = {"0", "false", "FALSE", "False"};
    // The lowered copy serves only the two fixed modes. "tRuE" matches no list and is kept as
    // written, as the name of a configuration.
    std::string lower = platform::text::ASCIILower(value);
    if (std::find(std::begin(yes), std::end(yes), value) != std::end(yes))
      cfg.TLSConfig = "true";
    else if (std::find(std::begin(no), std::end(no), value) != std::end(no))
      cfg.TLSConfig = "false";
    else if (lower == "skip-verify" || lower == "preferred")
      cfg.TLSConfig = lower;
    else
      cfg.TLSConfig = std::string(value);
    return {};
  }
  // parseTime=false is accepted and leaves no trace in the Config.
  if (key == "parseTime") {
    // Times always arrive as the server's text; asking for parsed times cannot be honoured.
    auto b = parseBool(key, value);
    if (!b) return Fail(b.error());
    if (*b) return Fail("parseTime is not supported");
    return {};
  }
  // Name and value are both joined into the SET statement, so both are checked before they are
  // stored.
  if (!identifier(key)) return Fail(platform::Sprintf("invalid session variable name %q", key));
  if (!safeSQLValue(value)) return Fail(platform::Sprintf("invalid value for session variable %s", key));
  cfg.Params[std::string(key)] = std::string(value);
  return {};
}

bool builtinTLSName(std::string_view name) {
  return name == "true" || name == "false" || name == "skip-verify" || name == "preferred";
}

// Guards the registry; connections may look names up while others are registered.
std::mutex tlsMu;
// A function-local static exists from its first use, so registering during another file's static
// initialisation works. std::less<> allows lookup by string_view without building a string.
std::map<std::string, TLSOptions, std::less<>>& tlsRegistry() {
  static std::map<std::string, TLSOptions, std::less<>> m;
  return m;
}

}  // namespace

Status RegisterTLSConfig(const std::string& name, TLSOptions options) {
  // A built-in word is acted on before the registry is asked, so an entry under it could not be
  // reached; the empty name means that no TLS was configured.
  if (name.empty() || builtinTLSName(name)) return Fail(platform::Sprintf("key %q is reserved", name));
  std::lock_guard lock(tlsMu);
  // Registering a name again replaces its options.
  tlsRegistry()[name] = std::move(options);
  return {};
}

// An unknown name is ignored. The driver looks the name up at each connect, so a connector already
// built on it fails to open further connections.
void DeregisterTLSConfig(const std::string& name) {
  std::lock_guard lock(tlsMu);
  tlsRegistry().erase(name);
}

std::optional<TLSOptions> LookupTLSConfig(std::string_view name) {
  std::lock_guard lock(tlsMu);
  auto& m = tlsRegistry();
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the entry is removed.
  return it->second;
}

Config NewConfig() {
  Config c;
  // The inner quotes belong to the value, which is sent as SQL. The driver sends time arguments as
  // UTC text and relies on this session zone.
  c.Params["time_zone"] = "'+00:00'";
  return c;
}

namespace {

// What a Config names, the TLS configuration's registration aside.
Status checkSettings(const Config& cfg) {
  // Fields can also be set directly on a Config, bypassing setParam, so variables and collation
  // are checked again here.
  if (cfg.Net != "tcp" && cfg.Net != "unix") return Fail(platform::Sprintf("unknown network %q", cfg.Net));
  for (const auto& [k, v] : cfg.Params) {
    if (!identifier(k) || !safeSQLValue(v)) return Fail(platform::Sprintf("invalid session variable %s", k));
  }
  if (!identifier(cfg.Collation)) return Fail(platform::Sprintf("invalid collation %q", cfg.Collation));
  return {};
}

}  // namespace

Status ValidateConfig(const Config& cfg) {
  if (auto st = checkSettings(cfg); !st) return st;
  // Built-in modes need no registration; any other name must be registered by now.
  if (!cfg.TLSConfig.empty() && !builtinTLSName(cfg.TLSConfig) && !LookupTLSConfig(cfg.TLSConfig)) {
    return Fail(platform::Sprintf("invalid value / unknown config name: %s", cfg.TLSConfig));
  }
  return {};
}

std::string Config::FormatDSN() const {
  std::string out;
  // User and password are written unescaped. A password may hold '@', ':' or '/', because ParseDSN
  // cuts at the last '/', then at the last '@' before it, then at the first ':'.
  if (!User.empty() || !Passwd.empty()) {
    out += User;
    if (!Passwd.empty()) {
      out += ':';
      out += Passwd;
    }
    out += '@';
  }
  out += Net;
  if (!Addr.empty()) {
    out += '(';
    out += Addr;
    out += ')';
  }
  out += '/';
  // Escaping a slash in the database name keeps the separator above the last slash in the text.
  out += text::PathEscape(DBName);
  // Every setting is written, in alphabetical order, so the text says what the connection does.
  std::map<std::string, std::string> q;
  q["allowCleartextPasswords"] = AllowCleartextPasswords ? "true" : "false";
  q["allowNativePasswords"] = AllowNativePasswords ? "true" : "false";
  q["checkConnLiveness"] = CheckConnLiveness ? "true" : "false";
  q["clientFoundRows"] = ClientFoundRows ? "true" : "false";
  q["collation"] = Collation;
  q["loc"] = Loc;
  q["maxAllowedPacket"] = std::to_string(MaxAllowedPacket);
  q["readTimeout"] = formatDuration(ReadTimeout);
  q["timeout"] = formatDuration(Timeout);
  if (!TLSConfig.empty()) q["tls"] = TLSConfig;
  q["writeTimeout"] = formatDuration(WriteTimeout);
  // emplace keeps an existing entry, so a session variable named like a setting cannot replace
  // that setting's value.
  for (const auto& [k, v] : Params) q.emplace(k, v);
  char sep = '?';
  for (const auto& [k, v] : q) {
    out += sep;
    sep = '&';
    out += k;
    out += '=';
    out += text::QueryEscape(v);
  }
  return out;
}

Result<Config> ParseDSN(std::string_view dsn) {
  Config cfg = NewConfig();
  // The last slash is the separator, since passwords and socket paths hold slashes too:
  // "unix(/run/mysqld/mysqld.sock)/d" splits before "d".
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return Fail("invalid DSN: missing the slash separating the database name");
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);

  size_t at = head.rfind('@');
  std::string_view netPart = head;
  if (at != std::string_view::npos) {
    std::string_view userinfo = head.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      cfg.User = std::string(userinfo);
    } else {
      cfg.User = std::string(userinfo.substr(0, colon));
      cfg.Passwd = std::string(userinfo.substr(colon + 1));
    }
    netPart = head.substr(at + 1);
  }
  if (!netPart.empty()) {
    size_t open = netPart.find('(');
    if (open == std::string_view::npos) {
      cfg.Net = std::string(netPart);
      cfg.Addr.clear();
    } else {
      // The closing parenthesis must be the last character. For "tcp(db:3306)", open is 3 and the
      // size 12, so the address is the 12 - 3 - 2 = 7 characters "db:3306".
      if (netPart.back() != ')') return Fail("invalid DSN: network address not terminated (missing closing brace)");
      cfg.Net = std::string(netPart.substr(0, open));
      cfg.Addr = std::string(netPart.substr(open + 1, netPart.size() - open - 2));
    }
  }
  // An omitted network means tcp, and tcp without an address means the local default port, so "/"
  // alone is a complete DSN. A unix network gets no default path.
  if (cfg.Net.empty()) cfg.Net = "tcp";
  if (cfg.Net == "tcp" && cfg.Addr.empty()) cfg.Addr = "127.0.0.1:3306";

  std::string_view db = tail;
  std::string_view query;
  if (size_t qm = tail.find('?'); qm != std::string_view::npos) {
    db = tail.substr(0, qm);
    query = tail.substr(qm + 1);
  }
  auto dbName = text::PathUnescape(db);
  if (!dbName) return Fail(platform::Sprintf("invalid dbname %q: %s", db, dbName.error().message()));
  cfg.DBName = std::move(*dbName);

  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return Fail(platform::Sprintf("invalid DSN: parameter %q has no value", pair));
    // Decoding comes after the split, so an escaped '&' or '=' stays part of its key or value.
    auto key = text::QueryUnescape(pair.substr(0, eq));
    auto value = text::QueryUnescape(pair.substr(eq + 1));
    if (!key || !value) return Fail(platform::Sprintf("invalid DSN: bad escape in parameter %q", pair.substr(0, eq)));
    if (auto st = setParam(cfg, *key, *value); !st) return Fail(st.error());
  }
  // Catches what setParam never sees, above all an unknown network name.
  if (auto st = checkSettings(cfg); !st) return Fail(st.error());
  return cfg;
}

}  // namespace vorn::database::mysql
