/*
 * Writes and parses media types with their parameters, and maps file extensions to types. Parsing
 * works on a string_view that the consume helpers shorten from the front as they accept text.
 * ParseMediaType first sorts parameters into plain, extended and numbered ones, then decodes and
 * merges them once the whole input has been read, since the pieces of one value may arrive in any
 * order. FormatMediaType picks the simplest form that can carry each value.
 */
#include "platform/http/mime.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/text/unicode.h"
#include "platform/text/url.h"

namespace vorn::platform::http {
namespace {

bool tspecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(char(c)) != std::string_view::npos;
}
// Leaves out controls, space, DEL and every byte above 0x7e. The characters *, ' and % do count,
// so an unquoted extended value such as utf-8''%C3%A9 is read as one token.
bool tokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !tspecial(c); }
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}
// Tab is exempt because a quoted string can carry it.
bool needsEncoding(std::string_view s) {
  for (unsigned char c : s)
    if ((c < ' ' || c > '~') && c != '\t') return true;
  return false;
}
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Consumes a token at the start of v.
std::string_view consumeToken(std::string_view& v) {
  // May return an empty token and consume nothing; callers must test for that.
  std::size_t n = 0;
  while (n < v.size() && tokenChar(static_cast<unsigned char>(v[n]))) ++n;
  std::string_view t = v.substr(0, n);
  v.remove_prefix(n);
  return t;
}

// A token or a quoted string; nothing on malformed input.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view t = consumeToken(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  // The scan starts after the opening quote. On success v continues behind the closing one; a line
  // break or a missing closing quote makes the value malformed.
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // The escaped character is taken as it is, so \" doesn't end the string. A backslash as the
    // very last byte has nothing to escape and falls through.
    if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// charset'language'encoded, for UTF-8 and US-ASCII.
std::optional<std::string> decode2231(std::string_view s) {
  // In "utf-8'en'a%20b" the first quote ends the charset and the second the language, which is
  // ignored; "a%20b" is then decoded.
  std::size_t a = s.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = s.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = text::ASCIILower(s.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return text::PercentDecode(s.substr(b + 1));
}

}  // namespace

std::string FormatMediaType(std::string_view type, const MediaParams& params) {
  std::string b;
  std::size_t slash = type.find('/');
  // A type without a slash is accepted, because Content-Disposition uses bare words such as
  // "attachment".
  if (slash == std::string_view::npos) {
    if (!isToken(type)) return {};
    b = text::ASCIILower(type);
  } else {
    if (!isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) return {};
    b = text::ASCIILower(type);
  }
  static const char hex[] = "0123456789ABCDEF";
  for (const auto& [attr, value] : params) {
    b += "; ";
    if (!isToken(attr)) return {};
    b += text::ASCIILower(attr);
    // Tested before the token and quoted forms, which can't express such bytes. A value "é.txt" in
    // UTF-8 becomes *=utf-8''%C3%A9.txt.
    if (needsEncoding(value)) {
      b += "*=utf-8''";
      for (unsigned char ch : value) {
        // The characters *, ' and % pass as token characters but have a meaning of their own in
        // this form, so they are escaped as well.
        if (ch <= ' ' || ch >= 0x7f || ch == '*' || ch == '\'' || ch == '%' || tspecial(ch)) {
          b.push_back('%');
          b.push_back(hex[ch >> 4]);
          b.push_back(hex[ch & 15]);
        } else {
          b.push_back(char(ch));
        }
      }
      continue;
    }
    b.push_back('=');
    // An empty value isn't a token and is therefore written as a pair of quotes.
    if (isToken(value)) {
      b += value;
      continue;
    }
    b.push_back('"');
    for (char ch : value) {
      if (ch == '"' || ch == '\\') b.push_back('\\');
      b.push_back(ch);
    }
    b.push_back('"');
  }
  return b;
}

Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType out;
  std::size_t semi = v.find(';');
  std::string_view base = trimSpace(v.substr(0, semi));
  std::string type = text::ASCIILower(base);
  {
    // Checks the type on a second view, so that type itself stays whole for the result. After the
    // subtype nothing may be left: "text/html x" is an error.
    std::string_view t = type;
    std::string_view major = consumeToken(t);
    if (major.empty()) return Fail(Error("mime: no media type"));
    if (!t.empty()) {
      if (t.front() != '/') return Fail(Error("mime: unexpected content after media subtype"));
      t.remove_prefix(1);
      if (consumeToken(t).empty()) return Fail(Error("mime: expected token after slash"));
      if (!t.empty()) return Fail(Error("mime: unexpected content after media subtype"));
    }
  }
  out.Type = type;
  // Keeps the leading ";", since each round of the loop below expects one before its parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);

  // Plain values, and the pieces of RFC 2231 values by base name.
  MediaParams simple;
  // Maps base name to piece number to whether the piece is percent-encoded and its raw text. The
  // integer key puts piece 10 after piece 9.
  std::map<std::string, std::map<int, std::pair<bool, std::string>>> pieces;
  std::map<std::string, std::string> extended;  // name* (not continued)
  while (true) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Fail(Error("mime: invalid media parameter"));
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string name = text::ASCIILower(consumeToken(rest));
    // '*' is a token character, so "filename*0*" arrives whole in `name`.
    rest = trimSpace(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return Fail(Error("mime: invalid media parameter"));
    rest.remove_prefix(1);
    rest = trimSpace(rest);
    auto value = consumeValue(rest);
    if (!value) return Fail(Error("mime: invalid media parameter"));
    std::size_t star = name.find('*');
    if (star == std::string::npos) {
      if (simple.count(name)) return Fail(Error("mime: duplicate parameter name"));
      simple[name] = *value;
      continue;
    }
    // For "filename*0*" the key is "filename" and the suffix "0*", which means piece 0,
    // percent-encoded.
    std::string key = name.substr(0, star);
    std::string_view suffix = std::string_view(name).substr(star + 1);
    if (suffix.empty()) {  // name*
      if (extended.count(key)) return Fail(Error("mime: duplicate parameter name"));
      // Kept raw here; if decoding fails later, this form is left out instead of failing the whole
      // header.
      extended[key] = *value;
      continue;
    }
    bool encoded = suffix.back() == '*';
    if (encoded) suffix.remove_suffix(1);
    int n = 0;
    // At most three digits keeps n at 999 or below, so it can't overflow.
    if (suffix.empty() || suffix.size() > 3) return Fail(Error("mime: invalid media parameter"));
    for (char c : suffix) {
      if (c < '0' || c > '9') return Fail(Error("mime: invalid media parameter"));
      n = n * 10 + (c - '0');
    }
    // Compares numbers, not spellings, so "name*0" and "name*00" are duplicates.
    if (pieces[key].count(n)) return Fail(Error("mime: duplicate parameter name"));
    pieces[key][n] = {encoded, *value};
  }
  // Later forms overwrite earlier ones under the same name: an extended value beats the plain one,
  // and a numbered value beats both.
  out.Params = simple;
  for (const auto& [key, raw] : extended)
    if (auto d = decode2231(raw)) out.Params[key] = *d;
  for (const auto& [key, parts] : pieces) {
    std::string joined;
    bool ok = true;
    int expect = 0;
    for (const auto& [n, piece] : parts) {
      // With pieces 0, 1 and 3 the value is made of 0 and 1 alone.
      if (n != expect++) break;  // a gap ends the value
      if (!piece.first) {
        joined += piece.second;
      } else if (n == 0) {
        // Only piece 0 carries the charset and language prefix; later encoded pieces are bare
        // percent-encoding.
        auto d = decode2231(piece.second);
        if (!d) { ok = false; break; }
        joined += *d;
      } else {
        auto d = text::PercentDecode(piece.second);
        if (!d) { ok = false; break; }
        joined += *d;
      }
    }
    if (ok && expect > 0) out.Params[key] = joined;
  }
  return out;
}

std::string TypeByExtension(std::string_view name) {
  // The last dot decides, so "app.min.js" is looked up as ".js", and the lower-casing below lets
  // "A.PNG" match too.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = text::ASCIILower(name.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},          {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},            {".zip", "application/zip"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return {};
}

}  // namespace vorn::platform::http
