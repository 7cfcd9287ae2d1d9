/*
 * Converts values delivered by a database driver into JSON values with fixed text forms. A
 * column's type name is first reduced to a wireType; wireValue then switches on the kind of the
 * value and consults that type only for bytes and times. Times are laid out by the append
 * templates in a buffer on the stack, whichever entry point asks for them. The OceanBase and
 * openGauss converters stand beside this path and borrow its parts: the timestamp and vector ones
 * go through wireValue for input they do not read directly. Nothing mutable is shared between
 * calls, and a value without a form comes back as an error.
 */
#include "database/wire.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/text/encoding.h"
#include "platform/text/float.h"
#include "platform/text/unicode.h"

namespace vorn::database {

namespace json = platform::json;
namespace sql = platform::sql;
namespace text = platform::text;
using platform::Fail;
using platform::Result;

namespace {

// A double holds every integer up to 2^53 exactly, but not 2^53 + 1, so a JSON reader that uses
// doubles would silently change larger ones.
constexpr std::int64_t kExact = std::int64_t{1} << 53;  // integers below this in size are JSON numbers

// A short text built in place: a time's wire form is made without a heap block of its own.
class shortText {
 public:
  // Neither this nor append checks the room left; what a caller writes in total must fit the 128
  // bytes.
  void operator+=(char c) { buf_[n_++] = c; }
  void append(const char* from, const char* to) {
    std::memcpy(buf_ + n_, from, static_cast<std::size_t>(to - from));
    n_ += static_cast<std::size_t>(to - from);
  }
  void append(const char* from, std::size_t n) { append(from, from + n); }
  // The view points into this object and must be used before the object goes out of scope.
  std::string_view view() const { return {buf_, n_}; }

 private:
  // The longest form: a 19-digit signed year and every other field at its widest.
  char buf_[128];
  std::size_t n_ = 0;
};

template <class Out>
void appendInt(Out& out, std::int64_t v, int width) {
  // The magnitude is taken in unsigned arithmetic because the smallest int64 has no positive
  // counterpart; 0 - u wraps to the right value, 2^63.
  std::uint64_t u = static_cast<std::uint64_t>(v);
  if (v < 0) {
    out += '-';
    u = 0 - u;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  (void)ec;
  // The width counts digits without the sign, so -5 at width 2 gives -05. A longer number is
  // written whole, never cut.
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

template <class Out>
void appendDate(Out& out, const sql::Time& t) {
  appendInt(out, t.Year, 4);
  out += '-';
  appendInt(out, t.Month, 2);
  out += '-';
  appendInt(out, t.Day, 2);
}

// hh:mm:ss, then up to nine fraction digits without trailing zeros.
template <class Out>
void appendClock(Out& out, const sql::Time& t) {
  appendInt(out, t.Hour, 2);
  out += ':';
  appendInt(out, t.Minute, 2);
  out += ':';
  appendInt(out, t.Second, 2);
  if (t.Nanosecond <= 0) return;
  char digits[9];
  std::int32_t ns = t.Nanosecond;
  // Filling all nine places from the right keeps the leading zeros: 5000000 ns gives 005000000,
  // which is trimmed to .005.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, static_cast<std::size_t>(n));
}

// "Z" for UTC, else a sign and hh:mm (seconds of an offset are not shown).
template <class Out>
void appendZone(Out& out, const sql::Time& t) {
  if (t.Offset == 0) {
    out += 'Z';
    return;
  }
  // Division truncates toward zero and the sign is taken after it: -19800 seconds give -330
  // minutes and -05:30, while -30 seconds give +00:00.
  std::int32_t minutes = t.Offset / 60;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  appendInt(out, minutes / 60, 2);
  out += ':';
  appendInt(out, minutes % 60, 2);
}

json::Value integerValue(std::int64_t i) {
  // Both bounds are exclusive: 9007199254740991 stays a number and 9007199254740992 becomes text.
  if (i > -kExact && i < kExact) return json::Value(i);
  return json::Value(std::to_string(i));
}

json::Value unsignedValue(std::uint64_t u) {
  if (u < static_cast<std::uint64_t>(kExact)) return json::Value(u);
  return json::Value(std::to_string(u));
}

json::Value floatValue(double d) {
  // JSON has no number for these values, so they travel as text.
  if (std::isnan(d)) return json::Value("NaN");
  if (std::isinf(d)) return json::Value(d > 0 ? "+Inf" : "-Inf");
  return json::Value(d);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The month must already be known to be 1 to 12, as it indexes the table. 2000 is a leap year,
// 1900 is not.
int daysIn(int month, std::int64_t year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return days[month - 1];
}

// "YYYY-MM-DD hh:mm:ss" with an optional fraction after the seconds ("." or ","; digits past the
// ninth are dropped), with the calendar's ranges checked.
bool parseServerTimestamp(std::string_view s, sql::Time& t) {
  // Reads exactly n digits into a field of whatever integer type it has; a sign or a space makes
  // it fail.
  auto num = [&](std::size_t at, std::size_t n, auto& out) {
    if (at + n > s.size()) return false;
    long v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!isDigit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    return true;
  };
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  // From here on a false result can leave t partly filled, so callers must not use it then.
  t = sql::Time{};
  if (!num(0, 4, t.Year) || !num(5, 2, t.Month) || !num(8, 2, t.Day) || !num(11, 2, t.Hour) ||
      !num(14, 2, t.Minute) || !num(17, 2, t.Second))
    return false;
  std::size_t i = 19;
  // The separator is consumed only when a digit follows. A text ending in a bare point stops here
  // and is refused by the length check below.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && isDigit(s[i + 1])) {
    ++i;
    std::int32_t ns = 0;
    int n = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (n < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++n;
      }
    }
    // Scales a short fraction to nanoseconds: .5 is read as 5 and multiplied by ten eight times,
    // giving 500000000.
    for (; n < 9; ++n) ns *= 10;
    t.Nanosecond = ns;
  }
  if (i != s.size()) return false;
  // The month is tested before daysIn is called, which depends on it. A zero date such as
  // 0000-00-00 fails here.
  if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > daysIn(t.Month, t.Year)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59) return false;
  t.HasZone = true;
  return true;
}

const platform::Error& invalidText() {
  static const platform::Error e("数据库返回了无效的 UTF-8 文本");
  return e;
}

}  // namespace

// The same checker the JSON writer uses, so text accepted here is never rewritten as U+FFFD later.
bool validWireText(std::string_view sv) noexcept {
  return text::ValidUTF8(sv);
}

wireType wireTypeOf(std::string_view databaseTypeName) {
  std::string t = text::ToUpper(databaseTypeName);
  // The prefix is nine characters with its space, so an unsigned type is classified like its plain
  // form.
  if (t.starts_with("UNSIGNED ")) t.erase(0, 9);
  wireType w;
  static constexpr std::string_view binary[] = {"RAW",  "BYTEA",    "BINARY",     "VARBINARY", "BLOB",
                                                "TINYBLOB", "MEDIUMBLOB", "LONGBLOB", "LONG RAW"};
  // Names are compared whole: one with a length attached, such as VARBINARY(16), would not match
  // and would keep the Text default.
  for (std::string_view b : binary) {
    if (t == b) w.bytes = wireType::Bytes::Binary;
  }
  if (t == "BIT") w.bytes = wireType::Bytes::Bit;
  if (t == "DATE") {
    w.time = wireType::Time::Date;
  } else if (t == "TIME") {
    w.time = wireType::Time::Clock;
  } else if (t == "TIMETZ" || t == "TIME WITH TIME ZONE") {
    w.time = wireType::Time::ClockZone;
  } else if (t == "DATETIME" || t == "TIMESTAMP" || t == "TIMESTAMP WITHOUT TIME ZONE") {
    // A name matched by none of these keeps the RFC 3339 default, so its offset is written out.
    w.time = wireType::Time::DateTime;
  }
  return w;
}

namespace {

template <class Out>
void appendWireTime(Out& out, const sql::Time& t, wireType::Time form) {
  switch (form) {
    case wireType::Time::Date: appendDate(out, t); break;
    case wireType::Time::Clock: appendClock(out, t); break;
    case wireType::Time::ClockZone:
      appendClock(out, t);
      appendZone(out, t);
      break;
    case wireType::Time::DateTime:
      appendDate(out, t);
      out += ' ';
      appendClock(out, t);
      break;
    case wireType::Time::RFC3339:
      appendDate(out, t);
      out += 'T';
      appendClock(out, t);
      appendZone(out, t);
      break;
  }
}

// Bytes as base64; a short value is encoded in place rather than into a text of its own first.
json::Value base64Value(std::string_view bytes) {
  char buf[256];
  // 256 characters of base64 hold 192 bytes; a longer value takes the allocating path.
  if (text::Base64EncodedSize(bytes.size()) > sizeof buf) return json::Value(text::Base64Encode(bytes));
  text::Base64EncodeTo(bytes, buf);
  return json::Value(std::string_view(buf, text::Base64EncodedSize(bytes.size())));
}

}  // namespace

std::string wireTime(const sql::Time& t, wireType::Time form) {
  shortText out;
  appendWireTime(out, t, form);
  return std::string(out.view());
}

Result<json::Value> wireValue(std::string_view databaseTypeName, const sql::Value& v) {
  // Classifies the name on each call; a loop over rows can do that once per column and use the
  // overload below.
  return wireValue(wireTypeOf(databaseTypeName), v);
}

Result<json::Value> wireValue(const wireType& type, const sql::Value& v) {
  switch (v.kind()) {
    case sql::Value::Kind::Null: return json::Value();
    case sql::Value::Kind::Bool: return json::Value(v.boolean());
    case sql::Value::Kind::Int64: return integerValue(v.int64());
    case sql::Value::Kind::Uint64: return unsignedValue(v.uint64());
    // Widening keeps the exact single-precision value, so 0.1f becomes 0.10000000149011612 and not
    // 0.1.
    case sql::Value::Kind::Float: return floatValue(static_cast<double>(v.float32()));
    case sql::Value::Kind::Double: return floatValue(v.float64());
    case sql::Value::Kind::Text: {
      // Text is checked too: invalid UTF-8 would otherwise be replaced when the row is written
      // as JSON, changing the data without a word.
      const std::string& s = v.text();
      if (!validWireText(s)) return Fail(invalidText());
      return json::Value(std::string_view(s));
    }
    case sql::Value::Kind::Bytes: {
      const std::string& b = v.bytes();
      switch (type.bytes) {
        case wireType::Bytes::Binary: return base64Value(b);
        case wireType::Bytes::Bit:
          // NUL is valid UTF-8, so it needs its own test: a single zero byte becomes AA== instead
          // of a text holding a NUL.
          if (!validWireText(b) || b.find('\0') != std::string::npos) return json::Value(text::Base64Encode(b));
          return json::Value(std::string_view(b));
        case wireType::Bytes::Text:
          // Outside the binary and bit types nothing is substituted for undecodable bytes; the
          // value fails.
          if (!validWireText(b)) return Fail("数据库返回了没有可用文本编码的字节");
          return json::Value(std::string_view(b));
      }
      break;
    }
    case sql::Value::Kind::Time: {
      shortText out;
      appendWireTime(out, v.time(), type.time);
      return json::Value(out.view());
    }
    default: break;
  }
  return Fail("数据库返回了未支持的值编码");
}

Result<json::Value> oceanTimestamp(const sql::Value& v) {
  // wireTypeOf has no entry for this name, so it yields the RFC 3339 default.
  static const wireType zoned = wireTypeOf("TIMESTAMP WITH TIME ZONE");
  sql::Time t;
  // The usual case at once: a text that parses is plain ASCII, so the checks below pass it.
  if (v.kind() == sql::Value::Kind::Text && parseServerTimestamp(v.text(), t)) {
    shortText out;
    appendWireTime(out, t, wireType::Time::RFC3339);
    return json::Value(out.view());
  }
  // Timestamp text delivered as bytes becomes a string here and is parsed below. A native time
  // value is already RFC 3339, whose T in place of the space makes the parse fail, so it is
  // returned as it is.
  auto w = wireValue(zoned, v);
  if (!w || !w->isString()) return w;
  if (!parseServerTimestamp(w->asString(), t)) return w;
  return json::Value(wireTime(t, wireType::Time::RFC3339));
}

Result<json::Value> oceanBit(const sql::Value& v) {
  std::uint64_t u = 0;
  switch (v.kind()) {
    case sql::Value::Kind::Null: return json::Value();
    case sql::Value::Kind::Uint64: u = v.uint64(); break;
    case sql::Value::Kind::Int64:
      // A negative integer is refused rather than reinterpreted as a pattern of 64 bits.
      if (v.int64() < 0) return Fail("数据库返回了未支持的位串编码");
      u = static_cast<std::uint64_t>(v.int64());
      break;
    case sql::Value::Kind::Bytes: return json::Value("b64:" + text::Base64Encode(v.bytes()));
    default: return Fail("数据库返回了未支持的位串编码");
  }
  std::string out = "bit-value:";
  // Zero has 64 leading zero bits, so the loop below would write no digit at all.
  if (u == 0) {
    out += '0';
  } else {
    // Starts at the highest set bit: 5 has 61 leading zeros, so i runs from 2 to 0 and gives 101.
    // The column's declared width is not restored, so bit(8) also yields 101.
    for (int i = 63 - std::countl_zero(u); i >= 0; --i) out += (u >> i & 1) ? '1' : '0';
  }
  return json::Value(out);
}

Result<json::Value> oceanSpatial(const sql::Value& v) {
  if (v.isNull()) return json::Value();
  if (v.kind() == sql::Value::Kind::Bytes) return json::Value(text::Base64Encode(v.bytes()));
  return Fail("数据库返回了未支持的空间值编码");
}

Result<json::Value> openGaussVectorWire(const sql::Value& v) {
  if (v.isNull()) return json::Value();
  // The default type treats bytes as text, so the hex may arrive as either; an error from
  // wireValue is replaced by the message below.
  auto w = wireValue(wireType{}, v);
  if (!w || !w->isString()) return Fail("向量未返回十六进制编码");
  auto bytes = text::HexDecode(w->asString());
  if (!bytes || bytes->size() < 4) return Fail("向量二进制数据无效");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  // The header is a big-endian dimension in two bytes, then two bytes that must be zero. Dimension
  // 3 therefore needs exactly 4 + 4 * 3 = 16 bytes.
  const std::size_t dim = std::size_t{p[0]} << 8 | p[1];
  const bool reservedZero = p[2] == 0 && p[3] == 0;
  // The exact length test is what keeps the coefficient reads below inside the buffer.
  if (dim < 1 || dim > 16000 || bytes->size() != 4 + 4 * dim || !reservedZero)
    return Fail("向量维度或二进制长度无效");
  std::string out = "[";
  out.reserve(2 + dim * 12);
  for (std::size_t i = 0; i < dim; ++i) {
    const unsigned char* c = p + 4 + 4 * i;
    // Assembling the bytes by shifts gives the same result on any host byte order: 3F 80 00 00 is
    // 1.
    const std::uint32_t bits = std::uint32_t{c[0]} << 24 | std::uint32_t{c[1]} << 16 | std::uint32_t{c[2]} << 8 | c[3];
    const double d = static_cast<double>(std::bit_cast<float>(bits));
    // One NaN or infinity refuses the whole vector, as no coefficient is dropped or replaced.
    if (!std::isfinite(d)) return Fail("向量含非有限系数");
    if (i > 0) out += ',';
    out += text::FormatFloat(d, 'g', -1, 64);
  }
  out += ']';
  return json::Value(out);
}

}  // namespace vorn::database
