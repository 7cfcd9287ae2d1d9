/*
 * Answers a request with stored content in stages: preconditions first, then the byte range, the
 * reply headers and at last a copy loop over ReadAt. The condition helpers return None when their
 * header is absent or does not apply, which lets the next check decide; True and False are
 * verdicts. Headers have to be complete before WriteHeader, since the connection's writer copies
 * them at that point. Nothing is kept between calls.
 */
#include "platform/http/serve_content.h"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/http/mime.h"

namespace vorn::platform::http {
namespace {

enum class Cond { None, True, False };

// The epoch counts as "no time known": the date conditions are then ignored, except that If-Range
// fails.
bool zeroTime(SysTime t) { return t.time_since_epoch().count() == 0; }

// HTTP dates carry whole seconds, so a time of 05.7 s has to compare as 05; otherwise it would
// look newer than the Last-Modified made from it.
SysTime seconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// This content carries no entity tag, so If-Match can only pass with "*".
Cond ifMatch(const Request& r) {
  std::string im = r.Header.Get("If-Match");
  if (im.empty()) return Cond::None;
  std::string_view v = im;
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    if (trim(v.substr(0, comma)) == "*") return Cond::True;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return Cond::False;
}

Cond ifUnmodifiedSince(const Request& r, SysTime modtime) {
  std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || zeroTime(modtime)) return Cond::None;
  auto t = ParseHTTPTime(ius);
  if (!t) return Cond::None;
  return seconds(modtime) <= *t ? Cond::True : Cond::False;
}

Cond ifNoneMatch(const Request& r) {
  std::string inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string_view v = inm;
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    // With no entity tag to compare, "*" is the one item that matches. Any other list gives True,
    // which keeps If-Modified-Since from being looked at.
    if (trim(v.substr(0, comma)) == "*") return Cond::False;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return Cond::True;
}

Cond ifModifiedSince(const Request& r, SysTime modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || zeroTime(modtime)) return Cond::None;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::None;
  return seconds(modtime) <= *t ? Cond::False : Cond::True;
}

Cond ifRange(const Request& r, SysTime modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  if (ir.front() == '"' || ir.rfind("W/", 0) == 0) return Cond::False;  // no entity tag here
  if (zeroTime(modtime)) return Cond::False;
  auto t = ParseHTTPTime(ir);
  if (!t) return Cond::False;
  // Equality rather than <=, because the client's partial copy fits only the version it names; on
  // a mismatch the caller drops the range and sends the whole content.
  return seconds(modtime) == *t ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

struct Range {
  std::uint64_t start = 0, length = 0;
};

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which fits 64 unsigned bits, so the loop
  // cannot wrap; the check after it then holds the value to INT64_MAX.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v;
}

enum class RangeError { None, Invalid, NoOverlap };

// Appends ranges to out in the order given and passes over empty list items. A range starting past
// the end is skipped, so with size 10 "bytes=10-,0-1" leaves just 0-1; NoOverlap is returned when
// such skipping leaves nothing. On Invalid, out may be partly filled and must not be used.
RangeError parseRange(std::string_view s, std::uint64_t size, std::vector<Range>& out) {
  if (s.empty()) return RangeError::None;
  constexpr std::string_view prefix = "bytes=";
  if (s.substr(0, prefix.size()) != prefix) return RangeError::Invalid;
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
      Range r;
      if (start.empty()) {
        auto n = parseNumber(end);
        if (!n) return RangeError::Invalid;
        // A suffix counts from the end: with size 10, "-3" gives start 7 and length 3, and "-99"
        // is cut to the whole content.
        std::uint64_t i = std::min(*n, size);
        r.start = size - i;
        r.length = size - r.start;
        out.push_back(r);
      } else {
        auto i = parseNumber(start);
        if (!i) return RangeError::Invalid;
        if (*i >= size) {
          noOverlap = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseNumber(end);
            if (!e || r.start > *e) return RangeError::Invalid;
            // The start is below size here, so size is at least 1 and size - 1 cannot wrap. With
            // size 10, "5-99" gives last 9 and length 5.
            std::uint64_t last = std::min(*e, size - 1);
            r.length = last - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

void serveError(ResponseWriter& w, std::string_view message, int status) {
  // The error text replaces the content, so headers about the content must not go out with it.
  // Content-Range stays, since a 416 reports the size there.
  auto& h = w.Header();
  h.Del("Cache-Control");
  h.Del("Content-Encoding");
  h.Del("Etag");
  h.Del("Last-Modified");
  WriteError(w, message, status);
}

}  // namespace

Result<std::size_t> StringContent::ReadAt(std::span<char> into, std::uint64_t offset) {
  // Checked first so that the subtraction below cannot wrap.
  if (offset >= s_.size()) return 0;
  std::size_t n = std::min<std::size_t>(into.size(), s_.size() - static_cast<std::size_t>(offset));
  std::memcpy(into.data(), s_.data() + offset, n);
  return n;
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, SysTime modtime, ContentSource& content) {
  if (!zeroTime(modtime)) w.Header().Set("Last-Modified", FormatHTTPTime(modtime));

  // Preconditions, in the order HTTP gives them.
  Cond ch = ifMatch(r);
  // If-Unmodified-Since counts only when there is no If-Match.
  if (ch == Cond::None) ch = ifUnmodifiedSince(r, modtime);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  switch (ifNoneMatch(r)) {
    case Cond::False:
      if (r.Method == "GET" || r.Method == "HEAD") writeNotModified(w);
      else w.WriteHeader(412);
      return;
    case Cond::None:
      if (ifModifiedSince(r, modtime) == Cond::False) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string rangeHeader = r.Header.Get("Range");
  if (!rangeHeader.empty() && ifRange(r, modtime) == Cond::False) rangeHeader.clear();

  if (!w.Header().Has("Content-Type")) {
    std::string ct = TypeByExtension(name);
    w.Header().Set("Content-Type", ct.empty() ? "application/octet-stream" : ct);
  }

  auto size = content.Size();
  if (!size) {
    serveError(w, size.error().message(), 500);
    return;
  }
  int code = 200;
  std::uint64_t start = 0, sendSize = *size;
  std::vector<Range> ranges;
  switch (parseRange(rangeHeader, *size, ranges)) {
    case RangeError::NoOverlap:
      w.Header().Set("Content-Range", fmt::format("bytes */{}", *size));
      serveError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeError::Invalid:
      serveError(w, "invalid range", 416);
      return;
    case RangeError::None:
      break;
  }
  // Two or more ranges fall through with start 0 and the full size, which gives a plain 200.
  if (ranges.size() == 1) {
    start = ranges[0].start;
    sendSize = ranges[0].length;
    code = 206;
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + sendSize - 1, *size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, no length is stated here and the writer chooses the framing.
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;

  std::vector<char> buf(32 << 10);
  std::uint64_t off = start, left = sendSize;
  while (left > 0) {
    // Asks for no more than is left, so content behind the range is not sent. A short read just
    // moves off and left on by what came.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto n = content.ReadAt(std::span<char>(buf.data(), want), off);
    if (!n || *n == 0) return;  // the reply ends short; the server closes the connection
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    off += *n;
    left -= *n;
  }
}

}  // namespace vorn::platform::http
