/*
 * Escapes and unescapes URL text, splits a URL into its parts, writes it back and reads query
 * strings. ParseURL cuts the text at its delimiters first and decodes most parts afterwards, so an
 * escaped delimiter remains data. URL::String goes the other way, giving each decoded part its own
 * set of characters that may stay unescaped. Opaque and RawQuery are carried undecoded in both
 * directions. Failures come back as an error or an empty optional.
 */
#include "platform/text/url.h"

#include "platform/text/encoding.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"

#include <algorithm>

namespace vorn::platform::text {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The decoded text, or the offset of the first bad escape.
std::string unescape(std::string_view s, bool plusAsSpace, std::size_t& bad) {
  // npos means success. On failure the returned text is only the part before the bad escape, so
  // callers test this first.
  bad = std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit missing at the end counts as a bad one, so "%4" fails just as "%zz" does.
      int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        bad = i;
        return out;
      }
      // "%2F" gives 2 << 4 | 15, which is 0x2F. The extra step of 2 skips the digits.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (plusAsSpace && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> unescapeURL(std::string_view s, bool query) {
  std::size_t bad;
  std::string out = unescape(s, query, bad);
  // The message quotes at most three characters; substr shortens that at the end of the text.
  if (bad != std::string_view::npos) return Fail(Sprintf("invalid URL escape %q", s.substr(bad, 3)));
  return out;
}

}  // namespace

// Works on bytes, so é comes out as %C3%A9. The keep list counts for ASCII only and is consulted
// before the rule for spaces.
std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A literal '+' becomes %2B, which keeps it apart from the '+' that stands for a space.
std::string QueryEscape(std::string_view s) { return PercentEncode(s, {}, true); }
// '/' is not kept, so the result stays within a single path segment.
std::string PathEscape(std::string_view s) { return PercentEncode(s, "$&+:=@"); }

std::optional<std::string> PercentDecode(std::string_view s) {
  std::size_t bad;
  std::string out = unescape(s, false, bad);
  if (bad != std::string_view::npos) return std::nullopt;
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return unescapeURL(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescapeURL(s, false); }

}  // namespace vorn::platform::text

namespace vorn::platform::text {

namespace {

// Selects the rules of unescapePart: Query alone reads '+' as a space, and Host and Zone alone
// restrict which characters may appear.
enum class Part { Path, Userinfo, Host, Zone, Query, Fragment };

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// What a host may hold unescaped besides the unreserved characters.
bool hostAllows(unsigned char c) {
  return alnum(c) || std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> unescapePart(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text before they are read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      unsigned char v = static_cast<unsigned char>(hi << 4 | lo);
      // A host holds only %25 (a zone's percent) or escaped non-ASCII bytes.
      if (part == Part::Host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      // A zone is looser than a host: %41 passes because 'A' may stand in a host, whereas %2F
      // fails because '/' may not.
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

// Expects the colon to be included. Empty text and a bare ":" both pass.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns the host with its brackets and port still attached, decoded.
Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return Fail("invalid port after host");
    // Keeps the '[' but leaves the ']' to the third piece. "[fe80::1%25en0]:80" splits into
    // "[fe80::1", "%25en0" and "]:80", and joins again as "[fe80::1%en0]:80".
    std::string_view inside = host.substr(0, close);
    std::size_t zone = inside.find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescapePart(inside.substr(0, zone), Part::Host);
      auto b = unescapePart(inside.substr(zone), Part::Zone);
      auto c = unescapePart(host.substr(close), Part::Host);
      if (!a || !b || !c) return Fail("invalid URL escape in host");
      return *a + *b + *c;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return Fail("invalid port after host");
  }
  auto h = unescapePart(host, Part::Host);
  if (!h) return Fail("invalid character or escape in host name");
  return *h;
}

// Runs on text that is still escaped, which is why '%' is allowed. Raw non-ASCII bytes are
// refused.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!alnum(c) && std::string_view("-._~!$&'()*+,;=:%@").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// net/url's escaping of each part: what stays as it is besides the unreserved characters.
std::string escapeUserPassword(std::string_view s) { return PercentEncode(s, "$&+,;="); }
// '%' is not in the list, so a zone's decoded percent sign is written as %25 again.
std::string escapeHostText(std::string_view s) { return PercentEncode(s, "!$&'()*+,;=:[]<>\""); }
// '?' and '#' are escaped, or the path would be read back as a query or fragment.
std::string escapePath(std::string_view s) { return PercentEncode(s, "$&+,/:;=@"); }
std::string escapeFragment(std::string_view s) { return PercentEncode(s, "$&+,/:;=?@!()*"); }

}  // namespace

Result<URL> ParseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  URL u;
  // The fragment goes first, so a '?', ':' or '/' inside it cannot affect the later splits.
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    auto f = unescapePart(s.substr(hash + 1), Part::Fragment);
    if (!f) return Fail("invalid URL escape in fragment");
    u.Fragment = std::move(*f);
    s = s.substr(0, hash);
  }
  if (s.empty()) return Fail("empty url");
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with one of these, so the text is taken as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.Scheme = ASCIILower(s.substr(0, i));
      s = s.substr(i + 1);
    }
    break;
  }
  // A lone trailing '?' leaves RawQuery empty, so the flag is what lets String write it back.
  // "a?b?" has two and takes the other branch, with the query "b?".
  if (s.ends_with('?') && std::count(s.begin(), s.end(), '?') == 1) {
    u.ForceQuery = true;
    s.remove_suffix(1);
  } else if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // With a scheme, "urn:a:b" keeps "a:b" as Opaque and parsing ends. Without one, a colon in the
  // first segment is refused, as in "1a:b", since it would look like a scheme.
  if (!s.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(s);
      return u;
    }
    std::string_view first = s.substr(0, s.find('/'));
    if (first.find(':') != std::string_view::npos) return Fail("first path segment in URL cannot contain colon");
  }
  // After a scheme, "///x" means an empty authority and the path "/x". Without a scheme it is all
  // path.
  if (s.starts_with("//") && (!u.Scheme.empty() || !s.starts_with("///"))) {
    std::string_view authority = s.substr(2);
    std::size_t slash = authority.find('/');
    s = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last '@' ends the user information, so "a@b@h" has the host "h".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
      URLUserinfo user;
      // The split precedes decoding: "a%3Ab:c" gives the name "a:b" and the password "c".
      std::size_t colon = userinfo.find(':');
      auto name = unescapePart(userinfo.substr(0, colon), Part::Userinfo);
      if (!name) return Fail("invalid URL escape in user information");
      user.Username = std::move(*name);
      // An empty password differs from none: "u:@h" sets it to "" and String writes the colon
      // again, while "u@h" leaves it unset.
      if (colon != std::string_view::npos) {
        auto pw = unescapePart(userinfo.substr(colon + 1), Part::Userinfo);
        if (!pw) return Fail("invalid URL escape in user information");
        user.Password = std::move(*pw);
      }
      u.User = std::move(user);
      authority = authority.substr(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return Fail(host.error());
    u.Host = std::move(*host);
  }
  auto path = unescapePart(s, Part::Path);
  if (!path) return Fail("invalid URL escape in path");
  u.Path = std::move(*path);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      // A URL with a scheme but no host, path or user gets no slashes, as in "http:".
      if (!Host.empty() || !Path.empty() || User) out += "//";
      if (User) {
        out += escapeUserPassword(User->Username);
        if (User->Password) out += ":" + escapeUserPassword(*User->Password);
        out += "@";
      }
      out += escapeHostText(Host);
    }
    // Without the slash, host "h" and path "x" would run together as "hx".
    if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += "/";
    out += escapePath(Path);
  }
  // RawQuery is still in its escaped form; escaping it again would turn each '%' into %25.
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + escapeFragment(Fragment);
  return out;
}

// Keeps order and duplicates. Splitting comes before decoding, so %26 stays inside a value. Pairs
// that are empty, hold ';' or have a bad escape are dropped: "a=1&&b;c&d=%zz&e" gives ("a", "1")
// and ("e", "").
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto k = unescapePart(pair.substr(0, eq), Part::Query);
    auto v = unescapePart(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Part::Query);
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::optional<std::string> QueryFirst(std::string_view rawQuery, std::string_view key) {
  // The first match wins, and a key without a value yields an empty string, not nullopt. The pairs
  // belong to a temporary list, so the value can be moved out.
  for (auto& [k, v] : QueryPairs(rawQuery))
    if (k == key) return std::move(v);
  return std::nullopt;
}

}  // namespace vorn::platform::text
