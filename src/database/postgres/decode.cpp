#include "database/postgres/decode.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "database/postgres/types.h"
#include "platform/text/encoding.h"

namespace vorn::database::postgres {

using platform::sql::Time;
using platform::sql::Value;

Decoder DecoderFor(unsigned o) {
  switch (o) {
    case oid::Int2:
    case oid::Int4:
    case oid::Int8: return Decoder::Int;
    case oid::Float4: return Decoder::Float4;
    case oid::Float8: return Decoder::Float8;
    case oid::Bool: return Decoder::Bool;
    case oid::Bytea: return Decoder::Bytea;
    case oid::Date: return Decoder::Date;
    case oid::Time: return Decoder::Time;
    case oid::TimeTZ: return Decoder::TimeTZ;
    case oid::Timestamp: return Decoder::Timestamp;
    case oid::TimestampTZ: return Decoder::TimestampTZ;
    default: return Decoder::Text;
  }
}

namespace {

// A cursor over the text being parsed.
struct Cursor {
  const char* p;
  const char* end;
  bool at(char c) const { return p < end && *p == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++p;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, std::int32_t& out) {
    if (end - p < n) return false;
    std::int32_t v = 0;
    for (int i = 0; i < n; ++i) {
      char c = p[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    p += n;
    out = v;
    return true;
  }
  // At least n digits, as many as there are.
  bool atLeast(int n, std::int64_t& out) {
    const char* start = p;
    std::int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - start < 18) v = v * 10 + (*p++ - '0');
    if (p - start < n) return false;
    out = v;
    return true;
  }
};

bool parseDate(Cursor& c, Time& t) {
  std::int64_t y = 0;
  if (!c.atLeast(4, y) || !c.eat('-') || !c.digits(2, t.Month) || !c.eat('-') || !c.digits(2, t.Day)) return false;
  t.Year = y;
  return t.Month >= 1 && t.Month <= 12 && t.Day >= 1 && t.Day <= 31;
}

bool parseClock(Cursor& c, Time& t) {
  if (!c.digits(2, t.Hour) || !c.eat(':') || !c.digits(2, t.Minute) || !c.eat(':') || !c.digits(2, t.Second))
    return false;
  if (c.eat('.')) {
    std::int32_t ns = 0;
    int n = 0;
    while (c.p < c.end && *c.p >= '0' && *c.p <= '9') {
      if (n < 9) {
        ns = ns * 10 + (*c.p - '0');
        ++n;
      }
      ++c.p;
    }
    if (n == 0) return false;
    for (; n < 9; ++n) ns *= 10;
    t.Nanosecond = ns;
  }
  return t.Hour <= 24 && t.Minute <= 59 && t.Second <= 60;
}

// "+HH", "+HH:MM" or "+HH:MM:SS" (also "-").
bool parseZone(Cursor& c, Time& t) {
  int sign = 0;
  if (c.eat('+')) sign = 1;
  else if (c.eat('-')) sign = -1;
  else return false;
  std::int32_t h = 0, m = 0, s = 0;
  if (!c.digits(2, h)) return false;
  if (c.eat(':')) {
    if (!c.digits(2, m)) return false;
    if (c.eat(':') && !c.digits(2, s)) return false;
  }
  t.Offset = sign * (h * 3600 + m * 60 + s);
  t.HasZone = true;
  return true;
}

// " BC" after a date: year N BC is astronomical year 1 - N.
void parseEra(Cursor& c, Time& t) {
  if (c.end - c.p == 3 && c.p[0] == ' ' && c.p[1] == 'B' && c.p[2] == 'C') {
    t.Year = 1 - t.Year;
    c.p += 3;
  }
}

}  // namespace

bool ParseTime(Decoder d, std::string_view s, Time& t) {
  t = Time{};
  Cursor c{s.data(), s.data() + s.size()};
  switch (d) {
    case Decoder::Date:
      if (!parseDate(c, t)) return false;
      parseEra(c, t);
      break;
    case Decoder::Time:
      if (!parseClock(c, t)) return false;
      break;
    case Decoder::TimeTZ:
      if (!parseClock(c, t) || !parseZone(c, t)) return false;
      break;
    case Decoder::Timestamp:
    case Decoder::TimestampTZ:
      if (!parseDate(c, t) || !c.eat(' ') || !parseClock(c, t)) return false;
      if (d == Decoder::TimestampTZ && !parseZone(c, t)) return false;
      parseEra(c, t);
      break;
    default: return false;
  }
  return c.p == c.end;
}

bool DecodeBytea(std::string_view s, std::string& out) {
  // Each byte's value as a hex digit, -1 for the others: one look-up per digit.
  static constexpr auto kHex = [] {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<std::int8_t>(platform::text::HexDigit(static_cast<char>(c)));
    return t;
  }();
  out.clear();
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    if (s.size() % 2 != 0) return false;
    out.resize((s.size() - 2) / 2);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 2, j = 0; i < s.size(); i += 2, ++j) {
      const int hi = kHex[p[i]], lo = kHex[p[i + 1]];
      if ((hi | lo) < 0) return false;
      out[j] = static_cast<char>(hi << 4 | lo);
    }
    return true;
  }
  // Escape form: "\\" is a backslash, "\ooo" an octal byte, everything else itself.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    if (i + 3 >= s.size()) return false;
    int v = 0;
    for (int k = 1; k <= 3; ++k) {
      char ch = s[i + k];
      if (ch < '0' || ch > '7') return false;
      v = v * 8 + (ch - '0');
    }
    if (v > 255) return false;
    out += static_cast<char>(v);
    i += 3;
  }
  return true;
}

bool DecodeText(Decoder d, std::string_view s, Value& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  switch (d) {
    case Decoder::Text: out.setText().assign(s); return true;
    case Decoder::Int: {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec != std::errc() || p != e) return false;
      out = Value(v);
      return true;
    }
    case Decoder::Float4: {
      float v = 0;
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec != std::errc() || p != e) return false;
      out = Value(v);
      return true;
    }
    case Decoder::Float8: {
      double v = 0;
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec != std::errc() || p != e) return false;
      out = Value(v);
      return true;
    }
    case Decoder::Bool:
      if (s == "t") out = Value(true);
      else if (s == "f") out = Value(false);
      else return false;
      return true;
    case Decoder::Bytea: {
      std::string& dst = out.setBytes();
      return DecodeBytea(s, dst);
    }
    default: {
      Time t;
      if (!ParseTime(d, s, t)) return false;
      out = Value(t);
      return true;
    }
  }
}

}  // namespace vorn::database::postgres
