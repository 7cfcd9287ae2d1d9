/*
 * Writes Set-Cookie values and takes Cookie header lines apart. Both directions use the same test
 * for value bytes but answer a breach differently: writing drops the byte, reading skips the whole
 * pair. A name must be a token on both sides; when writing, a bad one gives an empty string, which
 * AddSetCookie takes as nothing to add. A bad Domain or Expires costs only its own attribute, and
 * the rest of the cookie is still written.
 */
#include "platform/http/cookie.h"

#include <fmt/format.h>

#include "platform/http/token.h"
#include "platform/net/ip.h"

namespace vorn::platform::http {
namespace {

bool valueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Bytes are filtered before quoting, so the added quotes can't clash with one in the value: a;b c
// becomes "ab c", quotes included.
std::string sanitizeValue(std::string_view v) {
  std::string out;
  bool quote = false;
  for (unsigned char c : v) {
    if (!valueByte(c)) continue;
    if (c == ' ' || c == ',') quote = true;
    out.push_back(char(c));
  }
  if (quote) return "\"" + out + "\"";
  return out;
}

// Without semicolons a path can't begin another attribute: "/a;b" becomes "/ab".
std::string sanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v)
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(char(c));
  return out;
}

// The colon test keeps IPv6 addresses out, which ParseIP alone might accept.
bool ipv4(std::string_view s) { return s.find(':') == std::string_view::npos && net::ParseIP(s); }

// A domain name with letters, digits, hyphens and dots in labels of at most 63 bytes, or an
// IPv4 address.
bool validDomain(std::string_view v) {
  if (ipv4(v)) return true;
  if (v.empty() || v.size() > 255) return false;
  if (v.front() == '.') v.remove_prefix(1);
  if (v.empty()) return false;
  // A name of digits and dots alone, such as "1.2.3", is refused unless it is an IPv4 address.
  bool letter = false;
  // Starting as if after a dot makes a leading hyphen or a second leading dot fail.
  char last = '.';
  std::size_t partlen = 0;
  for (char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      letter = true;
      ++partlen;
    } else if (c >= '0' && c <= '9') {
      ++partlen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partlen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partlen > 63 || partlen == 0) return false;
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot after it, so its checks are repeated here.
  if (last == '-' || partlen > 63) return false;
  return letter;
}

bool validExpires(SysTime t) {
  // 1601-01-01T00:00:00Z, the earliest date cookies can carry; compared in seconds, since the
  // clock's own unit would overflow.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() >= -11644473600LL;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Cookie::String() const {
  if (!IsToken(Name)) return {};
  std::string b = Name + "=" + sanitizeValue(Value);
  if (!Path.empty()) b += "; Path=" + sanitizePath(Path);
  if (!Domain.empty() && validDomain(Domain)) {
    std::string_view d = Domain;
    if (d.front() == '.') d.remove_prefix(1);
    b += "; Domain=";
    b += d;
  }
  if (Expires && validExpires(*Expires)) b += "; Expires=" + FormatHTTPTime(*Expires);
  if (MaxAge > 0) b += fmt::format("; Max-Age={}", MaxAge);
  else if (MaxAge < 0) b += "; Max-Age=0";
  if (HttpOnly) b += "; HttpOnly";
  if (Secure) b += "; Secure";
  switch (SameSite) {
    case http::SameSite::Default: break;
    case http::SameSite::None: b += "; SameSite=None"; break;
    case http::SameSite::Lax: b += "; SameSite=Lax"; break;
    case http::SameSite::Strict: b += "; SameSite=Strict"; break;
  }
  return b;
}

std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter) {
  std::vector<Cookie> out;
  for (const auto& [key, line] : h) {
    if (key != "Cookie") continue;
    std::string_view rest = trim(line);
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      // Advanced before the checks, so that each `continue` below still moves on to the next pair.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      // Without "=" the whole part is the name and the value is empty.
      std::string_view name = trim(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!IsToken(name)) continue;
      if (!filter.empty() && filter != name) continue;
      // The length test keeps a lone quote from counting as a pair; it then fails valueByte.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      bool ok = true;
      for (unsigned char c : value)
        if (!valueByte(c)) ok = false;
      if (!ok) continue;
      Cookie c;
      c.Name = std::string(name);
      c.Value = std::string(value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void AddSetCookie(Header& h, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) h.Add("Set-Cookie", v);
}

}  // namespace vorn::platform::http
