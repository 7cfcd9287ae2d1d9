// Reading the connection settings: defaults, environment, service file, connection string and
// password file, merged into one Config.
#include "drovik/config.h"

#include <charconv>
#include <limits>

#include "drovik/connect.h"
#include "drovik/pgpassfile/pgpass.h"
#include "drovik/pgservicefile/pgservice.h"
#include "platform/net/ip.h"
#include "platform/process/user.h"
#include "platform/text/format.h"
#include "platform/text/quote.h"
#include "platform/text/unicode.h"
#include "platform/text/url.h"

namespace drovik {

using PError = vorn::platform::Error;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Sprintf;
namespace net = vorn::platform::net;
namespace text = vorn::platform::text;
namespace process = vorn::platform::process;

namespace {

// The keys the client reads itself; every other key is sent to the server.
constexpr std::string_view kConsumed[] = {
    "host",        "port",         "database",
    "user",        "password",     "passfile",
    "connect_timeout", "sslmode",  "sslkey",
    "sslcert",     "sslrootcert",  "sslinline",
    "sslpassword", "target_session_attrs", "min_read_buffer_size",
    "service",     "krbsrvname",   "krbspn",
    "servicefile", "disable_prepared_binary_result", "loggerLevel",
    "cp_buffer_size", "allow_encoding_changes",
};

// ParseConfig uses this to choose what goes into RuntimeParams. A new client-side setting must be
// added to the list above, or it is sent to the server as a parameter.
bool consumed(std::string_view key) {
  for (auto k : kConsumed)
    if (k == key) return true;
  return false;
}

constexpr std::string_view kURLPrefixes[] = {"postgres://", "postgresql://", "opengauss://", "mogdb://"};

// The match is case-sensitive and needs the prefix at the very start; any other text is read as
// key=value pairs.
bool isURL(std::string_view s) {
  for (auto p : kURLPrefixes)
    if (s.starts_with(p)) return true;
  return false;
}

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Empty parts are skipped and no separator is doubled: "/home/a/", "" and "b" give "/home/a/b". A
// forward slash counts as a separator on Windows too. If the first part is empty, the result is a
// relative path.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/' && out.back() != kSeparator) out += kSeparator;
    out += p;
  }
  return out;
}

// strconv's reading of a decimal number of `bits` bits, with its error texts.
template <class T>
Result<T> parseNumber(std::string_view s, const char* fn) {
  // A failed conversion never yields a partial number: the whole text must be consumed for v to be
  // returned.
  T v{};
  const char* end = s.data() + s.size();
  const char* p = s.data();
  // strconv accepts a leading "+" for signed numbers; from_chars does not.
  if constexpr (std::is_signed_v<T>)
    if (!s.empty() && s[0] == '+') ++p;
  auto [q, ec] = std::from_chars(p, end, v);
  // Syntax is tested before range, so a text that is both too large and malformed reports the
  // syntax error. Once a leading plus was skipped, the rest must be non-empty and must not start
  // with a minus; otherwise "+-5" would be read as -5. For a 16-bit unsigned number, "12a" is a
  // syntax error and "70000" is out of range.
  if (s.empty() || ec == std::errc::invalid_argument || q != end || (p != s.data() && (p == end || *p == '-')))
    return Fail(Sprintf("strconv.%s: parsing %q: invalid syntax", fn, s));
  if (ec == std::errc::result_out_of_range) return Fail(Sprintf("strconv.%s: parsing %q: value out of range", fn, s));
  return v;
}

const char kSpaces[] = " \t\n\r\v\f";
bool isSpace(char c) { return std::string_view(kSpaces).find(c) != std::string_view::npos && c != '\0'; }

// Takes the raw value without its surrounding quotes. It turns it\'s into it's and a\\b into a\b,
// while a backslash before any other character is kept.
std::string dsnValue(std::string_view raw) {
  std::string v;
  // "\\" becomes "\" first, then "\'" becomes "'"; any other backslash stays.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') {
      v += '\\';
      ++i;
    } else {
      v += raw[i];
    }
  }
  // This pass reads the first pass's output, so a backslash produced there can still pair with a
  // quote that follows it.
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

// One key=value pair of the text: where its key and value lie. `strict` false reads on where
// the strict reading fails (an unterminated quote or a last backslash runs to the end), for
// masking a text that does not parse.
struct dsnPair {
  // The views point into the scanned text, so that text must outlive the pairs.
  std::string_view key;
  // Offsets into the scanned text, with the end exclusive, so that redactDSN can cut out the value
  // together with its quotes.
  std::size_t valueBegin = 0, valueEnd = 0;  // the value's raw text, quotes included
  std::string_view raw;                      // the value without quotes, escapes not applied
};

// Each round takes the text up to the next equals sign as the key, trims it, and then reads a
// quoted or bare value. For host=a password='x y' the second pair starts at offset 7, its value
// spans 16 to 21 with the quotes, and raw is x y. With strict false there is no failing path, and
// redactDSN relies on that when it uses the result unchecked.
Result<std::vector<dsnPair>> scanDSN(std::string_view s, bool strict) {
  std::vector<dsnPair> out;
  const std::string_view all = s;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t eq = all.find('=', pos);
    if (eq == std::string_view::npos) {
      if (strict) return Fail("invalid dsn");
      break;
    }
    dsnPair p;
    std::string_view key = all.substr(pos, eq - pos);
    while (!key.empty() && isSpace(key.front())) key.remove_prefix(1);
    while (!key.empty() && isSpace(key.back())) key.remove_suffix(1);
    p.key = key;
    std::size_t v = eq + 1;
    while (v < all.size() && isSpace(all[v])) ++v;
    p.valueBegin = v;
    // Nothing follows the equals sign, so the value is empty. Because spaces after the sign are
    // skipped, an empty value before another pair needs quotes: user= host=a gives user the value
    // host=a.
    if (v == all.size()) {
      p.valueEnd = v;
      pos = v;
    } else if (all[v] != '\'') {
      std::size_t end = v;
      for (; end < all.size(); ++end) {
        if (isSpace(all[end])) break;
        // Steps over the character after a backslash, so an escaped space does not end the value.
        // The backslash itself stays in raw for dsnValue to handle.
        if (all[end] == '\\') {
          ++end;
          if (end == all.size()) {
            if (strict) return Fail("invalid backslash");
            break;
          }
        }
      }
      end = std::min(end, all.size());
      p.valueEnd = end;
      p.raw = all.substr(v, end - v);
      // Also skips the space that ended the value; at the end of the text there is none to skip.
      pos = end == all.size() ? end : end + 1;
    } else {
      std::size_t end = v + 1;
      for (; end < all.size(); ++end) {
        if (all[end] == '\'') break;
        // An escaped quote does not close the value. If the backslash is the last character, end
        // moves past the size, which is why the check below uses >= and not ==.
        if (all[end] == '\\') ++end;
      }
      if (end >= all.size()) {
        if (strict) return Fail("unterminated quoted string in connection info string");
        p.valueEnd = all.size();
        p.raw = all.substr(v + 1);
        pos = all.size();
      } else {
        p.valueEnd = end + 1;
        p.raw = all.substr(v + 1, end - v - 1);
        pos = end + 1;
      }
    }
    if (strict && p.key.empty()) return Fail("invalid dsn");
    out.push_back(p);
  }
  return out;
}

// Escapes are applied here and not in the scan. The name dbname is stored as database so that all
// sources merge under one key, and a repeated key keeps its last value.
Result<Settings> parseDSNSettings(std::string_view s) {
  auto pairs = scanDSN(s, true);
  if (!pairs) return Fail(pairs.error());
  Settings settings;
  for (const auto& p : *pairs) {
    std::string key = p.key == "dbname" ? "database" : std::string(p.key);
    settings[key] = dsnValue(p.raw);
  }
  return settings;
}

// A part of the authority that is an IP address once its brackets are trimmed, or that holds
// no colon, is a host without a port.
bool hostOnly(std::string_view part) {
  // The brackets are trimmed only to test for an address. [::1] becomes ::1 and is a host, whereas
  // [::1]:5432 leaves ::1]:5432, which is no address and holds a colon, so it goes on to be split.
  // A bare ::1 is a host even though it is full of colons.
  std::string_view t = part;
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  return net::ParseIP(t).has_value() || part.find(':') == std::string_view::npos;
}

// Collects only what the URL states, so that a part it leaves out keeps its value from the service
// file, the environment or the defaults when ParseConfig merges them.
Result<Settings> parseURLSettings(std::string_view s) {
  auto u = text::ParseURL(s);
  if (!u) return Fail(u.error());
  Settings settings;
  if (u->User) {
    settings["user"] = u->User->Username;
    // With no password in the URL the key stays absent; storing an empty text would override a
    // password from another source.
    if (u->User->Password) settings["password"] = *u->User->Password;
  }
  std::vector<std::string> hosts, ports;
  std::string_view authority = u->Host;
  while (true) {
    std::size_t comma = authority.find(',');
    std::string_view part = authority.substr(0, comma);
    // Empty parts, as in "a,,b" or an empty authority, add no host.
    if (!part.empty()) {
      if (hostOnly(part)) {
        std::string_view t = part;
        while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
        hosts.emplace_back(t);
      } else {
        auto hp = net::SplitHostPort(part);
        if (!hp)
          return Fail(PError::Wrap(Sprintf("failed to split host:port in '%s', err: %s", part, hp.error().message()),
                                  hp.error()));
        hosts.push_back(hp->first);
        ports.push_back(hp->second);
      }
    }
    if (comma == std::string_view::npos) break;
    authority.remove_prefix(comma + 1);
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ",") + x;
    return out;
  };
  if (!hosts.empty()) settings["host"] = join(hosts);
  if (!ports.empty()) settings["port"] = join(ports);
  std::string_view db = u->Path;
  while (db.starts_with('/')) db.remove_prefix(1);
  // A path of slashes alone names no database, so the key stays unset.
  if (!db.empty()) settings["database"] = std::string(db);
  // The first value of each query key, applied over what the authority gave.
  Settings query;
  // try_emplace keeps the first value of a repeated key. Collecting into a separate map first lets
  // that value still replace one taken from the authority.
  for (auto& [k, v] : text::QueryPairs(u->RawQuery)) query.try_emplace(k, v);
  for (auto& [k, v] : query) settings[k] = std::move(v);
  return settings;
}

// Keeps empty parts and returns at least one element, even for an empty text. ParseConfig depends
// on this when it falls back to ports[0].
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// A missing key and an empty value look the same here; callers that must tell them apart use find.
std::string get(const Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// Masking.

constexpr std::string_view kMask = "xxxxx";

// Matches by ending and ignores case, so both password and sslpassword are masked.
bool secretKey(std::string_view key) { return text::ASCIILower(key).ends_with("password"); }

// Rewrites only the values of secret keys and copies the rest unchanged: a=1&sslpassword=q&b
// becomes a=1&sslpassword=xxxxx&b.
std::string maskQuery(std::string_view raw) {
  std::string out;
  while (true) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    // The key is unescaped for the test, so a percent-encoded spelling of password is recognised.
    // If it cannot be unescaped, the raw spelling is tested instead.
    auto key = text::QueryUnescape(rawKey);
    if (eq != std::string_view::npos && secretKey(key ? *key : std::string(rawKey))) {
      out += std::string(rawKey) + "=" + std::string(kMask);
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    raw.remove_prefix(amp + 1);
  }
}

// Masks what may be a password in URL-like text: the user information after its first ":" up
// to the last "@", and the values of password query keys.
std::string maskURLText(std::string_view s) {
  // Works on plain text because it also serves URLs that do not parse. Without a scheme separator
  // the search starts at the beginning.
  std::string out(s);
  std::size_t start = out.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // Taking the last at sign covers a password that contains one: u:p@q@h becomes u:xxxxx@h.
  std::size_t at = out.rfind('@');
  if (at != std::string::npos && at > start) {
    std::size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, kMask);
  }
  // Searched after the replacement above, which may have changed the length and moved the query. A
  // fragment is cut off first and put back unmasked.
  std::size_t q = out.find('?', start);
  if (q != std::string::npos) {
    std::size_t hash = out.find('#', q);
    std::string tail = hash == std::string::npos ? std::string() : out.substr(hash);
    out = out.substr(0, q + 1) + maskQuery(std::string_view(out).substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1)) + tail;
  }
  return out;
}

// ":" followed by the shortest run of characters other than ":" and "@" that ends at "@":
// the password of a URL-like text in a form the readers above do not take.
std::string maskColonAt(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ':') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != ':' && s[j] != '@') ++j;
      if (j < s.size() && s[j] == '@' && j > i + 1) {
        out += ":xxxxxx@";
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Copies the text between secret values and puts the mask in place of each one, quotes included:
// password='x y' host=h becomes password=xxxxx host=h. The final pass catches URL-like text whose
// scheme is not among the known prefixes.
std::string redactDSN(std::string_view s) {
  auto pairs = scanDSN(s, false);
  std::string out;
  std::size_t pos = 0;
  for (const auto& p : *pairs) {
    if (!secretKey(p.key)) continue;
    out += s.substr(pos, p.valueBegin - pos);
    out += kMask;
    pos = p.valueEnd;
  }
  out += s.substr(pos);
  return maskColonAt(out);
}

}  // namespace

// The configuration errors built in ParseURLToMap and ParseConfig quote the connection string
// through this function, so a new error path must do the same. A URL that parses is masked by its
// fields, one that does not by its text.
std::string redactPW(std::string_view s) {
  if (!isURL(s)) return redactDSN(s);
  auto u = text::ParseURL(s);
  if (!u) return maskURLText(s);
  if (u->User && u->User->Password) u->User->Password = std::string(kMask);
  u->RawQuery = maskQuery(u->RawQuery);
  std::string out = u->String();
  // An "@" the reader did not take as the end of the user information (a password holding "/"
  // can push it into the path) may still follow a password.
  std::string_view beforeQuery = std::string_view(out).substr(0, out.find('?'));
  if (!u->User && beforeQuery.find('@') != std::string_view::npos) out = maskURLText(out);
  return out;
}

// Drops a Windows domain: DOMAIN\name becomes name. A name without a backslash is returned whole.
std::string accountName(std::string_view username) {
  std::size_t slash = username.rfind('\\');
  return std::string(slash == std::string_view::npos ? username : username.substr(slash + 1));
}

// The lowest layer of the merge; every other source overrides these values.
Settings defaultSettings() {
  Settings s = {{"host", "localhost"},
                {"port", "5432"},
                {"target_session_attrs", "any"},
                {"min_read_buffer_size", "8192"},
                {"cp_buffer_size", "65536"}};
  auto user = process::CurrentUser();
  // Without a known user the fixed defaults still apply, but user, passfile and servicefile stay
  // unset.
  if (!user) return s;
  s["user"] = accountName(user->Username);
  // Without APPDATA there is no default password file: joining an empty folder would read one
  // from the working directory.
  if (auto appData = process::LookupEnv("APPDATA"); appData && !appData->empty())
    s["passfile"] = joinPath({*appData, "postgresql", "pgpass.conf"});
  s["servicefile"] = joinPath({user->HomeDir, ".pg_service.conf"});
  return s;
}

Settings parseEnvSettings() {
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"PGHOST", "host"},
      {"PGPORT", "port"},
      {"PGDATABASE", "database"},
      {"PGUSER", "user"},
      {"PGPASSWORD", "password"},
      {"PGPASSFILE", "passfile"},
      {"PGAPPNAME", "application_name"},
      {"PGCONNECT_TIMEOUT", "connect_timeout"},
      {"PGSSLMODE", "sslmode"},
      {"PGSSLKEY", "sslkey"},
      {"PGSSLCERT", "sslcert"},
      {"PGSSLROOTCERT", "sslrootcert"},
      {"PGTARGETSESSIONATTRS", "target_session_attrs"},
      {"PGSERVICE", "service"},
      {"PGSERVICEFILE", "servicefile"},
      {"PGLOGGERLEVEL", "loggerLevel"},
  };
  Settings s;
  // An empty variable counts as unset, so it cannot blank out a default.
  for (const auto& [env, key] : names)
    if (auto v = process::LookupEnv(env); v && !v->empty()) s[std::string(key)] = *v;
  return s;
}

// Either failure is returned as a new error text; the reader's own error is not passed on.
Result<Settings> parseServiceSettings(const std::string& servicefile, const std::string& service) {
  auto file = pgservicefile::ReadServiceFile(servicefile);
  if (!file) return Fail(Sprintf("failed to read service file: %s", servicefile));
  auto svc = file->GetService(service);
  if (!svc) return Fail(Sprintf("unable to find service: %s", service));
  Settings s;
  for (const auto& [k, v] : svc->Settings) s[k == "dbname" ? "database" : k] = v;
  return s;
}

// Later sources win key by key. A key that is present with an empty value still overrides an
// earlier one.
Settings mergeSettings(std::initializer_list<const Settings*> sources) {
  Settings out;
  for (const Settings* s : sources)
    for (const auto& [k, v] : *s) out[k] = v;
  return out;
}

Result<Settings> ParseURLToMap(std::string_view connString) {
  // An empty connection string is valid and leaves everything to the other sources.
  if (connString.empty()) return Settings{};
  if (isURL(connString)) {
    auto s = parseURLSettings(connString);
    if (!s) return Fail(parseConfigError(redactPW(connString), "failed to parse as URL", s.error()));
    return s;
  }
  auto s = parseDSNSettings(connString);
  if (!s) return Fail(parseConfigError(redactPW(connString), "failed to parse as DSN", s.error()));
  return s;
}

// Accepts 1 to 65535. A value such as 65536 fails in parseNumber already, so only zero needs its
// own check.
Result<std::uint16_t> parsePort(std::string_view s) {
  auto v = parseNumber<std::uint16_t>(s, "ParseUint");
  if (!v) return Fail(v.error());
  if (*v == 0) return Fail("outside range");
  return *v;
}

// Settings are merged first, then turned into typed fields, then into a list of endpoints, one for
// each combination of host and TLS variant. The first endpoint fills the main fields and the
// others become fallbacks. An invalid setting ends the whole call with an error, so no half-filled
// Config is returned.
Result<std::shared_ptr<Config>> ParseConfig(std::string_view connString) {
  auto failWith = [&](std::string_view msg, const std::optional<PError>& cause) {
    return Fail(parseConfigError(redactPW(connString), msg, cause));
  };
  const Settings defaults = defaultSettings();
  const Settings env = parseEnvSettings();
  auto own = ParseURLToMap(connString);
  if (!own) return Fail(own.error());
  // This first merge is needed to learn the service name and file, which may come from any of the
  // three sources.
  Settings settings = mergeSettings({&defaults, &env, &*own});
  if (auto it = settings.find("service"); it != settings.end()) {
    auto svc = parseServiceSettings(get(settings, "servicefile"), it->second);
    if (!svc) return failWith("failed to read service", svc.error());
    // Merged again from the start so that the service ranks above the environment but below the
    // connection string.
    settings = mergeSettings({&defaults, &env, &*svc, &*own});
  }

  auto cfg = std::make_shared<Config>();
  {
    auto n = parseNumber<std::int32_t>(get(settings, "min_read_buffer_size"), "ParseInt");
    // A buffer below 5 bytes cannot hold a message header.
    if (n && *n != 0 && *n < 5) n = Fail("outside range");
    if (!n) return failWith("cannot parse min_read_buffer_size", n.error());
    // Zero selects the default size of 8192 bytes.
    cfg->MinReadBufferSize = *n == 0 ? 8192 : static_cast<std::size_t>(*n);
  }
  {
    auto n = parseNumber<std::int32_t>(get(settings, "cp_buffer_size"), "ParseInt");
    if (n && *n < 0) n = Fail("outside range");
    if (!n) return failWith("cannot parse cp_buffer_size", n.error());
    cfg->cpBufferSize = *n == 0 ? 65535 : *n;
  }
  cfg->createdByParseConfig = true;
  cfg->Database = get(settings, "database");
  cfg->User = get(settings, "user");
  cfg->Password = get(settings, "password");

  std::chrono::nanoseconds timeout{0};
  // Without this key the timeout stays at zero. A present but empty value is an error, since it is
  // not a number.
  if (auto it = settings.find("connect_timeout"); it != settings.end()) {
    auto secs = parseNumber<std::int64_t>(it->second, "ParseInt");
    if (secs && *secs < 0) secs = Fail("negative timeout");
    if (!secs) return failWith("invalid connect_timeout", secs.error());
    // The timeout is kept in 64-bit nanoseconds, which hold at most 9223372036 whole seconds.
    // Larger inputs are cut to that instead of overflowing in the conversion.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    timeout = std::chrono::seconds(std::min(*secs, kMax));
  }
  cfg->ConnectTimeout = timeout;
  // The timeout is captured by value, so changing ConnectTimeout on the Config later does not
  // affect this dialer.
  cfg->DialFunc = [timeout](const vorn::platform::Context& ctx, std::string_view network, std::string_view address) {
    net::Dialer d;
    d.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    d.KeepAlive = std::chrono::minutes(5);
    return d.DialContext(ctx, network, address);
  };
  cfg->LookupFunc = [](const vorn::platform::Context& ctx, std::string_view host) {
    return net::LookupHost(ctx, host);
  };

  // What the client does not consume is sent on, for example application_name from PGAPPNAME, and
  // so is a misspelled key.
  for (const auto& [k, v] : settings)
    if (!consumed(k)) cfg->RuntimeParams[k] = v;

  // There is no default for this key, so level and logger are left as Config sets them unless a
  // source gives one.
  if (auto it = settings.find("loggerLevel"); it != settings.end()) {
    auto level = LogLevelFromString(text::ASCIILower(it->second));
    if (!level) return Fail(level.error());
    cfg->LogLevel = *level;
    cfg->Logger = std::make_shared<printfLogger>(*level);
  }

  const std::vector<std::string> hosts = splitComma(get(settings, "host"));
  const std::vector<std::string> ports = splitComma(get(settings, "port"));
  std::vector<FallbackConfig> endpoints;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // A host without a port at its own position uses the first one: host=a,b with port=5433 gives
    // both 5433. Surplus ports are ignored.
    const std::string& portText = i < ports.size() ? ports[i] : ports[0];
    auto port = parsePort(portText);
    if (!port) return failWith("invalid port", port.error());
    // A Unix socket gets exactly one endpoint, without TLS settings.
    if (NetworkAddress(hosts[i], *port).first == "unix") {
      endpoints.push_back({hosts[i], *port, nullptr, std::nullopt});
      continue;
    }
    // Each host's TLS settings expect that host's own name.
    auto variants = configTLS(settings, hosts[i]);
    if (!variants) return failWith("failed to configure TLS", variants.error());
    // The variants keep their order, and all those of one host come before the next host. That
    // order carries over into Fallbacks.
    for (auto& tls : *variants) endpoints.push_back({hosts[i], *port, std::move(tls), std::nullopt});
  }

  // The password file: each endpoint looks up its own host (localhost for a socket) and port.
  if (auto passfile = pgpassfile::ReadPassfile(get(settings, "passfile")); passfile) {
    // A password from any other source takes precedence over the file. A file that cannot be read
    // is not an error; the passwords then simply stay as they are.
    if (cfg->Password.empty()) {
      for (auto& ep : endpoints) {
        std::string host = NetworkAddress(ep.Host, ep.Port).first == "unix" ? "localhost" : ep.Host;
        ep.password = passfile->FindPassword(host, std::to_string(ep.Port), cfg->Database, cfg->User);
      }
      // The loop above has just assigned this optional, which is why it can be dereferenced here.
      if (!endpoints.empty()) cfg->Password = *endpoints.front().password;
    }
  }

  // Needs at least one endpoint. splitComma guarantees a host, but a host that is not a socket
  // also depends on configTLS returning at least one variant.
  cfg->Host = endpoints.front().Host;
  cfg->Port = endpoints.front().Port;
  cfg->TLSConfig = endpoints.front().TLSConfig;
  cfg->Fallbacks.assign(endpoints.begin() + 1, endpoints.end());

  // The default is any, so a missing key passes, while an explicitly empty value is refused as
  // unknown.
  const std::string tsa = get(settings, "target_session_attrs");
  if (tsa == "read-write") {
    cfg->ValidateConnect = ValidateConnectTargetSessionAttrsReadWrite;
  } else if (tsa == "read-only") {
    cfg->ValidateConnect = ValidateConnectTargetSessionAttrsReadOnly;
  } else if (tsa == "primary") {
    cfg->ValidateConnect = ValidateConnectTargetSessionAttrsPrimary;
  } else if (tsa == "standby") {
    cfg->ValidateConnect = ValidateConnectTargetSessionAttrsStandby;
  } else if (tsa != "any" && tsa != "prefer-standby") {
    return failWith(Sprintf("unknown target_session_attrs value: %s", tsa), std::nullopt);
  }
  // Recorded only together with a check; any and prefer-standby install none here and leave the
  // field unset.
  if (cfg->ValidateConnect) cfg->targetSessionAttrs = tsa;
  return cfg;
}

}  // namespace drovik
