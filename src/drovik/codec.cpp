/*
 * Turns sql::Value into the text sent to the server and turns received column bytes back into
 * values. Encoding switches on the value's kind, and the type oid matters just for text and bytes;
 * decoding picks text or binary by the format code and then switches on the oid. Decoders write
 * into the caller's dest, so its string buffer can serve row after row. The parsers for bytea, hex
 * and timestamps hand back an error text or a Result, which the decode functions raise. Apart from
 * the mutex-guarded zone cache in getLocation, no state is kept between calls.
 */
#include "drovik/codec.h"

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "drovik/oid/types.h"
#include "platform/text/float.h"
#include "platform/text/format.h"

namespace drovik {

using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Sprintf;
using sql::Value;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Grows the string once and then writes by index; the view must not point into `out`, since the
// resize may move the buffer. The unsigned loop variable keeps bytes from 0x80 up from becoming
// negative indexes: 0xab gives kHex[10] and kHex[11], "ab".
void appendHex(std::string& out, std::string_view v) {
  std::size_t at = out.size();
  out.resize(at + 2 * v.size());
  for (unsigned char c : v) {
    out[at++] = kHex[c >> 4];
    out[at++] = kHex[c & 15];
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A printable ASCII byte is shown as well as numbered: 'z' gives "U+007A 'z'", while a newline
// gives just "U+000A".
std::string invalidHexByte(unsigned char c) {
  std::string s = Sprintf("encoding/hex: invalid byte: U+%s", fmt::format("{:04X}", c));
  if (c >= 0x20 && c < 0x7f) s += Sprintf(" '%s'", std::string(1, static_cast<char>(c)));
  return s;
}

// Hex text into `out` (which may be the input's own buffer: each output byte is written behind
// the two it came from). The decoder's text on failure.
std::optional<std::string> hexDecodeInto(std::string_view in, char* out, std::size_t& n) {
  std::size_t pairs = in.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    int hi = hexValue(in[2 * i]), lo = hexValue(in[2 * i + 1]);
    if (hi < 0) return invalidHexByte(static_cast<unsigned char>(in[2 * i]));
    if (lo < 0) return invalidHexByte(static_cast<unsigned char>(in[2 * i + 1]));
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  // A bad last character is reported before the odd length: "abz" complains about 'z', "abc" about
  // the length. On either failure `n` stays unset.
  if (in.size() % 2 == 1) {
    if (hexValue(in.back()) < 0) return invalidHexByte(static_cast<unsigned char>(in.back()));
    return std::string("encoding/hex: odd length hex string");
  }
  n = pairs;
  return std::nullopt;
}

// A float arrives widened to double, so `bits` has to carry its real width, 32 or 64, to the
// formatter. NaN and the infinities are handled first, the positive one with an explicit sign.
std::string formatDouble(double f, int bits) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return vorn::platform::text::FormatFloat(f, 'f', -1, bits);
}

std::string typeName(const Value& v) {
  if (v.kind() == Value::Kind::Null) return "<nil>";
  if (v.kind() == Value::Kind::DriverArg) return v.driverArg() ? std::string(v.driverArg()->TypeName()) : "<nil>";
  return std::string(sql::KindName(v.kind()));
}

// Declared ahead because textDecode calls it, while the definition stands further down beside
// parseBytea.
std::optional<std::string> parseByteaInto(std::string_view s, std::string& out);

std::string quoteText(std::string_view s) { return Sprintf("%q", s); }

[[noreturn]] void parseFailure(const char* fn, std::string_view s, std::errc ec) {
  raise(failKind::plain, vorn::platform::Error(Sprintf("strconv.%s: parsing %s: %s", fn, quoteText(s),
                                                       ec == std::errc::result_out_of_range ? "value out of range"
                                                                                            : "invalid syntax")));
}

std::int64_t parseInt(std::string_view s) {
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;  // strconv accepts a plus sign; from_chars does not
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text must be used up. For "12x" from_chars succeeds and stops at the x, so that case
  // is turned into invalid_argument by hand; a number past 64 bits keeps its own code and is
  // reported as out of range.
  if (s.empty() || ec != std::errc() || p != e) parseFailure("ParseInt", s, ec == std::errc() ? std::errc::invalid_argument : ec);
  return v;
}

template <class F>
F parseFloat(std::string_view s) {
  F v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    parseFailure("ParseFloat", s, std::errc::invalid_argument);
  if (ec == std::errc::result_out_of_range) {
    // Past the type's range: the infinity of its sign, or a denormal's zero, as strconv rounds.
    bool neg = !s.empty() && s[0] == '-';
    // from_chars gives the same code for too large and too small and leaves v untouched, so strtod
    // tells them apart. "1e400" comes back as infinity, above 1, and yields infinity; "1e-400"
    // comes back near 0 and is cast. For float, "1e39" is a finite double but still above 1, so it
    // becomes infinity too.
    double d = std::strtod(std::string(s).c_str(), nullptr);
    if (std::fabs(d) > 1) return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    return static_cast<F>(d);
  }
  return v;
}

}  // namespace

// --- encoding

std::string encodeBytea(std::int32_t serverVersion, std::string_view v) {
  std::string out;
  // Servers from 90000 on get the hex form: the bytes 01 ff become \x01ff. Older ones get the
  // escape form below.
  if (serverVersion >= 90000) {
    out.reserve(2 + 2 * v.size());
    out += "\\x";
    appendHex(out, v);
    return out;
  }
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7e) {
      // A backslash and three octal digits, taken from the top 2, middle 3 and low 3 bits: 0xff
      // gives \377 and 0x0a gives \012. The digits are always three, so a digit that follows is
      // not drawn into the escape.
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + (c >> 3 & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Null and DriverArg have no text form here and raise, so a caller must deal with nulls
// beforehand.
std::string encode(const parameterStatus& ps, const Value& v, std::uint32_t oid) {
  switch (v.kind()) {
    case Value::Kind::Text:
    case Value::Kind::Bytes: {
      const std::string& s = v.kind() == Value::Kind::Text ? v.text() : v.bytes();
      // Text and bytes are treated alike, so a text value bound to a bytea parameter is encoded
      // too.
      if (oid == 17) return encodeBytea(ps.serverVersion, s);
      // This type takes bare hex digits without the \x prefix.
      if (oid == 88) {
        std::string out;
        appendHex(out, s);
        return out;
      }
      return s;
    }
    case Value::Kind::Time: return formatTs(v.time());
    case Value::Kind::Double: return formatDouble(v.float64(), 64);
    case Value::Kind::Float: return formatDouble(v.float32(), 32);
    case Value::Kind::Int64: return std::to_string(v.int64());
    case Value::Kind::Uint64: return std::to_string(v.uint64());
    case Value::Kind::Bool: return v.boolean() ? "true" : "false";
    default: errorf("encode: unknown type for %s", typeName(v));
  }
}

void appendEscapedText(std::string& buf, std::string_view text) {
  // Most of the work is avoided when none of the four special characters occurs: the text is
  // appended in one piece. Otherwise the stretch before the first one is, and the loop starts
  // there.
  std::size_t first = text.find_first_of("\\\n\r\t");
  if (first == std::string_view::npos) {
    buf.append(text);
    return;
  }
  buf.append(text.substr(0, first));
  for (std::size_t i = first; i < text.size(); ++i) {
    switch (char c = text[i]) {
      case '\\': buf += "\\\\"; break;
      case '\n': buf += "\\n"; break;
      case '\r': buf += "\\r"; break;
      case '\t': buf += "\\t"; break;
      default: buf += c;
    }
  }
}

void appendEncodedText(const parameterStatus& ps, std::string& buf, const Value& v) {
  switch (v.kind()) {
    // The null mark is written unescaped. A text value that reads \N has its backslash doubled, so
    // the two stay distinct.
    case Value::Kind::Null: buf += "\\N"; return;
    case Value::Kind::Text: appendEscapedText(buf, v.text()); return;
    // Two layers of escaping: the byte 01 becomes \x01 as bytea and then \\x01 in the buffer,
    // because the reader removes one backslash before it parses the bytea.
    case Value::Kind::Bytes: appendEscapedText(buf, encodeBytea(ps.serverVersion, v.bytes())); return;
    case Value::Kind::Time:
    case Value::Kind::Double:
    case Value::Kind::Float:
    case Value::Kind::Int64:
    case Value::Kind::Uint64:
    // These kinds ignore the oid, hence the 0, and their texts contain no backslash, tab or line
    // break, so they need no escaping.
    case Value::Kind::Bool: buf += encode(ps, v, 0); return;
    default: errorf("encode: unknown type for %s", typeName(v));
  }
}

// --- decoding

void decode(const parameterStatus& ps, std::string_view s, std::uint32_t oid, std::int16_t format, Value& dest) {
  if (format == 0) return textDecode(ps, s, oid, dest);
  if (format == 1) return binaryDecode(ps, s, oid, dest);
  protocolViolation(Sprintf("unknown result format code %d", format));
}

void textDecode(const parameterStatus& ps, std::string_view s, std::uint32_t oid, Value& dest) {
  switch (oid) {
    // Only the first byte counts; an empty text is false.
    case 16: dest = Value(!s.empty() && (s[0] == 't' || s[0] == '1')); return;
    case 17:
      // The parser fills dest's own buffer, so after a failure dest may hold part of the value.
      if (auto e = parseByteaInto(s, dest.setBytes())) errorf("%s", *e);
      return;
    case 18:
    case 25:
    case 1043: dest.setText().assign(s); return;
    case 20:
    case 21:
    // All three integer types become a 64-bit value, and parseInt checks that range alone.
    case 23: dest = Value(parseInt(s)); return;
    case 88: {
      std::string& b = dest.setBytes();
      b.assign(s);
      decodeHexToBlob(b);
      return;
    }
    case 700: dest = Value(parseFloat<float>(s)); return;
    case 701: dest = Value(parseFloat<double>(s)); return;
    case 1082:
    case 1114: parseTs(std::nullopt, s, dest); return;
    case 1083: dest = Value(mustParse("15:04:05", 1083, s)); return;
    case 1184: parseTs(ps.currentLocation, s, dest); return;
    case 1266: dest = Value(mustParse("15:04:05-07", 1266, s)); return;
    // A type not listed above is passed on as its raw text, in contrast to binaryDecode, which
    // raises.
    default: dest.setBytes().assign(s); return;
  }
}

void binaryDecode(const parameterStatus&, std::string_view s, std::uint32_t oid, Value& dest) {
  auto bigEndian = [&](std::size_t n) -> std::uint64_t {
    // Checked before the loop reads n bytes. Bytes beyond n are ignored.
    if (s.size() < n) protocolViolation(Sprintf("a binary value of type %d is too short", oid));
    std::uint64_t v = 0;
    // The cast to an unsigned byte stops sign extension: without it a byte such as 0xff would set
    // all the higher bits in the OR.
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(s[i]);
    return v;
  };
  switch (oid) {
    case 17: dest.setBytes().assign(s); return;
    case 20: dest = Value(static_cast<std::int64_t>(bigEndian(8))); return;
    // The narrow cast comes first to restore the sign: ff ff is 65535 as read, -1 as int16, and
    // then -1 in 64 bits. The 4-byte case below works likewise.
    case 21: dest = Value(static_cast<std::int64_t>(static_cast<std::int16_t>(bigEndian(2)))); return;
    case 23: dest = Value(static_cast<std::int64_t>(static_cast<std::int32_t>(bigEndian(4)))); return;
    case 88: {
      std::string& b = dest.setBytes();
      // This type's content is hex digits in the binary format as well, so it is decoded in place
      // just as in textDecode.
      b.assign(s);
      decodeHexToBlob(b);
      return;
    }
    case 2950: {
      auto u = decodeUUIDBinary(s);
      if (!u) raise(failKind::plain, u.error());
      dest.setBytes() = std::move(*u);
      return;
    }
    default: errorf("don't know how to decode binary parameter of type %d", oid);
  }
}

namespace {

// parseBytea into `out` (whose buffer is reused); the error text on failure.
std::optional<std::string> parseByteaInto(std::string_view s, std::string& out) {
  // The buffer may still hold the previous value, and the escape branch only appends.
  out.clear();
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    std::string_view hex = s.substr(2);
    out.resize(hex.size() / 2);
    std::size_t n = 0;
    // The count is not needed, as the buffer was already sized to the number of pairs. Odd input
    // has an error text instead.
    return hexDecodeInto(hex, out.data(), n);
  }
  out.reserve(s.size());
  while (!s.empty()) {
    if (s[0] == '\\') {
      // Tested before the length check because a doubled backslash needs two bytes and an octal
      // escape four; the other order would refuse one at the end of the text.
      if (s.size() >= 2 && s[1] == '\\') {
        out += '\\';
        s.remove_prefix(2);
        continue;
      }
      // The remaining bytes are listed as decimal numbers: a trailing \12 is reported as [92 49
      // 50].
      if (s.size() < 4) {
        std::string bytes = "[";
        for (std::size_t i = 0; i < s.size(); ++i) {
          if (i) bytes += ' ';
          bytes += std::to_string(static_cast<unsigned char>(s[i]));
        }
        bytes += "]";
        return Sprintf("invalid bytea sequence %s", bytes);
      }
      std::string_view digits = s.substr(1, 3);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + 3, v, 8);
      // Three octal digits reach 511, more than a byte holds: \101 is 65, 'A', while \777 is
      // turned into a range error here.
      if (ec == std::errc() && p == digits.data() + 3 && v > 255) ec = std::errc::result_out_of_range;
      if (ec != std::errc() || p != digits.data() + 3) {
        std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return Sprintf("could not parse bytea value: %s", Sprintf("strconv.ParseUint: parsing %q: %s", digits, why));
      }
      out += static_cast<char>(v);
      s.remove_prefix(4);
      continue;
    }
    // Copies everything up to the next backslash at once. The first byte is not a backslash at
    // this point, so at least one byte is consumed and the loop advances.
    std::size_t next = s.find('\\');
    if (next == std::string_view::npos) next = s.size();
    out.append(s.substr(0, next));
    s.remove_prefix(next);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> parseBytea(std::string_view s) {
  std::string out;
  if (auto e = parseByteaInto(s, out)) return Fail(*e);
  return out;
}

// Shrinks the buffer only after the whole text has decoded. If it raises, the buffer keeps its old
// length with some of its front already overwritten.
void decodeHexToBlob(std::string& buf) {
  std::size_t n = 0;
  if (auto e = hexDecodeInto(buf, buf.data(), n)) errorf("%s", *e);
  buf.resize(n);
}

Result<std::string> decodeUUIDBinary(std::string_view s) {
  if (s.size() != 16) return Fail(Sprintf("drovik: unable to decode uuid; bad length: %d", s.size()));
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives the groups 8-4-4-4-12, so 32 digits and 4 dashes
    // fill the reserved 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    appendHex(out, s.substr(i, 1));
  }
  return out;
}

// --- times

const fixedZone& getLocation(std::int32_t offset) {
  static std::mutex mu;
  static std::map<std::int32_t, std::unique_ptr<fixedZone>> cache;
  std::lock_guard lock(mu);
  // An entry is created at the first request for its offset and is not removed or replaced, so the
  // returned reference stays valid after the lock is released. Equal offsets yield the same
  // object.
  auto& slot = cache[offset];
  if (!slot) slot = std::make_unique<fixedZone>(fixedZone{offset});
  return *slot;
}

std::string FormatTimestamp(const sql::Time& t) {
  std::int64_t year = t.Year;
  // Years count through 0 internally, and the text has no year 0: 0 is written as 1 BC and -43 as
  // 44 BC.
  bool bc = year <= 0;
  if (bc) year = 1 - year;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  if (t.Nanosecond != 0) {
    // Nine digits keep the leading zeros, and the trailing ones are cut: 5000 ns gives "000005".
    // As the value is nonzero, a digit remains.
    std::string frac = fmt::format("{:09}", t.Nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // A time without a zone is written like one at offset 0, with Z.
  std::int32_t off = t.HasZone ? t.Offset : 0;
  if (off == 0) {
    out += 'Z';
  } else {
    // The parts are taken from the absolute value so that no remainder is negative: 20700 gives 5
    // hours and 345 % 60 = 45 minutes, "+05:45". Seconds are added just when there are any.
    std::int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  }
  if (bc) out += " BC";
  return out;
}

std::string formatTs(const sql::Time& t) { return FormatTimestamp(t); }

namespace {

// The reading state of one timestamp text: the first failure wins and later reads yield 0.
struct tsReader {
  std::string_view s;
  std::optional<std::string> err;

  long n() const { return static_cast<long>(s.size()); }

  std::int64_t number(long begin, long end) {
    if (err) return 0;
    // Covers texts that are too short and the -1 that ParseTimestamp uses for a missing dash, so
    // callers can compute positions without checking them.
    if (begin < 0 || end < 0 || begin > end || end > n()) {
      err = "invalid timestamp";
      return 0;
    }
    std::string_view d = s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    const char* b = d.data();
    const char* e = d.data() + d.size();
    if (b != e && *b == '+') ++b;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (d.empty() || ec != std::errc() || p != e) {
      // The message quotes the whole timestamp, not just the field that failed.
      err = Sprintf("expected number; got '%s'", s);
      return 0;
    }
    return v;
  }

  void expect(char c, long pos) {
    if (err) return;
    if (pos < 0 || pos >= n()) {
      err = "invalid timestamp";
      return;
    }
    char got = s[static_cast<std::size_t>(pos)];
    if (got != c)
      err = Sprintf("expected '%d' at position %d; got '%d'", static_cast<int>(static_cast<unsigned char>(c)), pos,
                    static_cast<int>(static_cast<unsigned char>(got)));
  }

  // False outside the text, so optional parts can be probed at a position past the end.
  bool at(long pos, char c) const { return pos >= 0 && pos < n() && s[static_cast<std::size_t>(pos)] == c; }
};

}  // namespace

Result<sql::Time> ParseTimestamp(const std::optional<std::string>&, std::string_view s) {
  tsReader rd{s, std::nullopt};
  std::size_t dash = s.find('-');
  // The first dash ends the year, and later positions are counted from it, which lets the year
  // have more than four digits. Without a dash, m is -1 and the first read records the error.
  long m = dash == std::string_view::npos ? -1 : static_cast<long>(dash);
  sql::Time t;
  t.Year = rd.number(0, m);
  t.Month = static_cast<std::int32_t>(rd.number(m + 1, m + 3));
  rd.expect('-', m + 3);
  t.Day = static_cast<std::int32_t>(rd.number(m + 4, m + 6));
  bool bc = s.ends_with(" BC");
  // The length of a bare date. "2024-05-06" has m = 4 and length 10, "0044-03-15 BC" has 4 + 6 + 3
  // = 13; both skip the time fields, which then stay at their defaults.
  long minLen = m + 6 + (bc ? 3 : 0);
  if (rd.n() > minLen) {
    rd.expect(' ', m + 6);
    rd.expect(':', m + 9);
    t.Hour = static_cast<std::int32_t>(rd.number(m + 7, m + 9));
    rd.expect(':', m + 12);
    t.Minute = static_cast<std::int32_t>(rd.number(m + 10, m + 12));
    t.Second = static_cast<std::int32_t>(rd.number(m + 13, m + 15));
  }
  // The position behind the seconds. For a bare date it lies past the end, so the fraction and
  // zone checks find nothing.
  long r = m + 15;
  if (rd.at(r, '.')) {
    long end = r + 1;
    while (end < rd.n() && s[end] != '-' && s[end] != '+' && s[end] != 'Z' && s[end] != ' ') ++end;
    long digits = end - (r + 1);
    std::int64_t frac = rd.number(r + 1, end);
    // 10^9 / 10^digits, which is 0 past nine digits.
    std::int64_t scale = 0;
    if (digits <= 9) {
      scale = 1;
      for (long i = digits; i < 9; ++i) scale *= 10;
    }
    // ".123" has three digits, so the scale is 10^6 and the result 123000000 ns.
    t.Nanosecond = static_cast<std::int32_t>(frac * scale);
    r = end;
  }
  if (rd.at(r, '-') || rd.at(r, '+')) {
    int sign = s[static_cast<std::size_t>(r)] == '-' ? -1 : 1;
    std::int64_t hours = rd.number(r + 1, r + 3), minutes = 0, seconds = 0;
    r += 3;
    if (rd.at(r, ':')) {
      minutes = rd.number(r + 1, r + 3);
      r += 3;
    }
    if (rd.at(r, ':')) {
      seconds = rd.number(r + 1, r + 3);
      r += 3;
    }
    // The sign covers the whole sum: "-03:30" gives -(10800 + 1800) = -12600.
    t.Offset = static_cast<std::int32_t>(sign * (hours * 3600 + minutes * 60 + seconds));
    t.HasZone = true;
  } else if (rd.at(r, 'Z')) {
    r += 1;
    t.HasZone = true;
  }
  if (bc) {
    // The inverse of FormatTimestamp: 44 BC is stored as year -43.
    t.Year = 1 - t.Year;
    r += 3;
  }
  // Leftover text is reported ahead of a failure recorded by an earlier read.
  if (r < rd.n()) return Fail(Sprintf("expected end of input, got %s", s.substr(static_cast<std::size_t>(r))));
  if (rd.err) return Fail(*rd.err);
  return t;
}

void parseTs(const std::optional<std::string>& location, std::string_view s, Value& dest) {
  // sql::Time is not used for these two; they are handed on as their text, so a reader of a
  // timestamp column must expect bytes as well.
  if (s == "infinity" || s == "-infinity") {
    dest.setBytes().assign(s);
    return;
  }
  auto t = ParseTimestamp(location, s);
  if (!t) raise(failKind::plain, t.error());
  dest = Value(*t);
}

namespace {

// The leading 24:00 part of a time text when the whole text has the form 24:00[:00[.0+]]
// followed by nothing or by a zone ([Z+-]...); 0 when it does not.
std::size_t hour24Prefix(std::string_view s) {
  if (!s.starts_with("24:00")) return 0;
  std::size_t n = 5;
  if (s.substr(n).starts_with(":00")) {
    n += 3;
    // At least one zero must follow the point. "24:00:00.000+02" gives 12, the length before the
    // zone, while "24:00:00.5" stops at the point and gives 0.
    if (n + 1 < s.size() && s[n] == '.' && s[n + 1] == '0') {
      ++n;
      while (n < s.size() && s[n] == '0') ++n;
    }
  }
  if (n == s.size() || s[n] == 'Z' || s[n] == '+' || s[n] == '-') return n;
  return 0;
}

}  // namespace

// What is parsed depends on the oid; `layout` appears only in error messages. Raises on failure.
sql::Time mustParse(std::string_view layout, std::uint32_t oid, std::string_view s) {
  // The zone's parts beyond its hours: minutes when the third-last byte is ':', seconds too
  // when the sixth-last also is.
  int zoneParts = 0;
  // Looks from the end of the text: "+05" has its sign third from last and gives 0, "+05:30" gives
  // 1 and "+05:30:15" gives 2.
  if (oid == 1266 && s.size() >= 3 && s[s.size() - 3] == ':') {
    zoneParts = 1;
    if (s.size() >= 6 && s[s.size() - 6] == ':') zoneParts = 2;
  }
  std::string_view text = s;
  std::string replaced;  // only for 24:00, which is rare
  bool add24 = false;
  if (s.starts_with("24:")) {
    if (std::size_t n = hour24Prefix(s)) {
      // The hour check below stops at 23, so the midnight that ends a day is parsed as 00:00:00
      // and its hour set back to 24 at the end. `text` views this string, which therefore lives as
      // long as the function.
      replaced = "00:00:00" + std::string(s.substr(n));
      text = replaced;
      add24 = true;
    }
  }
  auto fail = [&](std::string_view why) -> sql::Time {
    std::string lay(layout);
    for (int i = 0; i < zoneParts; ++i) lay += ":00";
    errorf("decode: %s", Sprintf("parsing time %q as %q: %s", s, lay, why));
  };
  std::string_view p = text;
  auto two = [&](int& out) {
    // Consumes nothing on failure, so error messages show the text from where parsing stopped.
    if (p.size() < 2 || p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    out = (p[0] - '0') * 10 + (p[1] - '0');
    p.remove_prefix(2);
    return true;
  };
  auto colon = [&] {
    if (p.empty() || p[0] != ':') return false;
    p.remove_prefix(1);
    return true;
  };
  sql::Time t;
  t.Year = 0;
  int h = 0, mi = 0, se = 0;
  if (!two(h) || !colon() || !two(mi) || !colon() || !two(se)) return fail(Sprintf("cannot parse %q", p));
  // Also refuses forms such as 24:30:00, for which hour24Prefix returned 0.
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (se > 59) return fail("second out of range");
  if (!p.empty() && (p[0] == '.' || p[0] == ',') && p.size() > 1 && p[1] >= '0' && p[1] <= '9') {
    p.remove_prefix(1);
    std::int64_t ns = 0;
    int digits = 0;
    while (!p.empty() && p[0] >= '0' && p[0] <= '9') {
      // Digits past the ninth are consumed but dropped, so the value is cut off, not rounded.
      // Shorter fractions are filled up below: ".5" becomes 500000000.
      if (digits < 9) ns = ns * 10 + (p[0] - '0'), ++digits;
      p.remove_prefix(1);
    }
    for (; digits < 9; ++digits) ns *= 10;
    t.Nanosecond = static_cast<std::int32_t>(ns);
  }
  if (oid == 1266) {
    // A zone is mandatory for 1266. For 1083 this block is skipped, and a zone would be refused as
    // extra text.
    if (p.empty() || (p[0] != '+' && p[0] != '-')) return fail(Sprintf("cannot parse %q as \"-07\"", p));
    int sign = p[0] == '-' ? -1 : 1;
    p.remove_prefix(1);
    int oh = 0, om = 0, os = 0;
    if (!two(oh)) return fail(Sprintf("cannot parse %q as \"07\"", p));
    if (zoneParts >= 1 && (!colon() || !two(om))) return fail(Sprintf("cannot parse %q as \":00\"", p));
    if (zoneParts == 2 && (!colon() || !two(os))) return fail(Sprintf("cannot parse %q as \":00\"", p));
    t.Offset = sign * (oh * 3600 + om * 60 + os);
    t.HasZone = true;
  }
  if (!p.empty()) return fail(Sprintf("extra text: %q", p));
  t.Hour = add24 ? 24 : h;
  t.Minute = mi;
  t.Second = se;
  return t;
}

// Names are joined by a comma without a space; an empty list gives an empty string.
std::string ConvertOidsToString(std::span<const std::uint32_t> oids) {
  std::string out;
  for (std::size_t i = 0; i < oids.size(); ++i) {
    if (i) out += ',';
    out += oid::TypeName(oids[i]);
  }
  return out;
}

}  // namespace drovik
