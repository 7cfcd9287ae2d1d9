/*
 * Turns one input value and a field type into a key, the same for spellings that count as equal,
 * and a typed value to write. valueInto hands both to dispatch, which picks a reader by field
 * kind; the reader checks the input, fills the caller's valueResult in place and ends in accept or
 * refuse. Kinds handled elsewhere go through a table of function pointers, where an empty entry
 * means refusal. Results keep their string buffers, so one valueResult can serve many calls. The
 * functions after the unnamed namespace wrap the same readers for callers that need one step
 * alone.
 */
#include "transfer/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/text/encoding.h"
#include "platform/text/unicode.h"
#include "transfer/catalog_references.h"
#include "transfer/helpers.h"
#include "transfer/interval.h"
#include "transfer/json_members.h"
#include "transfer/kingbase_values.h"
#include "transfer/ocean_choice.h"
#include "transfer/ocean_collection.h"
#include "transfer/opengauss_native.h"
#include "transfer/pg_array.h"
#include "transfer/pg_char.h"

namespace vorn::transfer {

namespace text = platform::text;
namespace ptime = platform::time;

// A JSON number keeps its written text, so digits that a double would lose still reach
// splitDecimal. Arrays and objects become Other, which readScalarText turns down.
inputValue::inputValue(const platform::json::Value& v) {
  using K = platform::json::Value::Kind;
  switch (v.kind()) {
    case K::Null:
      break;
    case K::Bool:
      type_ = type::Bool;
      bool_ = v.asBool();
      break;
    case K::Number:
      type_ = type::Number;
      text_ = v.numberText();
      break;
    case K::String:
      type_ = type::String;
      text_ = v.asString();
      break;
    default:
      type_ = type::Other;
      break;
  }
}

namespace {

// Each topic sets its entries here when it becomes part of the engine. Until then every value
// of its kind is refused.
constinit const valueSuppliers engineSuppliers{
    .pgArrayValue = pgArrayValue,
    .pgArrayWireValue = pgArrayWireValue,
    .kingbaseBinaryValue = kingbaseBinaryValue,
    .kingbaseCompatibilityBitValue = kingbaseCompatibilityBitValue,
    .kingbaseNamespaceValue = kingbaseNamespaceValue,
    .oceanChoiceValue = oceanChoiceValue,
    .needsExactFloat = needsExactFloat,
    .oceanCollectionValue = oceanCollectionValue,
    .oceanBitmapValue = oceanBitmapValue,
    .pgNativeTextValue = pgNativeTextValue,
    .openGaussRawValue = openGaussRawValue,
    .openGaussSparseValue = openGaussSparseValue,
    .pgCatalogReferenceValue = pgCatalogReferenceValue,
};

// ---------------------------------------------------------------------------------------------
// Small text helpers.

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, so callers that need at least one digit test for emptiness themselves.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Bytes outside A-Z and a-z must match exactly, so letters beyond ASCII are not folded here.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// A string every text-based kind accepts: valid UTF-8 without NUL. ASCII is checked eight bytes
// at a time; only texts with other bytes go through the full decoder.
bool plainString(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  // Both tests treat the eight bytes alike, so the byte order of the machine does not matter.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Any byte with its high bit set, or any zero byte, ends the fast path.
    if ((w & 0x8080808080808080ULL) != 0) break;
    // Subtracting 1 from a zero byte borrows into its high bit: 0x00 becomes 0xFF, while 0x01
    // becomes 0x00. This works because the line above has already ruled out bytes whose high bit
    // was set.
    if (((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL) != 0) return false;
  }
  // Starts at the block that ended the fast path, or at the last bytes that do not fill a block.
  // Everything before i is ASCII, so no multi-byte sequence is cut.
  for (size_t j = i; j < n; ++j) {
    unsigned char c = static_cast<unsigned char>(p[j]);
    if (c == 0) return false;
    // NUL is valid UTF-8, so the decoder alone would let it through; the rest is searched for it
    // separately.
    if (c >= 0x80) return std::memchr(p + j, 0, n - j) == nullptr && text::ValidUTF8(s.substr(j));
  }
  return true;
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64 text has 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Fraction digits of a nanosecond count without trailing zeros, after a point; nothing for 0.
void appendFraction(std::string& out, int64_t nanos, int maxDigits = 9) {
  if (nanos == 0) return;
  char buf[9];
  // Fills all nine places so that leading zeros survive: 5000000 becomes "005000000" and is
  // written as ".005".
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  // Digits past maxDigits are cut, not rounded: 123456789 with a limit of 6 gives ".123456".
  int n = maxDigits;
  while (n > 0 && buf[n - 1] == '0') --n;
  // A small count can lose all its digits to the limit, as 500 does with 6 digits; then the point
  // is left out too.
  if (n == 0) return;
  out += '.';
  out.append(buf, static_cast<size_t>(n));
}

// A decimal integer as Go's Atoi takes it: an optional sign and digits, within int64.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !allDigits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because v * 10 + d would wrap silently in unsigned arithmetic.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) {
    // The negative side reaches one further than the positive one, so 9223372036854775808 passes
    // here and is refused without the minus sign.
    if (v > uint64_t{1} << 63) return std::nullopt;
    // Negating in unsigned arithmetic avoids signed overflow for the smallest int64, whose
    // magnitude has no positive int64.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Standard base64 with padding, appended.
void appendBase64(std::string& out, std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t at = out.size();
  // Each started group of three bytes takes four characters, so 4 bytes need 8. The space is made
  // once and then filled through w.
  out.resize(at + (n + 2) / 3 * 4);
  char* w = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = alphabet[v >> 18];
    *w++ = alphabet[(v >> 12) & 63];
    *w++ = alphabet[(v >> 6) & 63];
    *w++ = alphabet[v & 63];
  }
  // One or two bytes are left over. The single byte 0x41 gives "QQ==", while two bytes give three
  // letters and one "=".
  if (i < n) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    *w++ = alphabet[v >> 18];
    *w++ = alphabet[(v >> 12) & 63];
    *w++ = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
}

// ---------------------------------------------------------------------------------------------
// Result helpers: write into the caller's result, keeping its buffers.

void setText(writeValue& w, std::string_view s) {
  // Assigning to a string that is already there keeps its capacity, which saves an allocation when
  // a result is used again.
  if (auto* p = std::get_if<std::string>(&w)) {
    p->assign(s);
  } else {
    w.emplace<std::string>(s);
  }
}

// Hands out an empty string inside w for building the text in place. Whatever w held before is
// gone, so call it after the last read of the old value.
std::string& textBuffer(writeValue& w) {
  if (auto* p = std::get_if<std::string>(&w)) {
    p->clear();
    return *p;
  }
  return w.emplace<std::string>();
}

// Returns false so that a reader can leave with "return refuse(r)". It also wipes a half-built
// key, which lets readers write the key before their last check.
bool refuse(valueResult& r) {
  r.key.clear();
  r.write = std::monostate{};
  r.ok = false;
  return false;
}

// Sets the flag alone; the key and the write value must be in place before the call.
bool accept(valueResult& r) {
  r.ok = true;
  return true;
}

// Adopts the result of a function that returns one by value, and strips key and write value if it
// was refused. Callers then return r.ok.
void take(valueResult& r, valueResult&& from) {
  r = std::move(from);
  if (!r.ok) refuse(r);
}

// ---------------------------------------------------------------------------------------------
// Scalar text.

// The text of a value, in a buffer of the caller's frame.
struct scalarBuffer {
  // The text may point into small, into large or into the input value itself. The buffer must
  // therefore stay where it is, and outlive each use of text.
  char small[32];
  std::string large;
  std::string_view text;
};

// The shortest text of a float at its width, in the general layout of the "f:" key: exponent
// form (d.ddde±XX) when the leading digit's exponent is below -4 or at least 6, else plain.
void appendShortestFloat(std::string& out, double v, int bits) {
  // The shortest scientific form supplies the digits and the exponent; the code below only lays
  // them out anew. Narrowing to float first matters: 0.1 at 32 bits then gives "0.1", not the
  // longer digits of its double.
  char buf[48];
  std::to_chars_result r = bits == 32
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                               std::chars_format::scientific)
                               : std::to_chars(buf, buf + sizeof buf, v,
                                               std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (s == "inf" || s == "-inf") {
    out += s[0] == '-' ? "-Inf" : "+Inf";
    return;
  }
  if (s == "nan" || s == "-nan") {
    out += "NaN";
    return;
  }
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // std::from_chars does not take a leading plus sign, so it is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  // Collects the mantissa without its point, giving digits d1 d2 d3... with the point understood
  // after d1. The loop that drops trailing zeros keeps at least one digit, so zero comes out as
  // "0".
  char digits[32];
  size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (neg) out += '-';
  // Exponent form: 1234567 has exponent 6 and becomes "1.234567e+06", and 0.00001 becomes "1e-05".
  // The exponent has at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    appendInt(out, a);
    return;
  }
  // For 0.00012 the exponent is -4, so three zeros follow the point before the digits "12".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  // The number of digits before the point. For 1500 it is 4 with digits "15", so two zeros are
  // added; for 12.5 it is 2, and the point goes after "12".
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
  } else {
    out.append(digits, intDigits);
    out += '.';
    out.append(digits + intDigits, nd - intDigits);
  }
}

// Numbers and strings are passed through as written, other numeric kinds are formatted into b.
// Null, Bool and Other return false and leave b.text untouched.
bool readScalarText(const inputValue& v, scalarBuffer& b) {
  using T = inputValue::type;
  switch (v.kind()) {
    case T::String:
    case T::Number:
      b.text = v.text();
      return true;
    case T::Int: {
      auto r = std::to_chars(b.small, b.small + sizeof b.small, v.int64());
      b.text = std::string_view(b.small, static_cast<size_t>(r.ptr - b.small));
      return true;
    }
    case T::Uint: {
      auto r = std::to_chars(b.small, b.small + sizeof b.small, v.uint64());
      b.text = std::string_view(b.small, static_cast<size_t>(r.ptr - b.small));
      return true;
    }
    case T::Float32:
      b.large.clear();
      appendShortestFloat(b.large, v.float32(), 32);
      b.text = b.large;
      return true;
    case T::Float64:
      b.large.clear();
      appendShortestFloat(b.large, v.float64(), 64);
      b.text = b.large;
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Decimal numbers.

constexpr size_t maxNumberText = 10240;
// Bounds the written exponent on either side of zero, which also keeps the later digit arithmetic
// far from int64 overflow.
constexpr int64_t maxExponent = 100000;
// Limits how long a short text such as "1e100000" may grow when numericInto writes it out in plain
// digits.
constexpr int64_t maxPlainDigits = 120000;

// A number text split as the decimal number pattern reads it. The significant digits D are
// the slice [first, last] of the concatenated integer and fraction digits.
struct decimalSplit {
  // Both slices view the text that was split, so that text must outlive this struct.
  std::string_view intDigits;
  std::string_view fracDigits;
  bool negative = false;
  bool zero = true;
  size_t first = 0;  // index of the first non-zero digit
  size_t count = 0;  // number of significant digits (len D)
  int64_t exponent = 0;

  // Indexes both slices as if they were joined: in "12.5" index 2 is the "5".
  char at(size_t i) const {
    return i < intDigits.size() ? intDigits[i] : fracDigits[i - intDigits.size()];
  }
  // Copies the significant digits across the point. For "0.05" first is 2 and count is 1, so
  // nothing comes from the integer slice and "5" from the fraction.
  void appendDigits(std::string& out) const {
    size_t end = first + count;
    size_t n = intDigits.size();
    if (first < n) out.append(intDigits.substr(first, std::min(end, n) - first));
    if (end > n) {
      size_t from = first > n ? first - n : 0;
      out.append(fracDigits.substr(from, end - n - from));
    }
  }
};

// "(?i)^([+-]?)(?:(\d+)(?:\.(\d*))?|\.(\d+))(?:e([+-]?\d+))?$", the exponent within ±100000.
bool splitDecimal(std::string_view s, decimalSplit& d) {
  if (s.size() > maxNumberText) return false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    d.negative = s[i] == '-';
    ++i;
  }
  size_t a = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  d.intDigits = s.substr(a, i - a);
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    size_t b = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    d.fracDigits = s.substr(b, i - b);
  }
  // Accepts "5." and ".5", but not a lone point or a sign without digits.
  if (d.intDigits.empty() && (!point || d.fracDigits.empty())) return false;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      ++i;
    }
    size_t b = i;
    while (i < s.size() && isDigit(s[i])) {
      // Stops growing once the limit is passed, so a long row of exponent digits cannot overflow
      // and is still refused below.
      if (exp <= maxExponent) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == b) return false;
    if (exp > maxExponent) return false;
    if (eneg) exp = -exp;
  }
  // Blanks, a second point or other leftovers end here, since the whole text must be consumed.
  if (i != s.size()) return false;
  size_t total = d.intDigits.size() + d.fracDigits.size();
  size_t first = 0;
  while (first < total && d.at(first) == '0') ++first;
  // The sign and the exponent of a zero are dropped, so "-0.00", "0e5" and "0" give the same
  // split.
  if (first == total) {
    d.zero = true;
    d.negative = false;
    d.count = 0;
    d.exponent = 0;
    return true;
  }
  // A non-zero digit exists at this point, so the backward search is sure to stop.
  size_t last = total - 1;
  while (d.at(last) == '0') --last;
  d.zero = false;
  d.first = first;
  d.count = last - first + 1;
  int64_t lenL = static_cast<int64_t>(total - first);
  // Makes the value equal D × 10^E with D free of trailing zeros. For "12.50" D is 125 and E = 0 +
  // 4 - 2 - 3 = -1; for "1200" D is 12 and E is 2.
  d.exponent = exp + lenL - static_cast<int64_t>(d.fracDigits.size()) -
               static_cast<int64_t>(d.count);
  return true;
}

// The slices in d may point into b, so the caller keeps b alive for as long as it uses d.
bool splitValue(const inputValue& v, decimalSplit& d, scalarBuffer& b) {
  if (!readScalarText(v, b)) return false;
  return splitDecimal(b.text, d);
}

// Decimal magnitude limits 2^n for the integer widths.
std::string_view powerOfTwoDigits(int n) {
  // Covers the usual widths without big-integer work; an empty answer makes numericInto compute
  // the limit instead.
  switch (n) {
    case 7: return "128";
    case 8: return "256";
    case 15: return "32768";
    case 16: return "65536";
    case 23: return "8388608";
    case 24: return "16777216";
    case 31: return "2147483648";
    case 32: return "4294967296";
    case 63: return "9223372036854775808";
    case 64: return "18446744073709551616";
    case 127: return "170141183460469231731687303715884105728";
    case 128: return "340282366920938463463374607431768211456";
    default: return {};
  }
}

// A signed width gives one bit to the sign: 16 bits give 2^15 as limit, or 2^16 when unsigned.
int limitExponent(const fieldType& field) {
  return field.isUnsigned ? field.size : field.size - 1;
}

// Compares the integer D × 10^E (E ≥ 0, I digits) with a decimal digit string.
int compareInteger(const decimalSplit& d, int64_t digitsLen, std::string_view limit) {
  // Neither side has leading zeros, so the one with more digits is the larger.
  if (digitsLen != static_cast<int64_t>(limit.size()))
    return digitsLen < static_cast<int64_t>(limit.size()) ? -1 : 1;
  for (size_t i = 0; i < limit.size(); ++i) {
    // Places beyond D are the zeros that the exponent stands for: 1200 is held as "12" and
    // compared as '1', '2', '0', '0'.
    char c = i < d.count ? d.at(d.first + i) : '0';
    if (c != limit[i]) return c < limit[i] ? -1 : 1;
  }
  return 0;
}

// The key text (without "n:") and the write value of a number for an integer or decimal field.
bool numericInto(const inputValue& v, const fieldType& field, valueResult& r, bool prefix) {
  decimalSplit d;
  scalarBuffer b;
  if (!splitValue(v, d, b)) return refuse(r);
  // splitDecimal clears the sign of zero, so "-0" is still accepted for an unsigned field.
  if (field.isUnsigned && d.negative) return refuse(r);
  bool integer = field.kind == FieldKind::Integer;
  r.key.clear();
  if (prefix) r.key += "n:";
  // Zero is settled before the range checks and has the bare key "0", without an exponent.
  if (d.zero) {
    r.key += '0';
    if (integer) {
      r.write = int64_t{0};
    } else {
      setText(r.write, "0");
    }
    return accept(r);
  }
  int64_t lenD = static_cast<int64_t>(d.count);
  int64_t I = std::max<int64_t>(0, lenD + d.exponent);
  int64_t F = std::max<int64_t>(0, -d.exponent);
  if (integer) {
    // D ends in a non-zero digit, so F > 0 means a true fraction; "1.0" has F = 0 and passes as an
    // integer.
    if (F > 0) return refuse(r);
    // 2^128 has 39 digits and 2^64 has 20. Longer numbers leave here, which also keeps "1e100000"
    // from being written out in full.
    if (I > (field.size == 128 ? 39 : 20)) return refuse(r);
    std::string_view limit = powerOfTwoDigits(limitExponent(field));
    // Declared outside the branch because limit may view it until the comparison is done.
    std::string computed;
    if (limit.empty()) {
      if (field.size < 1) return refuse(r);
      computed = integerMagnitudeLimit(field).str();
      limit = computed;
    }
    int c = compareInteger(d, I, limit);
    // The limit itself belongs to the negative side: with 8 signed bits -128 passes and 128 is
    // refused.
    if (d.negative ? c > 0 : c >= 0) return refuse(r);
  } else if (field.size >= 0) {
    // With precision 5 and scale 2, 999.99 fits (I = 3, F = 2) and 1000 does not, since I = 4
    // exceeds 5 - 2. Excess fraction digits are refused, not rounded.
    int64_t P = field.size;
    int64_t S = field.scale;
    if (P < 1 || S < 0 || S > P || I > P - S || F > S) return refuse(r);
  }
  if (!integer && lenD + I + F > maxPlainDigits) return refuse(r);

  // The key is sign, D, "e" and E, so "100", "1e2" and "100.0" share the key "1e2".
  if (d.negative) r.key += '-';
  d.appendDigits(r.key);
  r.key += 'e';
  appendInt(r.key, d.exponent);

  if (integer) {
    // Integers within int64 are written as a number. Larger ones that the field still allows, such
    // as the upper half of unsigned 64 bits, are written as digit text.
    int c = compareInteger(d, I, d.negative ? "9223372036854775808" : "9223372036854775807");
    if (c <= 0) {
      // At most 19 digits come in here, so m cannot overflow; negating it unsigned also covers the
      // smallest int64.
      uint64_t m = 0;
      for (int64_t i = 0; i < I; ++i)
        m = m * 10 + static_cast<uint64_t>(i < lenD ? d.at(d.first + static_cast<size_t>(i)) - '0'
                                                    : 0);
      r.write = d.negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
      return accept(r);
    }
    std::string& w = textBuffer(r.write);
    if (d.negative) w += '-';
    d.appendDigits(w);
    // For an integer I - lenD equals E, so this puts back the zeros that were taken off D.
    w.append(static_cast<size_t>(I - lenD), '0');
    return accept(r);
  }
  std::string& w = textBuffer(r.write);
  if (d.negative) w += '-';
  if (d.exponent >= 0) {
    d.appendDigits(w);
    w.append(static_cast<size_t>(d.exponent), '0');
  } else if (F < lenD) {
    // Remembers where the digits start, after a possible minus sign. For 12.5 "125" is appended
    // and the point goes in at offset 2.
    size_t at = w.size();
    d.appendDigits(w);
    w.insert(at + static_cast<size_t>(I), 1, '.');
  } else {
    // No digit stands before the point. For 0.05 one zero is added after "0.", since F is 2 and D
    // has one digit.
    w += "0.";
    w.append(static_cast<size_t>(F - lenD), '0');
    d.appendDigits(w);
  }
  return accept(r);
}

// ---------------------------------------------------------------------------------------------
// Floats, read as Go's strconv.ParseFloat reads them: an optional sign, decimal or "0x"
// hexadecimal mantissa (hexadecimal requires a "p" exponent), underscores only between digits;
// rounded once to the width; underflow reads as zero, overflow is refused.

// Go's underscoreOK: underscores only between digits (or after a base prefix).
bool underscoreOK(std::string_view s) {
  // The class of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1_000" and "0x_1p0" pass; "1__0", "_1" and "1_.5" do not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lowerASCII(s[i]);
    if (isDigit(c) || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Returns -1 for a character that is no hexadecimal digit, in either case of letter.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = lowerASCII(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<double> parseGoFloat(std::string_view s, int bits) {
  // Kept with its sign and underscores, because their placement is checked at the end on the text
  // as written.
  std::string_view whole = s;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  // Needs a character after "0x". Otherwise the "0" counts as a decimal digit and the left-over
  // "x" refuses the text.
  if (i + 2 < s.size() && s[i] == '0' && lowerASCII(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  // Mantissa digits (without underscores and point) into a clean buffer.
  std::string digits;
  size_t fracDigits = 0;
  bool point = false, sawDigits = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the mantissa, and the text is then refused because it was not read to
      // its end.
      if (point) break;
      point = true;
      continue;
    }
    if (hex ? hexValue(c) < 0 : !isDigit(c)) break;
    sawDigits = true;
    digits += c;
    if (point) ++fracDigits;
  }
  // Words such as "inf" and "nan" hold no mantissa digit and are refused here.
  if (!sawDigits) return std::nullopt;
  int64_t exp = 0;
  char expChar = hex ? 'p' : 'e';
  bool hasExp = false;
  if (i < s.size() && lowerASCII(s[i]) == expChar) {
    hasExp = true;
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      ++i;
    }
    bool expDigits = false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      expDigits = true;
      // Stops growing at nine digits, which prevents overflow however many digits the exponent
      // has.
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
    }
    if (!expDigits) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (hex && !hasExp) return std::nullopt;
  if (i != s.size()) return std::nullopt;
  if (underscores && !underscoreOK(whole)) return std::nullopt;

  // Significant digits and the exponent of the last one.
  size_t first = 0;
  while (first < digits.size() && digits[first] == '0') ++first;
  // A zero mantissa gives zero whatever its exponent, and the sign is kept for the caller to deal
  // with.
  if (first == digits.size()) return neg ? -0.0 : 0.0;
  size_t last = digits.size() - 1;
  while (digits[last] == '0') --last;
  int64_t trailing = static_cast<int64_t>(digits.size() - 1 - last);
  std::string_view sig(digits.data() + first, last - first + 1);
  int64_t n = static_cast<int64_t>(sig.size());
  // std::from_chars receives a rebuilt text without sign, underscores, point or outer zeros.
  // "12.50e3" has digits 1250, two of them after the point and one trailing zero, so it becomes
  // "125e2".
  std::string clean(sig);
  clean += hex ? 'p' : 'e';
  int64_t e;
  int64_t lead;  // exponent of the leading digit, in the mantissa's base (bits for hex)
  if (hex) {
    // A hexadecimal digit is worth four powers of two, so moving over one digit changes the
    // exponent by 4.
    e = exp + 4 * (trailing - static_cast<int64_t>(fracDigits));
    lead = 4 * n + e;
    if (lead > 1100) return std::nullopt;
    if (lead < -1200) return neg ? -0.0 : 0.0;
  } else {
    e = exp + trailing - static_cast<int64_t>(fracDigits);
    lead = n + e - 1;
    // Values this far outside the range of a double are decided without conversion: too large is
    // refused, too small becomes a signed zero.
    if (lead > 400) return std::nullopt;
    if (lead < -400) return neg ? -0.0 : 0.0;
  }
  appendInt(clean, e);
  auto format = hex ? std::chars_format::hex : std::chars_format::scientific;
  double result = 0;
  std::errc ec;
  // Converts straight to float, because going through double would round twice and could land on a
  // neighbouring value.
  if (bits == 32) {
    float f = 0;
    ec = std::from_chars(clean.data(), clean.data() + clean.size(), f, format).ec;
    result = f;
  } else {
    ec = std::from_chars(clean.data(), clean.data() + clean.size(), result, format).ec;
  }
  if (ec == std::errc::result_out_of_range) {
    // The conversion reports overflow and underflow by the same code; the size of the leading
    // digit tells them apart.
    if (lead >= 0) return std::nullopt;  // beyond the largest value of the width
    result = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -result : result;
}

bool floatInto(const inputValue& v, const fieldType& field, valueResult& r) {
  scalarBuffer b;
  if (!readScalarText(v, b)) return refuse(r);
  // A size other than 32 is read at 64 bits.
  int bits = field.size == 32 ? 32 : 64;
  std::optional<double> f = parseGoFloat(b.text, bits);
  if (!f || *f != *f) return refuse(r);
  double d = *f;
  // Negative zero is not below 0, so it passes for an unsigned field and loses its sign in the
  // next step.
  if (field.isUnsigned && d < 0) return refuse(r);
  if (d == 0) d = 0;  // negative zero is zero
  r.key.assign("f:");
  appendShortestFloat(r.key, d, bits);
  r.write = d;
  return accept(r);
}

// ---------------------------------------------------------------------------------------------
// Dates and times.

// Exactly n digits at s[pos...].
bool digitsAt(std::string_view s, size_t pos, size_t n, int64_t& out) {
  // On failure out keeps its old value. The bounds test comes first, so a short text is refused
  // without being read past its end.
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

struct clockParts {
  int64_t hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int significant = 0;  // fraction digits without trailing zeros
};

// HH:MM:SS with an optional fraction of one to nine digits, at s[pos...].
bool clockAt(std::string_view s, size_t& pos, clockParts& c) {
  // The order matters: the length test must stand before the direct look at s[pos + 2] and s[pos +
  // 5].
  if (!digitsAt(s, pos, 2, c.hour) || pos + 8 > s.size() || s[pos + 2] != ':' ||
      !digitsAt(s, pos + 3, 2, c.minute) || s[pos + 5] != ':' ||
      !digitsAt(s, pos + 6, 2, c.second))
    return false;
  // Second 60 is refused, so leap seconds are not accepted.
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return false;
  pos += 8;
  if (pos < s.size() && s[pos] == '.') {
    size_t a = pos + 1, e = a;
    while (e < s.size() && isDigit(s[e])) ++e;
    if (e == a || e - a > 9) return false;
    // The first fraction digit is worth 100000000 nanoseconds and each next one a tenth of that:
    // ".25" gives 250000000 and ".500" counts one significant digit.
    int64_t scale = 100000000;
    c.nanos = 0;
    int sig = 0;
    for (size_t i = a; i < e; ++i) {
      c.nanos += (s[i] - '0') * scale;
      scale /= 10;
      if (s[i] != '0') sig = static_cast<int>(i - a + 1);
    }
    c.significant = sig;
    pos = e;
  }
  return true;
}

// YYYY-MM-DD with a valid calendar date, at s[pos...].
bool dateAt(std::string_view s, size_t& pos, int64_t& y, int64_t& m, int64_t& d) {
  if (!digitsAt(s, pos, 4, y) || pos + 10 > s.size() || s[pos + 4] != '-' ||
      !digitsAt(s, pos + 5, 2, m) || s[pos + 7] != '-' || !digitsAt(s, pos + 8, 2, d))
    return false;
  // The digits alone would let 2023-02-29 through; the calendar check stops it.
  if (!ptime::ValidDate(y, static_cast<int>(m), static_cast<int>(d))) return false;
  pos += 10;
  return true;
}

enum zoneForms : unsigned {
  // One bit per form, so that each caller can combine the forms its field takes.
  zoneZ = 1,
  zoneColonSeconds = 2,  // ±hh:mm:ss
  zoneColon = 4,         // ±hh:mm
  zoneCompact = 8,       // ±hhmm
  zoneHour = 16,         // ±hh
};

// A zone that is the whole rest of s (from pos), in one of the allowed forms; seconds east.
bool zoneAt(std::string_view s, size_t pos, unsigned forms, int64_t& offset) {
  std::string_view z = s.substr(pos);
  // Only the capital letter counts, and it still fails when the caller did not ask for zoneZ.
  if (z == "Z") {
    offset = 0;
    return (forms & zoneZ) != 0;
  }
  if (z.size() < 3 || (z[0] != '+' && z[0] != '-')) return false;
  int64_t hh = 0, mm = 0, ss = 0;
  bool ok = false;
  // The forms have lengths 9, 6, 5 and 3, so at most one branch can match a text. An empty or
  // partial zone is refused.
  if (z.size() == 9 && (forms & zoneColonSeconds) && z[3] == ':' && z[6] == ':') {
    ok = digitsAt(z, 1, 2, hh) && digitsAt(z, 4, 2, mm) && digitsAt(z, 7, 2, ss);
  } else if (z.size() == 6 && (forms & zoneColon) && z[3] == ':') {
    ok = digitsAt(z, 1, 2, hh) && digitsAt(z, 4, 2, mm);
  } else if (z.size() == 5 && (forms & zoneCompact)) {
    ok = digitsAt(z, 1, 2, hh) && digitsAt(z, 3, 2, mm);
  } else if (z.size() == 3 && (forms & zoneHour)) {
    ok = digitsAt(z, 1, 2, hh);
  }
  if (!ok || hh > 24 || mm > 59 || ss > 59) return false;
  offset = hh * 3600 + mm * 60 + ss;
  // The sign covers the whole sum, minutes included: "+05:30" is 19800 and "-05:30" is -19800.
  if (z[0] == '-') offset = -offset;
  return true;
}

// A short text copied with its first blank replaced by "T"; false for texts too long to be a
// time of any layout.
struct blankToT {
  // The view points into this struct's own buffer, so the struct must not be copied while text is
  // in use.
  char buf[64];
  std::string_view text;
  bool make(std::string_view s) {
    if (s.size() > sizeof buf) return false;
    std::memcpy(buf, s.data(), s.size());
    // A second blank stays as it is and makes the readers below refuse the text.
    if (void* p = std::memchr(buf, ' ', s.size())) *static_cast<char*>(p) = 'T';
    text = std::string_view(buf, s.size());
    return true;
  }
};

void appendYear(std::string& out, int64_t y) {
  // The sign is written apart so that the padding applies to the digits alone.
  if (y < 0) {
    out += '-';
    appendPadded(out, -y, 4);
  } else {
    appendPadded(out, y, 4);
  }
}

// YYYY-MM-DDTHH:MM:SS[.fraction] of an instant in UTC (no zone letter).
void appendUTC(std::string& out, ptime::Time t, char separator = 'T', int maxFraction = 9) {
  ptime::CivilDate d = t.Civil();
  appendYear(out, d.Year);
  out += '-';
  appendPadded(out, d.Month, 2);
  out += '-';
  appendPadded(out, d.Day, 2);
  out += separator;
  appendPadded(out, t.Hour(), 2);
  out += ':';
  appendPadded(out, t.Minute(), 2);
  out += ':';
  appendPadded(out, t.Second(), 2);
  appendFraction(out, t.Nanosecond(), maxFraction);
}

void appendClock(std::string& out, int64_t h, int64_t m, int64_t s, int64_t nanos) {
  appendPadded(out, h, 2);
  out += ':';
  appendPadded(out, m, 2);
  out += ':';
  appendPadded(out, s, 2);
  appendFraction(out, nanos);
}

// The offset counts seconds east, so it is subtracted to reach UTC: 10:00 at +02:00 is 08:00. This
// can move the instant to another day or year.
ptime::Time instantOf(int64_t y, int64_t mo, int64_t d, const clockParts& c, int64_t offset) {
  return ptime::Time::Date(y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(c.hour),
                           static_cast<int>(c.minute), static_cast<int>(c.second), c.nanos)
      .Add(std::chrono::seconds(-offset));
}

// A time of day: "^(-?)(\d{1,3}):([0-5]\d):([0-5]\d)(?:\.(\d{1,9}))?$".
bool timeOfDayInto(std::string_view s, const fieldType& field, valueResult& r) {
  // Hours may have one to three digits, so the later positions are relative to i, not fixed.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  size_t a = i;
  while (i < s.size() && isDigit(s[i]) && i - a < 4) ++i;
  // The loop reads up to four digits, so a fourth one shows up here and is refused rather than
  // left for the colon test.
  size_t hourDigits = i - a;
  if (hourDigits < 1 || hourDigits > 3) return refuse(r);
  int64_t hour = 0;
  digitsAt(s, a, hourDigits, hour);
  int64_t minute = 0, second = 0;
  if (i + 6 > s.size() || s[i] != ':' || !digitsAt(s, i + 1, 2, minute) || s[i + 3] != ':' ||
      !digitsAt(s, i + 4, 2, second) || minute > 59 || second > 59)
    return refuse(r);
  i += 6;
  std::string_view frac;
  if (i < s.size()) {
    if (s[i] != '.') return refuse(r);
    frac = s.substr(i + 1);
    if (frac.empty() || frac.size() > 9 || !allDigits(frac)) return refuse(r);
  }
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  // Trailing zeros are gone by now, so "01:02:03.500" fits a field with one fraction digit.
  if (field.size >= 0 && static_cast<int64_t>(frac.size()) > field.size) return refuse(r);
  // These fields take a signed time up to 838:59:59 exactly, with no fraction beyond it; the
  // others take 0 to 23 hours without a sign.
  bool wide = field.engine == "OceanBase" || field.parts.name == "SYS.TIME";
  if (wide) {
    if (hour > 838) return refuse(r);
    if (hour == 838 && minute == 59 && second == 59 && !frac.empty()) return refuse(r);
  } else if (neg || hour > 23) {
    return refuse(r);
  }
  r.key.assign("t:");
  if (neg) r.key += '-';
  // The key pads the hour, so "1:02:03" and "01:02:03" share one key, while the write value stays
  // as given.
  appendPadded(r.key, hour, 2);
  r.key += ':';
  appendPadded(r.key, minute, 2);
  r.key += ':';
  appendPadded(r.key, second, 2);
  if (!frac.empty()) {
    r.key += '.';
    r.key += frac;
  }
  setText(r.write, s);
  return accept(r);
}

bool timeZoneInto(std::string_view s, const fieldType& field, valueResult& r) {
  // A time may come with this placeholder date in front; it enters neither the key nor the write
  // value.
  if (s.starts_with("0000-01-01T")) s.remove_prefix(11);
  // The first blank is removed (a zone written after a blank).
  char buf[64];
  if (s.size() > sizeof buf) return refuse(r);
  size_t n = 0;
  bool removed = false;
  for (char c : s) {
    if (c == ' ' && !removed) {
      removed = true;
      continue;
    }
    buf[n++] = c;
  }
  std::string_view t(buf, n);
  clockParts c;
  size_t pos = 0;
  int64_t offset = 0;
  // clockAt moves pos past the fraction, and zoneAt must then match all that is left.
  if (!clockAt(t, pos, c) ||
      !zoneAt(t, pos, zoneZ | zoneColonSeconds | zoneColon | zoneCompact | zoneHour, offset))
    return refuse(r);
  if (field.size >= 0 && c.significant > field.size) return refuse(r);
  r.key.assign("tz:");
  appendClock(r.key, c.hour, c.minute, c.second, c.nanos);
  // "Z", "+00" and "-00:00" all end in "Z". Other offsets are spelled in full, so "+02" and
  // "+02:00" agree, but the clock is not moved to UTC: 10:00+02:00 and 08:00Z keep different keys.
  if (offset == 0) {
    r.key += 'Z';
  } else {
    int64_t a = offset < 0 ? -offset : offset;
    r.key += offset < 0 ? '-' : '+';
    appendClock(r.key, a / 3600, a / 60 % 60, a % 60, 0);
  }
  setText(r.write, t);
  return accept(r);
}

bool timestampInto(std::string_view s, const fieldType& field, valueResult& r) {
  bool zoned = field.kind == FieldKind::TimestampZone;
  blankToT t;
  if (!t.make(s)) return refuse(r);
  std::string_view text = t.text;
  char rewritten[64];
  // parsePGInstant takes more zone forms and a missing zone. Its instant is spelled again in UTC
  // with "Z", which the stricter zone check below can read.
  if (field.engine == "KingbaseES" && field.parts.name == "SYS.TIMESTAMP") {
    std::optional<ptime::Time> at = parsePGInstant(text, true);
    if (!at) return refuse(r);
    std::string& tmp = r.key;  // scratch; the key is written below
    tmp.clear();
    appendUTC(tmp, *at);
    tmp += 'Z';
    if (tmp.size() > sizeof rewritten) return refuse(r);
    std::memcpy(rewritten, tmp.data(), tmp.size());
    text = std::string_view(rewritten, tmp.size());
  }
  int64_t y = 0, mo = 0, d = 0, offset = 0;
  clockParts c;
  size_t pos = 0;
  if (!dateAt(text, pos, y, mo, d) || pos >= text.size() || text[pos] != 'T') return refuse(r);
  ++pos;
  if (!clockAt(text, pos, c)) return refuse(r);
  // A zoned field takes "Z" or ±hh:mm here; a field without zone must end right after the clock.
  if (zoned ? !zoneAt(text, pos, zoneZ | zoneColon, offset) : pos != text.size())
    return refuse(r);
  if (y < 1) return refuse(r);
  // Precision counts significant digits, so trailing zeros in the input do no harm.
  if (field.size >= 0 && c.significant > field.size) return refuse(r);
  r.key.assign("ts:");
  if (zoned) {
    ptime::Time at = instantOf(y, mo, d, c, offset);
    if (field.engine == "OceanBase") {
      // The shift to UTC can leave the years 1 to 9999 although the written year was inside:
      // 0001-01-01T00:00:00+01:00 falls into the year before.
      int64_t uy = at.Civil().Year;
      if (uy < 1 || uy > 9999) return refuse(r);
      std::string& w = textBuffer(r.write);
      // The write text is cut to six fraction digits, while the key below keeps up to nine.
      appendUTC(w, at, ' ', 6);
    } else {
      setText(r.write, text);
    }
    // Keys of zoned fields are in UTC, so 10:00+02:00 and 08:00Z on the same day are equal.
    appendUTC(r.key, at);
    r.key += 'Z';
    return accept(r);
  }
  std::string& w = textBuffer(r.write);
  w.assign(text);
  // Without a zone the text is written with a blank between date and clock, whichever of the two
  // the input used.
  if (size_t p = w.find('T'); p != std::string::npos) w[p] = ' ';
  appendYear(r.key, y);
  r.key += '-';
  appendPadded(r.key, mo, 2);
  r.key += '-';
  appendPadded(r.key, d, 2);
  r.key += 'T';
  appendClock(r.key, c.hour, c.minute, c.second, c.nanos);
  return accept(r);
}

bool timeInto(std::string_view s, const fieldType& field, valueResult& r) {
  switch (field.kind) {
    case FieldKind::Time:
      return timeOfDayInto(s, field, r);
    case FieldKind::TimeZone:
      return timeZoneInto(s, field, r);
    case FieldKind::Timestamp:
    case FieldKind::TimestampZone:
      return timestampInto(s, field, r);
    default:
      return refuse(r);
  }
}

bool dateInto(std::string_view s, valueResult& r) {
  // Key and write value are set before the check because valueInto keeps them even when the date
  // is refused.
  r.key.assign("d:");
  r.key += s;
  setText(r.write, s);
  int64_t y = 0, m = 0, d = 0;
  size_t pos = 0;
  r.ok = dateAt(s, pos, y, m, d) && pos == s.size() && y >= 1;
  return r.ok;
}

// ---------------------------------------------------------------------------------------------
// Bits.

void appendBinary(std::string& out, uint64_t v) {
  // Zero has no set bit, so the search for the highest one below would run past bit 0.
  if (v == 0) {
    out += '0';
    return;
  }
  int top = 63;
  while (((v >> top) & 1) == 0) --top;
  for (int i = top; i >= 0; --i) out += ((v >> i) & 1) ? '1' : '0';
}

bool bitInto(std::string_view s, const fieldType& field, valueResult& r) {
  bool ocean = field.engine == "OceanBase";
  // This is a reference to r.key, so a refusal wipes the digits along with it.
  std::string& digits = r.key;  // the digits are built after the "bit:" prefix
  digits.assign("bit:");
  bool derived = false;  // forms that may be padded to a fixed width
  if (s.starts_with("bit:")) {
    digits += s.substr(4);
  } else if (s.starts_with("b64:")) {
    std::optional<std::string> bytes = text::Base64Decode(s.substr(4));
    // Eight bytes are the most that fit the 64-bit number built next.
    if (!bytes || bytes->size() > 8) return refuse(r);
    uint64_t v = 0;
    // The first byte is the most significant: 0x01 0x02 gives 258, written as "100000010".
    for (unsigned char c : *bytes) v = (v << 8) | c;
    appendBinary(digits, v);
    derived = true;
  } else if (s.starts_with("bit-value:")) {
    digits += s.substr(10);
    derived = true;
  } else if (field.engine == "KingbaseES" && startsWithFold(s, "0x")) {
    std::string_view hex = s.substr(2);
    if (!hex.empty() && hex[0] == '+') hex.remove_prefix(1);
    if (hex.empty()) return refuse(r);
    bool leading = true;
    for (char c : hex) {
      int h = hexValue(c);
      if (h < 0) return refuse(r);
      for (int bit = 3; bit >= 0; --bit) {
        bool one = (h >> bit) & 1;
        // Zero bits before the first one are skipped, so "0x1A" gives "11010" and not "00011010".
        if (leading && !one) continue;
        leading = false;
        digits += one ? '1' : '0';
      }
    }
    if (leading) digits += '0';
    derived = true;
  } else if (ocean) {
    // For this engine a text must carry one of the prefixes above; bare digits are refused.
    return refuse(r);
  } else {
    digits += s;
  }
  size_t count = digits.size() - 4;
  // The derived forms lost their leading zeros, so a fixed width gets them back: 5 in a field of 8
  // becomes "00000101". Digits given directly are not padded and must already have the right
  // length.
  if (derived && field.fixed && field.size <= 64 && field.size > static_cast<int64_t>(count)) {
    digits.insert(4, static_cast<size_t>(field.size) - count, '0');
    count = static_cast<size_t>(field.size);
  }
  // Taken after the insertion, which may move the string's buffer and would leave an earlier view
  // dangling.
  std::string_view bits = std::string_view(digits).substr(4);
  for (char c : bits)
    if (c != '0' && c != '1') return refuse(r);
  if (field.size >= 0 && static_cast<int64_t>(count) > field.size) return refuse(r);
  if (field.fixed && static_cast<int64_t>(count) != field.size) return refuse(r);
  if (ocean) {
    std::string_view v = bits;
    while (v.size() > 1 && v[0] == '0') v.remove_prefix(1);
    if (v.empty() || v.size() > 64) return refuse(r);
    uint64_t u = 0;
    for (char c : v) u = (u << 1) | static_cast<uint64_t>(c - '0');
    r.write = u;
  } else if (field.engine == "KingbaseES" && field.fixed &&
             field.parts.name != "PG_CATALOG.\"BIT\"") {
    r.write = kingbaseBitLiteral{std::string(bits)};
  } else {
    setText(r.write, bits);
  }
  return accept(r);
}

// ---------------------------------------------------------------------------------------------
// Text, binary, JSON, spatial, ranges, native text.

bool textInto(std::string_view s, const fieldType& field, valueResult& r) {
  // A text has no more characters than bytes, so one that fits by bytes needs no count. Only
  // longer ones are counted, in bytes or characters as the field says.
  if (field.size >= 0 && s.size() > static_cast<size_t>(field.size)) {
    size_t count = field.parts.lengthUnit == "BYTE" ? s.size() : text::RuneCount(s);
    if (count > static_cast<size_t>(field.size)) return refuse(r);
  }
  r.key.assign("s:");
  std::string_view k = s;
  // For a fixed length, trailing blanks make no difference to the key, so "ab" and "ab  " agree.
  // They still count toward the size and stay in the write value.
  if (field.fixed) {
    size_t end = k.find_last_not_of(' ');
    k = end == std::string_view::npos ? std::string_view() : k.substr(0, end + 1);
  }
  r.key += k;
  setText(r.write, s);
  return accept(r);
}

bool uuidShape(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    // These are the places of the four hyphens in the 8-4-4-4-12 grouping.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (hexValue(s[i]) < 0) {
      return false;
    }
  }
  return true;
}

bool uuidInto(std::string_view s, valueResult& r) {
  r.key.assign("u:");
  // Lower case makes keys equal across letter case. As with dates, key and write value stay even
  // if the shape check fails.
  for (char c : s) r.key += lowerASCII(c);
  setText(r.write, s);
  r.ok = uuidShape(s);
  return r.ok;
}

bool binaryInto(std::string_view s, const fieldType& field, const valueSuppliers& sup,
                valueResult& r) {
  if (field.engine == "KingbaseES" && !kingbaseBinaryName(field.parts.name).empty()) {
    if (!sup.kingbaseBinaryValue) return refuse(r);
    take(r, sup.kingbaseBinaryValue(s, field));
    return r.ok;
  }
  if (openGaussRawField(field)) {
    if (!sup.openGaussRawValue) return refuse(r);
    take(r, sup.openGaussRawValue(s, field));
    return r.ok;
  }
  std::optional<std::string> bytes = text::Base64Decode(s);
  if (!bytes) return refuse(r);
  if (field.size >= 0) {
    size_t size = static_cast<size_t>(field.size);
    // A fixed field needs exactly its size in bytes; others may be shorter.
    if (bytes->size() > size || (field.fixed && bytes->size() != size)) return refuse(r);
  }
  r.key.assign("x:");
  // The key is encoded from the decoded bytes, and this must happen before they are moved into the
  // write value.
  appendBase64(r.key, *bytes);
  if (field.kingbaseNative) {
    r.write = kingbaseBlobArgument{std::move(*bytes)};
  } else {
    r.write = byteString{std::move(*bytes)};
  }
  return accept(r);
}

bool jsonInto(std::string_view s, const fieldType& field, valueResult& r) {
  const std::string& name = field.parts.name;
  bool exactText = (field.engine == "openGauss" && name == "JSON") ||
                   (field.engine == "KingbaseES" && name == "PG_CATALOG.JSON");
  // Types that keep the document's exact text get a key with every character of it; for the others
  // canonicalJSON builds the key. The two prefixes keep such keys apart.
  r.key.assign(exactText ? "jtext:" : "j:");
  if (exactText) {
    // The document must still be one well-formed value.
    if (!wellFormedJSON(s)) return refuse(r);
    r.key += s;
  } else if (!canonicalJSON(s, r.key)) {
    return refuse(r);
  }
  setText(r.write, s);
  return accept(r);
}

uint32_t geometryCode(std::string_view name) {
  if (name == "POINT") return 1;
  if (name == "LINESTRING") return 2;
  if (name == "POLYGON") return 3;
  if (name == "MULTIPOINT") return 4;
  if (name == "MULTILINESTRING") return 5;
  if (name == "MULTIPOLYGON") return 6;
  if (name == "GEOMETRYCOLLECTION" || name == "GEOMCOLLECTION") return 7;
  // Zero is no accepted shape number, so an unknown name cannot match the type found in the bytes.
  return 0;
}

bool spatialInto(std::string_view s, std::string_view typeName, valueResult& r) {
  std::optional<std::string> bytes = text::Base64Decode(s);
  // Nine bytes are the least that hold the header: four for the SRID, one for the byte order and
  // four for the shape type.
  if (!bytes || bytes->size() <= 8) return refuse(r);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  uint32_t srid = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                  (uint32_t{p[3]} << 24);
  uint32_t type = 0;
  // A marker of 0 means big-endian and 1 little-endian for the shape type; the SRID in front is
  // little-endian in both cases.
  if (p[4] == 0) {
    type = (uint32_t{p[5]} << 24) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 8) | p[8];
  } else if (p[4] == 1) {
    type = uint32_t{p[5]} | (uint32_t{p[6]} << 8) | (uint32_t{p[7]} << 16) | (uint32_t{p[8]} << 24);
  } else {
    return refuse(r);
  }
  if (type < 1 || type > 7) return refuse(r);
  // The general name takes each of the seven shapes, while a specific one must match the bytes.
  if (typeName != "GEOMETRY" && geometryCode(typeName) != type) return refuse(r);
  r.key.assign("geometry:");
  appendBase64(r.key, *bytes);
  // The SRID travels beside the geometry, so its four bytes are cut off here. The key keeps them,
  // so equal shapes with different SRIDs differ.
  r.write = oceanSpatialArgument{bytes->substr(4), srid};
  return accept(r);
}

// Go's strconv.Unquote of a double-quoted literal.
std::optional<std::string> unquoteGo(std::string_view s) {
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // An inner quote or a line break must be escaped; raw ones refuse the literal.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = hexValue(s[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          text::AppendRune(out, v);
        }
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // Octal escapes have exactly three digits and must fit a byte: "\101" is 65, and "\777" is
        // refused.
        if (i + 2 > s.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char o = s[i + k];
          if (o < '0' || o > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(o - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

const fieldType& plainDecimalField() {
  static const fieldType field = [] {
    fieldType f;
    f.parts.name = "NUMERIC";
    f.kind = FieldKind::Decimal;
    // A negative size makes numericInto skip the precision and scale checks.
    f.size = -1;
    return f;
  }();
  return field;
}

bool rangeInto(std::string_view s, const fieldType& field, valueResult& r) {
  if (s == "empty") {
    r.key.assign("range:empty");
    setText(r.write, "empty");
    return accept(r);
  }
  if (s.size() <= 2 || (s.front() != '[' && s.front() != '(') ||
      (s.back() != ']' && s.back() != ')'))
    return refuse(r);
  std::string_view inner = s.substr(1, s.size() - 2);
  // The first comma divides the endpoints; any later one stays in the upper endpoint and has to
  // pass its check.
  size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return refuse(r);
  std::optional<std::string> lower = normalizeRangeEndpoint(inner.substr(0, comma), field);
  if (!lower) return refuse(r);
  std::optional<std::string> upper = normalizeRangeEndpoint(inner.substr(comma + 1), field);
  if (!upper) return refuse(r);
  // The write text is begun once both endpoints are known to be good. The brackets stay as given,
  // so "[1.50,2)" becomes "[1.5,2)".
  std::string& w = textBuffer(r.write);
  w += s.front();
  w += *lower;
  w += ',';
  w += *upper;
  w += s.back();
  r.key.assign("range:");
  // The key repeats the normalized text, so numbers spelled differently give the same range key.
  r.key += w;
  return accept(r);
}

bool nativeTextInto(std::string_view s, const fieldType& field, const valueSuppliers& sup,
                    valueResult& r) {
  const std::string& name = field.parts.name;
  // The openGauss names are tested first, so a name they claim does not reach the branches below.
  if (field.engine == "openGauss" &&
      (openGaussNativeText(name) || openGaussAnyType(name) || openGaussLiteralPlaceholder(name))) {
    if (!sup.pgNativeTextValue) return refuse(r);
    take(r, sup.pgNativeTextValue(s, name));
    return r.ok;
  }
  if (field.engine != "OceanBase" && pgIntervalName(name)) {
    take(r, pgIntervalValue(s));
    return r.ok;
  }
  if (name == "NUMRANGE" || name == "TSTZRANGE") return rangeInto(s, field, r);
  std::optional<std::string> decoded;
  if ((name == "POINT" || name == "POLYGON") && !s.starts_with("(")) {
    decoded = text::Base64Decode(s);
    // The earlier text check saw only the base64 form, so the decoded text is checked again before
    // use.
    if (!decoded || !decoded->starts_with("(") || !plainString(*decoded)) return refuse(r);
    // From here s views decoded, which is why that variable lives outside this block.
    s = *decoded;
  }
  r.key.assign("raw:");
  r.key += s;
  setText(r.write, s);
  return accept(r);
}

bool kingbaseNativeInto(std::string_view s, const fieldType& field, const valueSuppliers& sup,
                        valueResult& r) {
  // dispatch sends this kind here before its own text check, so the check is made at this place.
  if (!plainString(s)) return refuse(r);
  const std::string& name = field.parts.name;
  if (name == "SYS.BIT") {
    if (!sup.kingbaseCompatibilityBitValue) return refuse(r);
    take(r, sup.kingbaseCompatibilityBitValue(s, field.parts));
    return r.ok;
  }
  if (name == "REGNAMESPACE") {
    if (!sup.kingbaseNamespaceValue) return refuse(r);
    take(r, sup.kingbaseNamespaceValue(s));
    return r.ok;
  }
  if (name == "NAME" || name == "HASH16" || name == "INT2VECTOR") {
    if (!sup.pgNativeTextValue) return refuse(r);
    take(r, sup.pgNativeTextValue(s, name));
    return r.ok;
  }
  r.key.assign("kingbase:");
  r.key += s;
  setText(r.write, s);
  return accept(r);
}

bool booleanInto(const inputValue& v, valueResult& r) {
  bool b;
  if (v.kind() == inputValue::type::Bool) {
    // A true Bool needs no text. Other inputs go through their text, so the number 1 and the
    // string "1" both mean true.
    b = v.boolean();
  } else {
    scalarBuffer buf;
    if (!readScalarText(v, buf)) return refuse(r);
    std::string_view s = buf.text;
    if (s == "t" || s == "1" || s == "T" || text::EqualFold(s, "true")) {
      b = true;
    } else if (s == "f" || s == "0" || s == "F" || text::EqualFold(s, "false")) {
      b = false;
    } else {
      return refuse(r);
    }
  }
  r.key.assign(b ? "b:true" : "b:false");
  r.write = b;
  return accept(r);
}

bool yearInto(const inputValue& v, valueResult& r) {
  scalarBuffer buf;
  if (!readScalarText(v, buf)) return refuse(r);
  std::optional<int64_t> y = parseInt64(buf.text);
  // Zero is allowed beside 1901 to 2155. All of these fit the int32 written below.
  if (!y || (*y != 0 && (*y < 1901 || *y > 2155))) return refuse(r);
  // The key is formatted from the number, so "+2024" and "2024" agree.
  r.key.assign("y:");
  appendInt(r.key, *y);
  r.write = static_cast<int32_t>(*y);
  return accept(r);
}

bool protectedInto(const inputValue& v, valueResult& r) {
  static constexpr std::string_view marker = "空密态值";
  scalarBuffer buf;
  // Nothing but the exact marker is accepted; it becomes the key, while the two characters \x are
  // written.
  if (!readScalarText(v, buf) || buf.text != marker) return refuse(r);
  r.key.assign(marker);
  setText(r.write, "\\x");
  return accept(r);
}

bool dispatch(const inputValue& v, const fieldType& field, const valueSuppliers& sup,
              valueResult& r) {
  // Null is settled before the kind is looked at, so each field accepts it. Its key has no prefix.
  if (v.isNull()) {
    r.key.assign("null");
    r.write = std::monostate{};
    return accept(r);
  }
  // The kinds in this first switch also take input that is not a string, so they come before the
  // string check.
  switch (field.kind) {
    case FieldKind::Integer:
    case FieldKind::Decimal:
      return numericInto(v, field, r, true);
    case FieldKind::Year:
      return yearInto(v, r);
    case FieldKind::Float:
      return floatInto(v, field, r);
    case FieldKind::Boolean:
      return booleanInto(v, r);
    case FieldKind::PGChar:
      take(r, pgCatalogCharValue(v));
      return r.ok;
    case FieldKind::PGCharArray: {
      scalarBuffer buf;
      if (!readScalarText(v, buf)) return refuse(r);
      take(r, pgCatalogCharArrayValue(buf.text, field, sup));
      return r.ok;
    }
    case FieldKind::KingbaseNative: {
      scalarBuffer buf;
      if (!readScalarText(v, buf)) return refuse(r);
      return kingbaseNativeInto(buf.text, field, sup, r);
    }
    case FieldKind::PGProtectedEmpty:
      return protectedInto(v, r);
    default:
      break;
  }
  // The remaining kinds need a real string of valid UTF-8 without NUL; a JSON number is refused
  // here even for a text field.
  if (!v.isString() || !plainString(v.text())) return refuse(r);
  std::string_view s = v.text();
  switch (field.kind) {
    case FieldKind::Bit:
      return bitInto(s, field, r);
    case FieldKind::Text:
      return textInto(s, field, r);
    case FieldKind::Time:
    case FieldKind::TimeZone:
    case FieldKind::Timestamp:
    case FieldKind::TimestampZone:
      return timeInto(s, field, r);
    case FieldKind::UUID:
      return uuidInto(s, r);
    case FieldKind::Date:
      return dateInto(s, r);
    case FieldKind::JSON:
      return jsonInto(s, field, r);
    case FieldKind::Array:
      if (!sup.pgArrayValue) return refuse(r);
      take(r, sup.pgArrayValue(s, field));
      return r.ok;
    case FieldKind::Binary:
      return binaryInto(s, field, sup, r);
    case FieldKind::PGEnum: {
      if (!field.pgType) return refuse(r);
      const auto& labels = field.pgType->Labels;
      // Labels are compared byte for byte, so letter case matters.
      if (std::find(labels.begin(), labels.end(), s) == labels.end()) return refuse(r);
      r.key.assign("enum:");
      r.key += s;
      setText(r.write, s);
      return accept(r);
    }
    case FieldKind::Spatial:
      return spatialInto(s, field.parts.name, r);
    case FieldKind::NativeText:
      return nativeTextInto(s, field, sup, r);
    case FieldKind::OceanBitmap:
      if (!sup.oceanBitmapValue) return refuse(r);
      take(r, sup.oceanBitmapValue(s));
      return r.ok;
    case FieldKind::OceanChoice:
      if (!sup.oceanChoiceValue || !field.oceanChoices) return refuse(r);
      take(r, sup.oceanChoiceValue(s, field));
      return r.ok;
    case FieldKind::OceanCollection:
      if (!sup.oceanCollectionValue || !sup.needsExactFloat || !field.oceanCollection)
        return refuse(r);
      // A collection that needs exact floats is taken only if the field declares support for them.
      if (sup.needsExactFloat(*field.oceanCollection) && !field.oceanExactFloat) return refuse(r);
      take(r, sup.oceanCollectionValue(s, *field.oceanCollection, field.oceanTextEscapes));
      return r.ok;
    case FieldKind::PGSparseVector:
      if (!sup.openGaussSparseValue) return refuse(r);
      take(r, sup.openGaussSparseValue(s, field));
      return r.ok;
    case FieldKind::PGCatalogReference:
      if (!sup.pgCatalogReferenceValue) return refuse(r);
      take(r, sup.pgCatalogReferenceValue(s, field));
      return r.ok;
    default:
      return refuse(r);
  }
}

}  // namespace

const valueSuppliers& engineValueSuppliers() { return engineSuppliers; }

bool valueInto(const inputValue& value, const fieldType& field, const valueSuppliers& suppliers,
               valueResult& out) {
  // Clears the flag left by an earlier call on the same result.
  out.ok = false;
  bool ok = dispatch(value, field, suppliers, out);
  // uuid and date keep their key and write value when refused; every other refusal is bare.
  if (!ok && field.kind != FieldKind::UUID && field.kind != FieldKind::Date) refuse(out);
  return ok;
}

bool valueInto(const inputValue& value, const fieldType& field, valueResult& out) {
  return valueInto(value, field, engineSuppliers, out);
}

valueResult valueFor(const inputValue& value, const fieldType& field,
                     const valueSuppliers& suppliers) {
  valueResult r;
  valueInto(value, field, suppliers, r);
  return r;
}

valueResult valueFor(const inputValue& value, const fieldType& field) {
  return valueFor(value, field, engineSuppliers);
}

std::optional<std::string> scalarText(const inputValue& value) {
  scalarBuffer b;
  if (!readScalarText(value, b)) return std::nullopt;
  // Copies the text, because the view may point into b, which ends with this function.
  return std::string(b.text);
}

decimalNumber decimalParts(const inputValue& value) {
  decimalNumber n;
  decimalSplit d;
  scalarBuffer b;
  if (!splitValue(value, d, b)) return n;
  n.ok = true;
  // Zero counts as success but leaves the digits, exponent and sign at their initial values.
  if (d.zero) return n;
  d.appendDigits(n.digits);
  // The text is at most 10240 characters and the written exponent within 100000, so the sum fits
  // 32 bits.
  n.exponent = static_cast<int32_t>(d.exponent);
  n.negative = d.negative;
  return n;
}

boost::multiprecision::cpp_int integerMagnitudeLimit(const fieldType& field) {
  int n = limitExponent(field);
  // A negative shift is not allowed, so a width below the sign bit gives the limit 1.
  if (n < 0) n = 0;
  boost::multiprecision::cpp_int limit = 1;
  limit <<= n;
  return limit;
}

valueResult numericValue(const inputValue& value, const fieldType& field) {
  valueResult r;
  // For other kinds the result comes back as it was created. The key made here lacks the "n:"
  // prefix.
  if (field.kind != FieldKind::Integer && field.kind != FieldKind::Decimal) return r;
  numericInto(value, field, r, false);
  return r;
}

valueResult timeValue(std::string_view text, const fieldType& field) {
  valueResult r;
  timeInto(text, field, r);
  return r;
}

valueResult bitValue(std::string_view text, const fieldType& field) {
  valueResult r;
  bitInto(text, field, r);
  return r;
}

valueResult portableRangeValue(std::string_view text, const fieldType& field) {
  valueResult r;
  rangeInto(text, field, r);
  return r;
}

std::optional<std::string> normalizeRangeEndpoint(std::string_view endpoint,
                                                  const fieldType& field) {
  // An empty endpoint means no bound on that side and stays empty.
  if (endpoint.empty()) return std::string();
  std::string unquoted;
  if (endpoint.front() == '"') {
    std::optional<std::string> u = unquoteGo(endpoint);
    if (!u) return std::nullopt;
    unquoted = std::move(*u);
    // The view moves to the unquoted text, which is declared above so that it lasts until the end.
    endpoint = unquoted;
  }
  if (equalFoldASCII(endpoint, "infinity")) return std::string("infinity");
  if (equalFoldASCII(endpoint, "-infinity")) return std::string("-infinity");
  if (field.parts.name == "NUMRANGE") {
    if (equalFoldASCII(endpoint, "nan")) return std::string("NaN");
    valueResult n;
    if (!numericInto(inputValue(endpoint), plainDecimalField(), n, false)) return std::nullopt;
    // With a Decimal field numericInto writes a string in each accepted case, so this get cannot
    // throw.
    return std::move(std::get<std::string>(n.write));
  }
  // Only KingbaseES may leave out the zone, and such a time is taken as UTC.
  std::optional<ptime::Time> at = parsePGInstant(endpoint, field.engine == "KingbaseES");
  if (!at) return std::nullopt;
  // The instant is returned in UTC inside double quotes, so endpoints with different offsets but
  // the same instant come out equal.
  std::string out = "\"";
  appendUTC(out, *at);
  out += "Z\"";
  return out;
}

std::optional<ptime::Time> parsePGInstant(std::string_view text, bool allowZoneless) {
  blankToT t;
  if (!t.make(text)) return std::nullopt;
  std::string_view s = t.text;
  int64_t y = 0, mo = 0, d = 0, offset = 0;
  clockParts c;
  size_t pos = 0;
  if (!dateAt(s, pos, y, mo, d) || pos >= s.size() || s[pos] != 'T') return std::nullopt;
  ++pos;
  if (!clockAt(s, pos, c)) return std::nullopt;
  if (!zoneAt(s, pos, zoneZ | zoneColonSeconds | zoneColon | zoneCompact | zoneHour, offset)) {
    // A missing zone is tolerated only if nothing follows the clock; a malformed zone is refused
    // either way.
    if (!allowZoneless || pos != s.size()) return std::nullopt;
    offset = 0;
  }
  return instantOf(y, mo, d, c, offset);
}

valueResult oceanSpatialValue(std::string_view text, std::string_view typeName) {
  valueResult r;
  spatialInto(text, typeName, r);
  return r;
}

}  // namespace vorn::transfer
