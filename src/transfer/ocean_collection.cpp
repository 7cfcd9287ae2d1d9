/*
 * Turns a collection declaration into an immutable tree of shared nodes, then uses that tree to
 * read a value text in one left-to-right pass. oceanCollectionValue checks the UTF-8 first and
 * hands the text to a cursor, whose value step picks array, mapping, string or number by node kind
 * and recurses through the first two. These steps consume one shared remaining view and append to
 * one output string. A false answer can leave both half advanced, so failure is passed straight up
 * and no other reading is tried. Bitmap texts use no tree: they are checked in place and kept
 * unchanged.
 */
#include "transfer/ocean_collection.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/text/float.h"
#include "platform/text/unicode.h"

namespace vorn::transfer {

namespace text = platform::text;

namespace {

using node = oceanCollectionType;
using nodePtr = std::shared_ptr<const node>;

// The top of a tree is depth 0. Arrays may stand at depths 0 to 5 and their innermost element at
// 6; a MAP's key and value start at 1, which leaves five levels of ARRAY below a MAP.
constexpr int32_t maxDepth = 6;
constexpr int32_t maxVectorSize = 16000;
constexpr int32_t maxVarcharSize = 65535;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The kind of a node by its name, decided by length first: the value cursor asks this for every
// element, so it must not cost a row of string comparisons.
enum class nodeKind : uint8_t { Other, Map, Array, Vector, Sparse, Varchar, Int8, Int16, Int32, Int64, Float, Double };

// Matching is case-sensitive and knows just the spellings parsePart stores. INTEGER has seven
// letters and would come out as Other, so the parser must rename it to INT first. A new type name
// has to be added under its own length, or it falls to the default.
nodeKind kindOf(const std::string& name) {
  switch (name.size()) {
    case 3:
      return name == "MAP" ? nodeKind::Map : name == "INT" ? nodeKind::Int32 : nodeKind::Other;
    case 5:
      return name == "ARRAY" ? nodeKind::Array : name == "FLOAT" ? nodeKind::Float : nodeKind::Other;
    case 6:
      return name == "VECTOR"   ? nodeKind::Vector
             : name == "BIGINT" ? nodeKind::Int64
             : name == "DOUBLE" ? nodeKind::Double
                                : nodeKind::Other;
    case 7:
      return name == "VARCHAR"   ? nodeKind::Varchar
             : name == "TINYINT" ? nodeKind::Int8
                                 : nodeKind::Other;
    case 8:
      return name == "SMALLINT" ? nodeKind::Int16 : nodeKind::Other;
    case 12:
      return name == "SPARSEVECTOR" ? nodeKind::Sparse : nodeKind::Other;
    default:
      return nodeKind::Other;
  }
}

bool isNumberName(std::string_view name) {
  return name == "TINYINT" || name == "SMALLINT" || name == "INT" || name == "BIGINT" ||
         name == "FLOAT" || name == "DOUBLE";
}

// MAP, VECTOR and SPARSEVECTOR stand only at the top of a tree.
bool topOnly(const node& n) {
  return n.name == "MAP" || n.name == "VECTOR" || n.name == "SPARSEVECTOR";
}

// A decimal from 1 to max without sign or leading zeros; 0 when it is none.
int32_t declaredSize(std::string_view s, int32_t max) {
  // Five digits give at most 99999, so the sum below cannot overflow. Zero can double as the
  // failure answer because "0" itself is refused here.
  if (s.empty() || s.size() > 5 || s[0] == '0') return 0;
  int32_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return 0;
    v = v * 10 + (c - '0');
  }
  return v <= max ? v : 0;
}

// Expects upper-case text and answers null for anything it does not recognise. Children are parsed
// before their parent is built, so a null child fails the whole declaration and no half-filled
// node is created.
nodePtr parsePart(std::string_view part, int32_t depth) {
  part = text::TrimSpace(part);
  if (depth > maxDepth) return nullptr;
  const size_t open = part.find('(');
  if (open == std::string_view::npos) {
    if (part == "SPARSEVECTOR")
      return depth == 0 ? std::make_shared<const node>(node{.name = "SPARSEVECTOR"}) : nullptr;
    // Past this point the part is a plain number type, which may be an element or a key but not a
    // whole declaration.
    if (depth == 0) return nullptr;
    const auto words = text::Fields(part);
    // One word is the type, a second may only be UNSIGNED, and FLOAT and DOUBLE accept it as well
    // as the integers.
    if (words.empty() || words.size() > 2 || (words.size() == 2 && words[1] != "UNSIGNED"))
      return nullptr;
    std::string name(words[0] == "INTEGER" ? "INT" : words[0]);
    if (!isNumberName(name)) return nullptr;
    return std::make_shared<const node>(node{.name = std::move(name), .isUnsigned = words.size() == 2});
  }
  const std::string_view head = text::TrimSpace(part.substr(0, open));
  std::string_view argument = part.substr(open + 1);
  // The first "(" is paired with the last character, and one ")" is cut off: "ARRAY(VARCHAR(5))"
  // leaves "VARCHAR(5)". A surplus ")" stays in the argument, as in "INT)", and is refused one
  // level down.
  if (!argument.ends_with(')')) return nullptr;
  argument = text::TrimSpace(argument.substr(0, argument.size() - 1));

  if (head == "MAP") {
    if (depth != 0) return nullptr;
    // The first comma is enough to split on, since neither a permitted key nor a permitted value
    // contains one. In "MAP(INT,INT,INT)" the value part becomes "INT,INT", which is no number
    // name.
    const size_t comma = argument.find(',');
    if (comma == std::string_view::npos) return nullptr;
    nodePtr key = parsePart(argument.substr(0, comma), 1);
    nodePtr value = parsePart(argument.substr(comma + 1), 1);
    if (!key || !value) return nullptr;
    if (!isNumberName(key->name) && key->name != "VARCHAR") return nullptr;
    if (topOnly(*value)) return nullptr;
    return std::make_shared<const node>(
        node{.name = "MAP", .key = std::move(key), .element = std::move(value)});
  }
  if (head == "ARRAY") {
    // The element goes one level deeper, so an array at depth 6 would need an element beyond the
    // limit. Six nested arrays around an INT pass, seven do not.
    if (depth >= maxDepth) return nullptr;
    nodePtr element = parsePart(argument, depth + 1);
    if (!element || topOnly(*element)) return nullptr;
    return std::make_shared<const node>(node{.name = "ARRAY", .element = std::move(element)});
  }
  if (head == "VECTOR") {
    const int32_t size = declaredSize(argument, maxVectorSize);
    if (depth != 0 || size == 0) return nullptr;
    return std::make_shared<const node>(node{.name = "VECTOR", .size = size});
  }
  if (head == "VARCHAR") {
    const int32_t size = declaredSize(argument, maxVarcharSize);
    // The opposite of VECTOR: a VARCHAR is accepted below the top and refused as a declaration of
    // its own.
    if (depth == 0 || size == 0) return nullptr;
    return std::make_shared<const node>(node{.name = "VARCHAR", .size = size});
  }
  return nullptr;
}

// Writes without blanks except before UNSIGNED, so declarations that differ in case or spacing
// give the same text once parsed. The output string is appended to, not cleared, which lets the
// recursion share it.
void appendDeclaration(const node& n, std::string& out) {
  if (n.name == "MAP") {
    out += "MAP(";
    if (n.key) appendDeclaration(*n.key, out);
    out += ',';
    if (n.element) appendDeclaration(*n.element, out);
    out += ')';
  } else if (n.name == "ARRAY") {
    out += "ARRAY(";
    if (n.element) appendDeclaration(*n.element, out);
    out += ')';
  } else if (n.name == "VECTOR" || n.name == "VARCHAR") {
    out += n.name;
    out += '(';
    out += std::to_string(n.size);
    out += ')';
  } else {
    out += n.name;
    if (n.isUnsigned) out += " UNSIGNED";
  }
}

// The fixed element types of the vectors.
const node& floatNode() {
  // VECTOR and SPARSEVECTOR nodes carry no children, so the cursor borrows these nodes instead.
  // Being function statics, they are built once and references to them stay valid during the whole
  // reading.
  static const node n{.name = "FLOAT"};
  return n;
}
const node& sparseIndexNode() {
  static const node n{.name = "INT", .isUnsigned = true};
  return n;
}

// Zero means "not an integer type", and number relies on that to move on to the float types.
int integerWidth(nodeKind kind) {
  switch (kind) {
    case nodeKind::Int8: return 8;
    case nodeKind::Int16: return 16;
    case nodeKind::Int32: return 32;
    case nodeKind::Int64: return 64;
    default: return 0;
  }
}

// A decimal integer token within the width: unsigned digits, or optionally signed digits.
bool integerText(std::string_view token, int bits, bool isUnsigned, std::string& out) {
  bool negative = false;
  if (!isUnsigned && !token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return false;
  // The largest magnitude allowed. For 8 bits this is 255 unsigned, 127 signed and 128 after a
  // minus sign. Unsigned 64 bits needs its own branch because shifting a 64-bit value by 64 is
  // undefined.
  const uint64_t limit = isUnsigned ? (bits == 64 ? std::numeric_limits<uint64_t>::max()
                                                  : (uint64_t{1} << bits) - 1)
                                    : (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  uint64_t v = 0;
  for (char c : token) {
    if (!isDigit(c)) return false;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the limit without computing it, so nothing wraps. With limit 127
    // and the token "128", v is 12 and d is 8: (127 - 8) / 10 is 11, and 12 is refused. For "-128"
    // the limit is 128, the quotient is 12 and the digit passes.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Rebuilding the text from the number drops a plus sign, leading zeros and the sign of zero:
  // "+007" gives "7" and "-0" gives "0".
  if (negative && v != 0) out += '-';
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return true;
}

// A checked decimal token that already is the shortest text of its 64-bit value in the fixed
// layout: no sign but "-", no exponent, no redundant zero, the leading digit worth 1e-4 to 1e5,
// and at most 15 significant digits (a 64-bit float tells all such decimals apart, so no shorter
// text reads back the same). It is then its own canonical text, with no conversion either way.
bool canonicalFixed(std::string_view s) {
  // One pass: this runs for every float element.
  const size_t n = s.size();
  size_t i = 0;
  if (i < n && s[i] == '-') ++i;
  if (i == n || !isDigit(s[i])) return false;
  const size_t wholeStart = i;
  while (i < n && isDigit(s[i])) ++i;
  const size_t wholeDigits = i - wholeStart;
  const bool zeroWhole = wholeDigits == 1 && s[wholeStart] == '0';
  // Six whole digits pass, as in "123456"; "1234567" and "012" take the general way.
  if (!zeroWhole && (s[wholeStart] == '0' || wholeDigits > 6)) return false;
  // Zero itself goes the general way, which drops its sign.
  if (i == n) return !zeroWhole;
  if (s[i] != '.') return false;
  const size_t fractionStart = ++i;
  while (i < n && isDigit(s[i])) ++i;
  // A bare point such as "5." and a trailing zero such as "1.50" are readable but not canonical,
  // so they are left to the conversion.
  if (i != n || i == fractionStart || s[n - 1] == '0') return false;
  size_t significant = wholeDigits + (n - fractionStart);
  // Below 1 the zeros before the first non-zero digit are not significant. "0.0001" has three of
  // them after the point and passes, "0.00001" has four and does not.
  if (zeroWhole) {
    size_t first = fractionStart;
    while (s[first] == '0') ++first;  // ends: the last digit is not 0
    if (first - fractionStart > 3) return false;
    significant = n - first;
  }
  return significant <= 15;
}

// The decimal exponent of the first non-zero digit of a checked decimal token (one that is not
// zero), the exponent part clamped so that it cannot overflow.
int64_t leadingExponent(std::string_view s) {
  // Digits are numbered from the left across the point, and the first non-zero one is placed
  // relative to it. "123.4e5" gives 3 - 1 - 0 + 5 = 7, and "0.005e-320" gives 1 - 1 - 3 - 320 =
  // -323. The token must have passed decimalFloatToken, as the indexing here relies on its shape.
  size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
  int64_t wholeDigits = 0, position = 0, first = -1;
  bool point = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      point = true;
      continue;
    }
    if (!point) ++wholeDigits;
    if (first < 0 && s[i] != '0') first = position;
    ++position;
  }
  int64_t exponent = 0;
  if (i < s.size()) {
    ++i;
    const bool negative = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1000000);
    if (negative) exponent = -exponent;
  }
  return wholeDigits - 1 - (first < 0 ? 0 : first) + exponent;
}

bool floatText(std::string_view token, bool single, bool isUnsigned, std::string& out) {
  // This check comes before everything else because the helpers below index the token without
  // testing for an empty one, and because from_chars by itself would also read "inf" and "nan".
  if (!decimalFloatToken(token)) return false;
  if (canonicalFixed(token)) {
    if (isUnsigned && token[0] == '-') return false;  // never zero here
    if (!single) {
      out += token;
      return true;
    }
    // A FLOAT keeps the text when its 64-bit value is exactly a 32-bit one.
    double d = 0;
    // "0.5" is exact at both widths and is kept. "0.1" is not: it falls through, is rounded to a
    // float and gets the text of that float's 64-bit value, 0.10000000149011612. The cast cannot
    // overflow, as a canonical token has at most six whole digits.
    if (std::from_chars(token.data(), token.data() + token.size(), d).ec == std::errc() &&
        static_cast<double>(static_cast<float>(d)) == d) {
      out += token;
      return true;
    }
  }
  // A checked decimal token reads directly, rounded once at its width; only a value beyond the
  // width's range needs the general reader to tell overflow (refused) from underflow (zero).
  const std::string_view digits = token[0] == '+' ? token.substr(1) : token;
  // The plus sign was cut off above because from_chars accepts a leading minus but not a plus.
  double d = 0;
  std::errc ec;
  if (single) {
    float f = 0;
    ec = std::from_chars(digits.data(), digits.data() + digits.size(), f).ec;
    d = f;
  } else {
    ec = std::from_chars(digits.data(), digits.data() + digits.size(), d).ec;
  }
  if (ec == std::errc::result_out_of_range) {
    // Beyond the width's range: too large (refused) or too small (zero) by the decimal exponent
    // of the leading digit.
    if (leadingExponent(token) >= 0) return false;
    // "1e-400" lands here with exponent -400 and becomes zero, while "1e400" was refused just
    // above.
    d = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(d)) return false;
  // Negative zero does not compare below zero, so an unsigned type accepts "-0" and writes it as
  // zero.
  if (isUnsigned && d < 0) return false;
  if (d == 0) d = 0;  // negative zero is zero
  // The largest float gets a fixed text. Its 64-bit value would be written as
  // 3.4028234663852886e38; the shorter text lies slightly below that but still rounds to the same
  // float.
  if (single && std::fabs(d) == static_cast<double>(std::numeric_limits<float>::max())) {
    out += d < 0 ? "-3.4028234e38" : "3.4028234e38";
    return true;
  }
  text::AppendFloat(out, d, 'g', -1, 64);
  return true;
}

// Any other character stays in the token, so junk after the digits makes the number check fail
// instead of being split off.
bool numberTokenEnd(char c) {
  return c == ',' || c == ']' || c == '}' || c == ':' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at s[i...].
bool hex4(std::string_view s, size_t i, char32_t& r) {
  // Tested before reading, so an escape cut short by the end of the text is refused.
  if (i + 4 > s.size()) return false;
  r = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int h = hexDigit(s[k]);
    if (h < 0) return false;
    r = r * 16 + static_cast<char32_t>(h);
  }
  return true;
}

// One decoded character written as the canonical JSON string writes it (no HTML escaping).
void appendEscaped(char32_t r, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  switch (r) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x2028 || r == 0x2029) {
    out += "\\u";
    out += digits[(r >> 12) & 0xF];
    out += digits[(r >> 8) & 0xF];
    out += digits[(r >> 4) & 0xF];
    out += digits[r & 0xF];
    return;
  }
  text::AppendRune(out, r);
}

// Offsets rather than views, because the output string may move its storage while later entries
// are appended.
struct entrySpan {
  size_t start, keyEnd, end;  // within the canonical text being written
};

}  // namespace

std::shared_ptr<const oceanCollectionType> parseOceanCollection(std::string_view declaration) {
  const std::string upper = text::ToUpper(text::TrimSpace(declaration));
  // Without a parenthesis find answers npos and the head is the whole text, which is how a bare
  // SPARSEVECTOR gets through.
  const std::string_view head = text::TrimSpace(std::string_view(upper).substr(0, upper.find('(')));
  if (head != "MAP" && head != "ARRAY" && head != "VECTOR" && head != "SPARSEVECTOR")
    return nullptr;
  return parsePart(upper, 0);
}

std::string declaration(const oceanCollectionType& node) {
  std::string out;
  appendDeclaration(node, out);
  return out;
}

// DOUBLE alone does not count. The search goes through keys and elements, so ARRAY(ARRAY(FLOAT))
// and a MAP with a FLOAT key both answer true.
bool needsExactFloat(const oceanCollectionType& node) {
  if (node.name == "FLOAT" || node.name == "VECTOR" || node.name == "SPARSEVECTOR") return true;
  return (node.key && needsExactFloat(*node.key)) ||
         (node.element && needsExactFloat(*node.element));
}

std::shared_ptr<const oceanCollectionType> openGaussDenseVector(const typeParts& parts) {
  if (parts.name != "PG_CATALOG.VECTOR" || parts.dimensions != 0 || !parts.lengthUnit.empty() ||
      !parts.suffix.empty())
    return nullptr;
  // Going through the parser applies the same bounds as a declared VECTOR, so parameters that are
  // not one size from 1 to 16000 give null.
  if (!parts.parameters.empty()) return parseOceanCollection("VECTOR(" + parts.parameters + ")");
  // A size of -1 tells the cursor's value step to derive the element count from the text.
  return std::make_shared<const oceanCollectionType>(oceanCollectionType{.name = "VECTOR", .size = -1});
}

// "5.", ".5" and "1e+3" pass; ".", "1e" and the empty token do not. The final comparison demands
// that the whole token was used up.
bool decimalFloatToken(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && isDigit(s[i])) ++i;
    }
  } else if (i < n && s[i] == '.') {
    ++i;
    if (i == n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i == n;
}

// ---- the value cursor ----

void oceanCollectionParser::skipSpace() {
  while (!rest_.empty()) {
    const auto c = static_cast<unsigned char>(rest_[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      rest_.remove_prefix(1);
      continue;
    }
    // An ASCII character that is not white space ends the skip at once, so decoding is paid for by
    // multi-byte characters alone.
    if (c < 0x80) return;
    const text::DecodedRune r = text::DecodeRune(rest_);
    if (!text::IsSpace(r.rune)) return;
    rest_.remove_prefix(static_cast<size_t>(r.size));
  }
}

// A mismatch still drops the leading white space but leaves the token in place, so callers can use
// it to probe for one token and then try another.
bool oceanCollectionParser::take(std::string_view token) {
  skipSpace();
  if (!rest_.starts_with(token)) return false;
  rest_.remove_prefix(token.size());
  return true;
}

bool oceanCollectionParser::value(const oceanCollectionType& node, bool nullsAllowed,
                                  std::string& out) {
  // Tried before the node kind, so an unquoted NULL works for strings and arrays as well as
  // numbers. A quoted "NULL" remains an ordinary string.
  if (nullsAllowed && take("NULL")) {
    out += "NULL";
    return true;
  }
  switch (kindOf(node.name)) {
    case nodeKind::Map:
      if (!node.key || !node.element) return false;
      return mapping(*node.key, *node.element, false, out);
    case nodeKind::Array:
      return node.element && array(*node.element, -1, out);
    case nodeKind::Vector: {
      int32_t count = node.size;
      if (count < 0) {
        // A vector of unknown size gets its count from the commas left in the text: "[1,2,3]" has
        // two, so three elements are expected. The bound is tested before the cast and keeps the
        // count within 16000.
        const auto commas = std::count(rest_.begin(), rest_.end(), ',');
        if (commas >= maxVectorSize) return false;
        count = static_cast<int32_t>(commas) + 1;
      }
      return array(floatNode(), count, out);
    }
    case nodeKind::Varchar:
      return string(node.size, out);
    case nodeKind::Sparse:
      return mapping(sparseIndexNode(), floatNode(), true, out);
    default:
      break;
  }
  skipSpace();
  size_t end = 0;
  while (end < rest_.size() && !numberTokenEnd(rest_[end])) ++end;
  const std::string_view token = rest_.substr(0, end);
  // The token is consumed before it is checked. It may be empty, as after the comma in "[1,]", and
  // number refuses that.
  rest_.remove_prefix(end);
  return number(node, token, out);
}

bool oceanCollectionParser::array(const oceanCollectionType& element, int32_t count,
                                  std::string& out) {
  if (!take("[")) return false;
  out += '[';
  if (take("]")) {
    // A fixed count is at least 1, so "[]" cannot satisfy it. An array whose elements are arrays
    // needs at least one inner array; arrays of other elements may be empty.
    if (count >= 0 || kindOf(element.name) == nodeKind::Array) return false;
    out += ']';
    return true;
  }
  const bool nullsAllowed = count < 0;
  for (int32_t n = 1;; ++n) {
    // Stops at the first surplus element instead of reading on to the bracket; the test after the
    // bracket catches too few.
    if (count >= 0 && n > count) return false;
    if (!value(element, nullsAllowed, out)) return false;
    if (take(",")) {
      out += ',';
      continue;
    }
    if (!take("]")) return false;
    if (count >= 0 && n != count) return false;
    out += ']';
    return true;
  }
}

bool oceanCollectionParser::mapping(const oceanCollectionType& key,
                                    const oceanCollectionType& value, bool valuesNotNull,
                                    std::string& out) {
  if (!take("{")) return false;
  out += '{';
  if (take("}")) {
    out += '}';
    return true;
  }
  // The entries are written one after the other without separators, then put in order.
  const size_t base = out.size();
  std::vector<entrySpan> entries;
  for (;;) {
    entrySpan e{out.size(), 0, 0};
    // The parameter named value hides the method, hence the explicit this. Keys are read with
    // nulls refused.
    if (!this->value(key, false, out)) return false;
    e.keyEnd = out.size();
    if (!take(":")) return false;
    out += ':';
    if (!this->value(value, !valuesNotNull, out)) return false;
    e.end = out.size();
    entries.push_back(e);
    if (take(",")) continue;
    if (!take("}")) return false;
    break;
  }
  // A copy, because the output is cut back and refilled below while the key and entry views are
  // still being read.
  const std::string written = out.substr(base);
  auto keyOf = [&](const entrySpan& e) {
    return std::string_view(written).substr(e.start - base, e.keyEnd - e.start);
  };
  auto entryOf = [&](const entrySpan& e) {
    return std::string_view(written).substr(e.start - base, e.end - e.start);
  };
  if (entries.size() > 1) {
    // Sorting by key brings equal keys together, so comparing neighbours finds duplicates. The
    // keys are already canonical, so 1 and +01 collide even though their texts differ.
    std::sort(entries.begin(), entries.end(),
              [&](const entrySpan& a, const entrySpan& b) { return keyOf(a) < keyOf(b); });
    for (size_t i = 1; i < entries.size(); ++i)
      if (keyOf(entries[i - 1]) == keyOf(entries[i])) return false;
    // The final order compares whole entries, and it can differ from key order: "10:5" comes
    // before "1:5" because "0" sorts below ":". Dropping this second sort would change the
    // canonical text.
    std::sort(entries.begin(), entries.end(),
              [&](const entrySpan& a, const entrySpan& b) { return entryOf(a) < entryOf(b); });
  }
  // Cuts back to just after the opening brace, then rewrites the entries with commas between them.
  out.resize(base);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += entryOf(entries[i]);
  }
  out += '}';
  return true;
}

bool oceanCollectionParser::number(const oceanCollectionType& node, std::string_view token,
                                   std::string& out) {
  const nodeKind kind = kindOf(node.name);
  if (const int bits = integerWidth(kind); bits != 0)
    return integerText(token, bits, node.isUnsigned, out);
  if (kind == nodeKind::Float || kind == nodeKind::Double)
    return floatText(token, kind == nodeKind::Float, node.isUnsigned, out);
  return false;
}

// One JSON string, decoded and written again in the canonical escaping, of at most `size`
// characters. Without escapes a backslash refuses it: the text was not written by the exact
// reader, so an escape could stand for either its letters or the character.
bool oceanCollectionParser::string(int32_t size, std::string& out) {
  skipSpace();
  // The scan works on a copy of the view, and the cursor moves on only after the closing quote and
  // the length check.
  if (rest_.size() < 2 || rest_[0] != '"') return false;
  const std::string_view s = rest_;
  int64_t characters = 0;
  out += '"';
  size_t i = 1;
  for (;;) {
    if (i >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      break;
    }
    if (c < 0x20) return false;  // not allowed raw in a JSON string
    if (c != '\\') {
      // A run of plain bytes is copied as it is; only U+2028 and U+2029 need escapes.
      size_t j = i;
      while (j < s.size()) {
        const auto b = static_cast<unsigned char>(s[j]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        // Counts bytes that do not continue a character, so the limit applies to characters and
        // not bytes: a three-byte character counts once.
        if ((b & 0xC0) != 0x80) ++characters;
        if (b == 0xE2 && j + 2 < s.size() && static_cast<unsigned char>(s[j + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[j + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[j + 2]) == 0xA9)) {
          out.append(s.substr(i, j - i));
          appendEscaped(static_cast<unsigned char>(s[j + 2]) == 0xA8 ? 0x2028 : 0x2029, out);
          // The lead byte of the separator was counted above, so the jump over its three bytes
          // adds nothing more. The run then restarts behind it.
          j += 3;
          i = j;
          continue;
        }
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (!escapes_ || i + 1 >= s.size()) return false;
    char32_t r = 0;
    switch (s[i + 1]) {
      case '"': r = '"'; break;
      case '\\': r = '\\'; break;
      case '/': r = '/'; break;
      case 'b': r = '\b'; break;
      case 'f': r = '\f'; break;
      case 'n': r = '\n'; break;
      case 'r': r = '\r'; break;
      case 't': r = '\t'; break;
      case 'u': {
        if (!hex4(s, i + 2, r)) return false;
        if (r >= 0xDC00 && r <= 0xDFFF) return false;  // a lone low surrogate
        if (r >= 0xD800 && r <= 0xDBFF) {
          // Only a full surrogate pair is a character; a lone half stands for none.
          char32_t low = 0;
          if (i + 12 > s.size() || s[i + 6] != '\\' || s[i + 7] != 'u' || !hex4(s, i + 8, low) ||
              low < 0xDC00 || low > 0xDFFF)
            return false;
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        i += 4;
        break;
      }
      default:
        return false;
    }
    i += 2;
    // The character U+0000 is refused, however it was escaped.
    if (r == 0) return false;
    ++characters;
    appendEscaped(r, out);
  }
  if (characters > size) return false;
  out += '"';
  rest_.remove_prefix(i);
  return true;
}

valueResult oceanCollectionValue(std::string_view text, const oceanCollectionType& node,
                                 bool escapes) {
  valueResult r;
  // The cursor copies byte runs unchanged and counts characters by their lead bytes, both of which
  // depend on valid UTF-8.
  if (!text::ValidUTF8(text)) return r;
  oceanCollectionParser cursor(text, escapes);
  std::string canonical;
  canonical.reserve(text.size() + 2);
  // Nulls are not allowed at the top, so a bare NULL is not a collection value here; it can appear
  // inside one.
  if (!cursor.value(node, false, canonical)) return r;
  if (!text::TrimSpace(cursor.rest()).empty()) return r;
  r.key.reserve(canonical.size() + 3);
  r.key = "ob:";
  // The key takes its copy before the canonical text is moved into the write value; the other
  // order would leave the key with a moved-from string.
  r.key += canonical;
  r.write = std::move(canonical);
  r.ok = true;
  return r;
}

valueResult oceanBitmapValue(std::string_view text) {
  valueResult r;
  bool first = true;
  uint64_t previous = 0;
  // An empty text skips the loop and is accepted. The bound includes the size itself so that a
  // trailing comma, as in "1,", yields one more, empty part and is refused.
  for (size_t start = 0; !text.empty() && start <= text.size();) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    // Canonical: digits only, no leading zero but for 0 itself, within 64 bits.
    if (part.empty() || part.size() > 20 || (part[0] == '0' && part.size() > 1)) return r;
    uint64_t v = 0;
    for (char c : part) {
      if (!isDigit(c)) return r;
      const auto d = static_cast<uint64_t>(c - '0');
      // Twenty digits can still exceed 64 bits. 18446744073709551615 passes, while a last digit of
      // 6 makes the quotient 1844674407370955160, one below v, and is refused.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return r;
      v = v * 10 + d;
    }
    // The flag is needed because 0 is a valid first number and could not be told apart from the
    // initial previous value. Equal neighbours are refused too, so a repeated number fails.
    if (!first && v <= previous) return r;
    first = false;
    previous = v;
    start = end + 1;
  }
  r.key = "ob-bitmap:";
  r.key += text;
  // The argument gets its own string, since the incoming view belongs to the caller.
  r.write = oceanBitmapArgument{std::string(text)};
  r.ok = true;
  return r;
}

}  // namespace vorn::transfer
