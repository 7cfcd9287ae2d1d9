/*
 * Turns the text form of a PostgreSQL-style array into a comparison key and a canonical text for
 * the target column. pgArrayValueFor settles the special cases, looks up both element types and
 * hands over to pgArrayWireValue. That drives one arrayReader in a fixed order: optional bounds,
 * then the nested braces, then a check that no text is left. Each element that is not NULL goes
 * through the rule ruleFor chose for the source type, and key and canonical text grow side by
 * side. Any refusal yields an empty result, so partly built output never reaches the caller.
 */
#include "transfer/pg_array.h"

#include <charconv>

#include "domain/records.h"
#include "platform/text/encoding.h"
#include "platform/text/quote.h"
#include "platform/text/unicode.h"
#include "platform/time/time.h"
#include "transfer/builtin_mapping.h"
#include "transfer/compatibility.h"
#include "transfer/helpers.h"
#include "transfer/interval.h"
#include "transfer/kingbase_values.h"
#include "transfer/pg_char.h"

namespace vorn::transfer {

namespace text = platform::text;
using domain::EngineKingbaseES;
using domain::EngineOceanBase;
using domain::EngineOpenGauss;

namespace {

// These arrays bypass the reader: pgArrayValueFor and pgArrayValue pass them to
// kingbaseBitArrayValue instead.
bool kingbaseBitArray(const fieldType& f) {
  return f.engine == EngineKingbaseES && f.parts.name == "SYS.BIT" && f.parts.dimensions >= 1;
}

// The element type of an array column. Arrays are keyed per value, so the last few element
// types of this thread are kept rather than classified again for every value.
const fieldType& elementField(const fieldType& array) {
  // The returned reference points into a cache slot, so it holds only until a later miss reuses
  // that slot. The cache is per thread and needs no lock.
  struct entry {
    std::string engine;
    typeParts parts;
    fieldType element;
  };
  static constexpr size_t slots = 4;
  thread_local entry cache[slots];
  thread_local size_t used = 0;
  thread_local size_t nextSlot = 0;
  for (size_t i = 0; i < used; ++i) {
    if (cache[i].parts == array.parts && cache[i].engine == array.engine) return cache[i].element;
  }
  // Slots are replaced in turn, without regard to recent use. A hit can therefore return the very
  // slot that the next miss overwrites.
  entry& e = cache[nextSlot];
  nextSlot = (nextSlot + 1) % slots;
  if (used < slots) ++used;
  e.engine = array.engine;
  e.parts = array.parts;
  typeParts scalar = array.parts;
  // With the dimensions cleared, the type is classified as the scalar it is made of.
  scalar.dimensions = 0;
  e.element = classifyParts(scalar, array.engine);
  return e.element;
}

bool kingbaseBinaryElement(const fieldType& f) {
  return f.engine == EngineKingbaseES && !kingbaseBinaryName(f.parts.name).empty();
}

bool openGaussHexElement(const fieldType& f) {
  return f.engine == EngineOpenGauss && (f.parts.name == "RAW" || f.parts.name == "BLOB");
}

// A negative size means no limit. Otherwise the size is a maximum, or an exact length for fixed
// types: with size 4, three bytes fit a variable type but not a fixed one.
bool fitsSize(size_t n, const fieldType& f) {
  if (f.size < 0) return true;
  const auto size = static_cast<size_t>(f.size);
  return n <= size && (!f.fixed || n == size);
}

// Decodes pairs of digits, so "4a" becomes the byte 0x4A. An odd length or a character that is no
// hex digit is refused, and out may then hold a partial result.
bool hexInto(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = text::HexDigit(hex[i]);
    const int lo = text::HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Accepts both bytea spellings: \x followed by hex, or the escape form, where a backslash is
// doubled and other bytes may be written as three octal digits. The two cannot be confused, since
// a backslash followed by x is not valid in the escape form.
bool byteaInto(std::string_view s, std::string& out) {
  if (s.starts_with("\\x")) return hexInto(s.substr(2), out);
  out.clear();
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      i += 2;
      continue;
    }
    // Three digits must follow the backslash: \101 gives 65, the letter A, while \10 at the end of
    // the text is refused.
    if (i + 3 >= s.size()) return false;
    int v = 0;
    for (size_t k = 1; k <= 3; ++k) {
      const char o = s[i + k];
      if (o < '0' || o > '7') return false;
      v = v * 8 + (o - '0');
    }
    // Three octal digits reach 0777, or 511, but a byte ends at 0377; \400 would be 256 and is
    // refused.
    if (v > 0377) return false;
    out += static_cast<char>(v);
    i += 4;
  }
  return true;
}

void appendHex(std::string& out, std::string_view bytes, bool upper) {
  static constexpr char lowerDigits[] = "0123456789abcdef";
  static constexpr char upperDigits[] = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lowerDigits;
  for (char c : bytes) {
    // Without the unsigned cast, a byte such as 0xF0 could be negative and index before the start
    // of the digit table.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

// Rule 3 of the element rules: binary elements. `key` and `text` are views into the scratch.
bool binaryElementInto(std::string_view element, const fieldType& s, const fieldType& t,
                       arrayElementScratch& w, std::string_view& key, std::string_view& text) {
  // 1.
  std::string& bytes = w.bytes;
  // The source type decides how the text is decoded; the target type only matters for the size
  // check and the spelling below.
  if (kingbaseBinaryElement(s)) {
    std::optional<std::string> parsed = parseKingbaseBinary(element);
    if (!parsed) return false;
    bytes = std::move(*parsed);
  } else if (openGaussHexElement(s)) {
    if (!hexInto(element, bytes)) return false;
  } else if (!byteaInto(element, bytes)) {
    return false;
  }
  // 2.
  if (!fitsSize(bytes.size(), s) || !fitsSize(bytes.size(), t)) return false;
  // 3.
  w.key.assign("x:");
  // The key is built from the decoded bytes, so \x41 and \101 get the same key although their
  // texts differ.
  w.key += text::Base64Encode(bytes);
  // 4.
  w.text.clear();
  // The spelling follows the target. The byte 0xAB becomes 0xAB for a KingbaseES binary type, AB
  // for openGauss RAW or BLOB, and \xab otherwise.
  if (kingbaseBinaryElement(t)) {
    w.text += "0x";
    appendHex(w.text, bytes, true);
  } else if (openGaussHexElement(t)) {
    appendHex(w.text, bytes, true);
  } else {
    w.text += "\\x";
    appendHex(w.text, bytes, false);
  }
  key = w.key;
  text = w.text;
  return true;
}

}  // namespace

// Which of the element rules applies to a source element type; decided once per array.
enum class elementRule : uint8_t { Refuse, Char, JSON, Binary, Zoned, Range, Interval, Plain };

namespace {

// The order matters: a type without a usable kind is refused before its name is looked at, and the
// JSON test by name comes before the tests by kind that follow it.
elementRule ruleFor(const fieldType& s) {
  if (s.kind == FieldKind::Unsupported || s.kind == FieldKind::None) return elementRule::Refuse;
  if (s.kind == FieldKind::PGChar) return elementRule::Char;
  if (plainJSONTypeName(s.parts.name)) return elementRule::JSON;
  if (s.kind == FieldKind::Binary) return elementRule::Binary;
  if (s.kind == FieldKind::TimestampZone) return elementRule::Zoned;
  if (s.parts.name == "NUMRANGE" || s.parts.name == "TSTZRANGE") return elementRule::Range;
  if (pgIntervalName(s.parts.name)) return elementRule::Interval;
  return elementRule::Plain;
}

// The element rules: the first that matches decides. `key` and `text` are views into the
// scratch or the element.
bool elementInto(std::string_view element, elementRule rule, const fieldType& s,
                 const fieldType& t, arrayElementScratch& w, std::string_view& key,
                 std::string_view& text) {
  // Some cases return with both views set. Zoned and Plain set only the text and break, so that
  // the shared last step checks it and supplies the key.
  switch (rule) {
    case elementRule::Refuse:
      return false;
    case elementRule::Char: {  // 1.
      const valueResult c = pgCatalogCharValue(inputValue(element));
      if (!c.ok) return false;
      // The character is carried over as its integer code. The code must fit the target type,
      // which also supplies the key, and its decimal digits become the text.
      const int64_t code = std::get<pgCharArgument>(c.write).code;
      if (!valueInto(inputValue(code), t, w.value)) return false;
      char digits[8];
      const auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
      w.text.assign(digits, end);
      key = w.value.key;
      text = w.text;
      return true;
    }
    case elementRule::JSON:  // 2.
      // JSON is passed through unparsed, so two spellings that differ only in spacing get
      // different keys.
      key = element;
      text = element;
      return true;
    case elementRule::Binary:  // 3.
      return binaryElementInto(element, s, t, w, key, text);
    case elementRule::Zoned: {  // 4., then 7.
      const auto instant = parsePGInstant(element, s.engine == EngineKingbaseES);
      if (!instant) return false;
      // The instant is rewritten in one uniform format before it is checked and keyed. It is
      // stored in the scratch because the view must outlive this function.
      w.text = platform::time::FormatRFC3339Nano(*instant);
      text = w.text;
      break;
    }
    case elementRule::Range:  // 5.
    case elementRule::Interval: {  // 6.
      w.value = rule == elementRule::Interval ? pgIntervalValue(element)
                                              : portableRangeValue(element, s);
      // A result counts only if it is ok and holds a string. The pointer goes into w.value, which
      // keeps the view alive after the return.
      const auto* written = std::get_if<std::string>(&w.value.write);
      if (!w.value.ok || written == nullptr) return false;
      key = w.value.key;
      text = *written;
      return true;
    }
    case elementRule::Plain:
      text = element;
      break;
  }
  // 7.
  if (!valueInto(inputValue(text), s, w.value)) return false;
  // This key comes from reading the text as the source type, unlike the Char rule, which uses the
  // target type.
  key = w.value.key;
  return true;
}

// Elements are quoted even when they need not be, so a delimiter, a brace or the word NULL inside
// one cannot be mistaken for array syntax.
void appendCanonicalElement(std::string& out, std::string_view text) {
  out += '"';
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' && text[i] != '"') continue;
    out.append(text.data() + from, i - from);
    out += '\\';
    // The run restarts at the special character itself, so it is copied after its backslash: a"b
    // becomes "a\"b".
    from = i;
  }
  out.append(text.data() + from, text.size() - from);
  out += '"';
}

// Lists the pairs whose arrays may pass although their element type cannot be converted. The LINE
// pair works in one direction only, from openGauss to KingbaseES.
bool nullOnlyArrays(const fieldType& source, const fieldType& target) {
  const std::string& s = source.parts.name;
  const std::string& t = target.parts.name;
  if (s == "GTSVECTOR" && t == "GTSVECTOR") return true;
  if (source.engine == EngineOpenGauss && s == "LINE" && target.engine == EngineKingbaseES &&
      t == "LINE")
    return true;
  return s == t && pgNullElementCatalogArray(s, source.engine) &&
         pgNullElementCatalogArray(t, target.engine);
}

}  // namespace

// Compares lengths only; lower bounds are kept apart, in arrayBounds.
bool sameArrayShape(const arrayShape& a, const arrayShape& b) {
  if (a.count != b.count) return false;
  for (int32_t i = 0; i < a.count; ++i)
    if (a.length[i] != b.length[i]) return false;
  return true;
}

// Output goes straight into the caller's two strings, which must outlive the reader. BOX arrays
// are separated by semicolons because the text of a box contains commas itself.
arrayReader::arrayReader(std::string_view text, const fieldType& sourceElement,
                         const fieldType& targetElement, std::string& key, std::string& canonical)
    : text_(text),
      source_(sourceElement),
      target_(targetElement),
      key_(key),
      canonical_(canonical),
      delimiter_(sourceElement.parts.name == "BOX" ? ';' : ','),
      rule_(ruleFor(sourceElement)) {}

// Reads an optional prefix such as [2:3][0:1]=, giving lower bounds 2 and 0 with lengths 2 and 2.
// Without a prefix the count stays 0, which later means a lower bound of 1 in each dimension.
bool arrayReader::readBounds(arrayBounds& bounds) {
  bounds.count = 0;
  while (next() == '[') {
    // Checked before the bound is stored, so the fixed array is not overrun.
    if (bounds.count == maxArrayDimensions) return false;
    const size_t close = text_.find(']', at_);
    if (close == std::string_view::npos) return false;
    const std::string_view inside = text_.substr(at_ + 1, close - at_ - 1);
    const size_t colon = inside.find(':');
    if (colon == std::string_view::npos) return false;
    const auto lower = parseSignedDecimal(inside.substr(0, colon), INT32_MIN, INT32_MAX);
    const auto upper = parseSignedDecimal(inside.substr(colon + 1), INT32_MIN, INT32_MAX);
    // An upper bound below the lower one is refused, so a declared length is at least 1.
    if (!lower || !upper || *upper < *lower) return false;
    bounds.bound[bounds.count++] = {*lower, *upper - *lower + 1};
    at_ = close + 1;
  }
  if (bounds.count == 0) return true;
  if (next() != '=') return false;
  ++at_;
  return true;
}

// Reads one element and removes its quotes and backslashes. Only an unquoted NULL sets the null
// flag; a quoted "NULL" is ordinary text.
bool arrayReader::readElement(std::string& element, bool& null) {
  element.clear();
  null = false;
  if (next() == '"') {
    ++at_;
    for (;;) {
      size_t end = at_;
      while (end < text_.size() && text_[end] != '\\' && text_[end] != '"') ++end;
      element.append(text_.data() + at_, end - at_);
      at_ = end;
      if (at_ >= text_.size()) return false;
      if (text_[at_] == '"') {
        ++at_;
        break;
      }
      // A backslash takes the next character literally, whatever it is, so one at the very end of
      // the text has nothing to take.
      if (at_ + 1 >= text_.size()) return false;
      element += text_[at_ + 1];
      at_ += 2;
    }
    // After the closing quote only a delimiter or a closing brace may follow, which refuses input
    // like "a"b.
    return next() == '}' || next() == delimiter_;
  }
  const size_t start = at_;
  bool escaped = false;
  for (;;) {
    // The plain run up to the next character that needs a look.
    size_t end = at_;
    while (end < text_.size()) {
      const char c = text_[end];
      if (c == '\\' || c == delimiter_ || c == '}' || c == '{' || c == '"') break;
      ++end;
    }
    element.append(text_.data() + at_, end - at_);
    at_ = end;
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '\\') {
      if (at_ + 1 >= text_.size()) return false;
      element += text_[at_ + 1];
      at_ += 2;
      escaped = true;
    } else if (c == delimiter_ || c == '}') {
      break;
    } else {
      return false;  // an unescaped brace or double quote
    }
  }
  // Nothing was read between two delimiters, as in {1,,2} or {1,}. An empty string has to be
  // written as "".
  if (at_ == start) return false;
  // The word counts in any letter case, but not with a backslash in it: N\ULL is the text NULL.
  null = !escaped && element.size() == 4 && text::EqualFold(element, "NULL");
  return true;
}

// Nothing is appended unless the element passes its rule. A NULL element does not come here;
// readArray writes it as a bare word.
bool arrayReader::appendElement(std::string_view element) {
  std::string_view key;
  std::string_view text;
  if (!elementInto(element, rule_, source_, target_, scratch_, key, text)) return false;
  text::AppendQuote(key_, key);
  appendCanonicalElement(canonical_, text);
  return true;
}

// Parses one brace level and calls itself for inner ones. On failure both outputs hold a partial
// text, which the caller throws away.
bool arrayReader::readArray(int32_t depth, arrayShape& shape) {
  // 1.
  if (depth > maxArrayDimensions || next() != '{') return false;
  ++at_;
  key_ += '{';
  canonical_ += '{';
  // 2.
  const bool nested = next() == '{';
  // 3.
  if (next() == '}') {
    ++at_;
    key_ += '}';
    canonical_ += '}';
    // An empty array has one dimension of length 0. It is valid only at the outermost level, as
    // the enclosing level refuses an inner length of 0: {} passes and {{}} does not.
    shape.count = 1;
    shape.length[0] = 0;
    return true;
  }
  // 4. and 5.
  int64_t count = 0;
  arrayShape first;
  arrayShape inner;
  for (;;) {
    // The first character after the brace settles this for the whole level. Mixed levels therefore
    // fail: in {{1},2} the 2 is no opening brace, and in {1,{2}} the element reader stops at one.
    if (nested) {
      if (!readArray(depth + 1, inner) || inner.length[0] == 0) return false;
      // The first inner array sets the shape that the rest must repeat, so {{1,2},{3}} is refused.
      if (count == 0) {
        first = inner;
      } else if (!sameArrayShape(first, inner)) {
        return false;
      }
    } else {
      bool null = false;
      if (!readElement(element_, null)) return false;
      if (null) {
        key_ += "NULL";
        canonical_ += "NULL";
      } else if (!appendElement(element_)) {
        return false;
      }
    }
    ++count;
    const char c = next();
    if (c == delimiter_) {
      ++at_;
      // The key takes a comma whatever the type's delimiter is, while the canonical text keeps the
      // real one.
      key_ += ',';
      canonical_ += delimiter_;
    } else if (c == '}') {
      ++at_;
      key_ += '}';
      canonical_ += '}';
      break;
    } else {
      return false;
    }
  }
  // 6.
  shape.count = 1;
  // The outer length comes first and the inner ones follow: {{1,2,3},{4,5,6}} has the shape 2, 3.
  shape.length[0] = count;
  if (nested) {
    for (int32_t i = 0; i < first.count; ++i) shape.length[shape.count++] = first.length[i];
  }
  return true;
}

valueResult pgArrayWireValue(std::string_view text, const fieldType& sourceElement,
                             const fieldType& targetElement) {
  valueResult r;
  // The element keys go straight into the key; the bounds before them are known only at the end.
  std::string& key = r.key;
  std::string canonical;
  key.reserve(text.size() * 2 + 32);
  canonical.reserve(text.size() + 16);
  arrayReader reader(text, sourceElement, targetElement, key, canonical);
  // 1. and 2.
  arrayBounds bounds;
  if (!reader.readBounds(bounds)) return {};
  // Any bounds prefix is copied as written, up to and including the equals sign, before the reader
  // appends the braces.
  canonical.append(text.substr(0, reader.position()));
  // 3.
  arrayShape shape;
  if (!reader.readArray(1, shape)) return {};
  // 4.
  if (reader.position() != text.size()) return {};
  // Declared bounds must agree with the elements counted: [2:3]={5,6} passes, [1:3]={5,6} does
  // not.
  if (bounds.count != 0) {
    if (bounds.count != shape.count) return {};
    for (int32_t i = 0; i < shape.count; ++i)
      if (bounds.bound[i].length != shape.length[i]) return {};
  }
  // 5.
  // Short enough for the string's own buffer in one or two dimensions.
  std::string prefix = "array:";
  // A signed 64-bit number needs at most 20 characters, so the buffer holds any of these values.
  char digits[24];
  for (int32_t i = 0; i < shape.count; ++i) {
    // Filling in the default bound gives {5,6} and [1:2]={5,6} the same key, which starts with
    // array:1:2; in both cases. A two by three array starts with array:1:2;1:3; instead.
    const int64_t lower = bounds.count != 0 ? bounds.bound[i].lower : 1;
    prefix.append(digits, std::to_chars(digits, digits + sizeof digits, lower).ptr);
    prefix += ':';
    prefix.append(digits, std::to_chars(digits, digits + sizeof digits, shape.length[i]).ptr);
    prefix += ';';
  }
  key.insert(0, prefix);
  r.write = std::move(canonical);
  r.ok = true;
  return r;
}

valueResult pgArrayValueFor(std::string_view text, const fieldType& source,
                            const fieldType& target) {
  // 1.
  if (kingbaseBitArray(source) || kingbaseBitArray(target)) {
    // Both sides have to be compatible here, since a bit array may meet a column of another type.
    // The key then doubles as the text to write.
    if (!compatibleFields(source, target)) return {};
    valueResult r = kingbaseBitArrayValue(text);
    if (r.ok) r.write = r.key;
    return r;
  }
  // 2.
  // Copies: the second look-up may take the first one's place in the cache.
  const fieldType sourceElement = elementField(source);
  const fieldType targetElement = elementField(target);
  // 3.
  if (source.engine == EngineKingbaseES && source.parts.name == "PG_CATALOG.ASSOCIATIVE_ARRAY" &&
      text != "{}")
    return {};
  // 4. These catalog arrays only ever hold NULL elements.
  if (source.engine != EngineOceanBase && target.engine != EngineOceanBase &&
      nullOnlyArrays(source, target)) {
    // Marking a copy of the element type as unsupported selects the Refuse rule. NULL elements
    // never reach a rule, so {NULL,NULL} passes and any real element fails the array.
    fieldType nullOnly = sourceElement;
    nullOnly.kind = FieldKind::Unsupported;
    return pgArrayWireValue(text, nullOnly, targetElement);
  }
  // 5.
  if (source.engine == EngineOceanBase || sourceElement.kind == FieldKind::Unsupported ||
      sourceElement.kind == FieldKind::None)
    return {};
  // OceanBase sources and element types without a usable kind have been turned away by now, even
  // for an empty array.
  return pgArrayWireValue(text, sourceElement, targetElement);
}

valueResult pgArrayValue(std::string_view text, const fieldType& field) {
  if (kingbaseBitArray(field)) return kingbaseBitArrayValue(text);
  return pgArrayValueFor(text, field, field);
}

// Applies the same rules to a single element whose quotes and backslashes are already removed. The
// results are copied because the views point into a local scratch or into the argument.
arrayElement pgArrayElement(std::string_view element, const fieldType& sourceElement,
                            const fieldType& targetElement) {
  arrayElementScratch w;
  std::string_view key;
  std::string_view text;
  if (!elementInto(element, ruleFor(sourceElement), sourceElement, targetElement, w, key, text))
    return {};
  return {std::string(key), std::string(text), true};
}

// Skips the choice of a rule, so the caller must already know that the element is binary.
arrayElement pgArrayBinaryElement(std::string_view element, const fieldType& sourceElement,
                                  const fieldType& targetElement) {
  arrayElementScratch w;
  std::string_view key;
  std::string_view text;
  if (!binaryElementInto(element, sourceElement, targetElement, w, key, text)) return {};
  return {std::string(key), std::string(text), true};
}

std::optional<std::string> pgArrayBytea(std::string_view element) {
  std::string bytes;
  // On failure the bytes decoded so far are dropped, so a returned value is always a complete one.
  if (!byteaInto(element, bytes)) return std::nullopt;
  return bytes;
}

}  // namespace vorn::transfer
