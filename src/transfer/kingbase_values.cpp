/*
 * Spells KingbaseES declarations as target SQL and turns incoming text into a comparison key plus
 * a value to write. The value functions share one pattern: check the text, bring it to a normal
 * form, then fill key, write and ok; a default result means the text was rejected. Binary values
 * pass through raw bytes, with parseKingbaseBinary and kingbaseBinaryText as the two ends. In the
 * type SQL the order of the steps is part of the rules, since the first step that matches decides.
 */
#include "transfer/kingbase_values.h"

#include "domain/records.h"
#include "platform/text/encoding.h"
#include "platform/text/unicode.h"
#include "transfer/helpers.h"
#include "transfer/kingbase_native.h"
#include "transfer/kingbase_types.h"
#include "transfer/opengauss_native.h"
#include "transfer/pg_array_image.h"

namespace vorn::transfer {

namespace text = platform::text;

namespace {

// Handled with empty text means a refusal, which stops the search. A default engineTypeSQL is
// different: it passes the declaration on to the general rules.
engineTypeSQL refused() { return {"", true}; }
engineTypeSQL spelled(std::string sql) { return {std::move(sql), true}; }

// True for an empty string, which lets the binary type step accept a declaration without a length.
bool digitsOnly(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The SQL of a declaration: the base, its parameters, and "[]" per dimension.
std::string withParameters(std::string_view base, std::string_view parameters,
                           int32_t dimensions) {
  std::string sql(base);
  if (!parameters.empty()) {
    sql += '(';
    sql += parameters;
    sql += ')';
  }
  for (int32_t i = 0; i < dimensions; ++i) sql += "[]";
  return sql;
}

// Empty or one digit from 0 to 6: a fractional-seconds precision.
bool secondsPrecision(std::string_view p) {
  return p.empty() || (p.size() == 1 && p[0] >= '0' && p[0] <= '6');
}

}  // namespace

// Some steps compare the name as given and others its canonical form, because qualification can
// matter: PG_CATALOG.TIME(3) is spelled here, but TIME(3) is left to the general rules.
engineTypeSQL kingbaseCatalogTypeSQL(std::string_view name, std::string_view parameters,
                                     std::string_view suffix, std::string_view lengthUnit,
                                     int32_t dimensions) {
  const bool plain = suffix.empty() && lengthUnit.empty() && dimensions <= 6;
  // 1.
  if (const std::string_view base = kingbaseBinaryName(name); !base.empty()) {
    // One number of up to nine digits is allowed, so VARBINARY(16,2) is refused at the comma.
    if (!plain || parameters.size() > 9 || !digitsOnly(parameters)) return refused();
    return spelled(withParameters("pg_catalog.\"" + text::ToLower(base) + "\"", parameters,
                                  dimensions));
  }
  // 2.
  if (const kingbaseNativeMatch native =
          kingbaseNativeType(name, parameters, suffix, lengthUnit, dimensions);
      native.found) {
    // Falling through instead would let a later step or the general rules accept a native name
    // with parameters it cannot take.
    if (!native.usable) return refused();
    return spelled(withParameters(native.spec->sql, parameters, dimensions));
  }
  const std::string canonical = canonicalTypeName(name);
  // 3. and 5.
  if (canonical == "SYS.TIMESTAMP" || canonical == "SYS.TIME") {
    if (!plain || !secondsPrecision(parameters)) return refused();
    return spelled(withParameters(canonical == "SYS.TIME" ? "sys.time" : "sys.timestamp",
                                  parameters, dimensions));
  }
  // 4.
  if (name == "PG_CATALOG.TIME" && !parameters.empty() && suffix.empty()) {
    // Without parameters this name skips the step and is spelled by step 10.
    if (!plain || !secondsPrecision(parameters)) return refused();
    return spelled(withParameters("pg_catalog.time", parameters, dimensions));
  }
  // 6.
  if (!parameters.empty()) return {};
  // 7.
  if (name == "OID" && dimensions >= 1) return refused();
  // Steps 8 to 13 spell only declarations without a length unit and of at most six dimensions.
  const bool fits = lengthUnit.empty() && dimensions <= 6;
  // 8.
  if (name == "PG_CATALOG.OIDVECTOR" || (name == "PG_CATALOG.OID" && dimensions >= 1)) {
    // Step 6 has already returned for declarations with parameters, so from here on an empty list
    // is passed on.
    if (!suffix.empty() || !fits) return refused();
    return spelled(withParameters(text::ToLower(name), "", dimensions));
  }
  std::string_view sql;
  if (canonical == "NUMERIC" && suffix.empty()) {  // 9.
    sql = "pg_catalog.numeric";
  } else if ((name == "TIME" && suffix == "WITHOUT TIME ZONE") ||
             (name == "PG_CATALOG.TIME" && suffix.empty())) {  // 10.
    sql = "pg_catalog.time";
  } else if ((name == "TIME" && suffix == "WITH TIME ZONE") ||
             (canonical == "TIMETZ" && suffix.empty())) {  // 11.
    sql = "pg_catalog.timetz";
  } else if (!suffix.empty()) {  // 12.
    // An unknown suffix is left to the general rules, but a length unit or a seventh dimension
    // turns that into a refusal.
    return fits ? engineTypeSQL{} : refused();
  } else if (name == "PG_CATALOG.JSON" || name == "SYS.JSON") {  // 13.
    if (!fits) return refused();
    return spelled(withParameters(text::ToLower(name), "", dimensions));
  } else {  // 14.
    return {};
  }
  // Checked after a type has been chosen, so a declaration no step recognised stays unhandled
  // whatever its dimensions.
  if (!fits) return refused();
  return spelled(withParameters(sql, "", dimensions));
}

std::optional<std::string> parseKingbaseBinary(std::string_view s) {
  // Declared outside the branch because s is pointed at its contents below.
  std::optional<std::string> decoded;
  // The prefix is tested first because text such as "0xab" is also made of valid base64 characters
  // and must be read as hexadecimal.
  if (!s.starts_with("0x")) {
    decoded = text::Base64Decode(s);
    if (!decoded) return std::nullopt;
    s = *decoded;
  }
  if (!s.starts_with("0x")) return std::nullopt;
  return text::HexDecode(s.substr(2));
}

std::string kingbaseBinaryText(std::string_view bytes) {
  return "0x" + text::ToUpper(text::HexEncode(bytes));
}

// The key is built from the bytes, so "0xab01" and "0xAB01" give the same one.
valueResult kingbaseBinaryValue(std::string_view s, const fieldType& field) {
  const std::optional<std::string> bytes = parseKingbaseBinary(s);
  if (!bytes) return {};
  // A negative size means no length check. A fixed field needs the exact length and is not padded:
  // BINARY(3) takes 0x010203 but rejects both 0x0102 and 0x01020304.
  if (field.size >= 0) {
    const auto size = static_cast<size_t>(field.size);
    if (bytes->size() > size || (field.fixed && bytes->size() != size)) return {};
  }
  valueResult r;
  r.key = "x:" + text::Base64Encode(*bytes);
  r.write = kingbaseBinaryText(*bytes);
  r.ok = true;
  return r;
}

// Source and target are handled separately with raw bytes in between, so each side needs just its
// own encoding.
convertedValue convertKingbaseBinaryWire(const platform::json::Value& value,
                                         const fieldType& source, const fieldType& target) {
  if (!value.isString()) return {};
  const std::string_view s = value.asString();
  // 1.
  std::optional<std::string> bytes;
  if (kingbaseBinaryField(source)) {
    bytes = parseKingbaseBinary(s);
  } else if (openGaussRawField(source)) {
    if (auto raw = decodeOpenGaussRawWire(s)) bytes = std::move(*raw);
  } else {
    bytes = text::Base64Decode(s);
  }
  if (!bytes) return {};
  // 2.
  std::string out;
  if (kingbaseBinaryField(target)) {
    out = kingbaseBinaryText(*bytes);
  } else if (openGaussRawField(target)) {
    // A RAW wire has two layers: bytes 0A 0B become the text "0a0b", and that text is then base64
    // encoded.
    out = text::Base64Encode(text::HexEncode(*bytes));
  } else {
    out = text::Base64Encode(*bytes);
  }
  return {platform::json::Value(std::move(out)), true};
}

// The image is changed only after all checks have passed, including the one that no bytes follow
// the last element, so a rejected image keeps its content.
bool canonicalizeKingbaseBitArray(std::string& image) {
  arrayImageReader reader(image);
  // 1. to 3.
  if (!reader.readHeader() || reader.hasNullWord() > 1 || reader.elementType() == 0) return false;
  for (uint32_t d = 0; d < reader.dimensionCount(); ++d) {
    // The upper bound must fit a signed 32-bit integer, and the sum is taken in 64 bits so it
    // cannot wrap. Lower bound 2147483647 passes with size 1 and fails with size 2.
    if (int64_t{reader.lower(d)} + reader.size(d) - 1 > 2147483647) return false;
  }
  // 4. The two leading words of an element are unsigned; their sum is taken in 64 bits.
  bool sawNull = false;
  std::optional<std::string_view> element;
  for (uint64_t i = 0; i < reader.elementCount(); ++i) {
    if (!reader.nextElement(element)) return false;
    if (!element) {
      sawNull = true;
      continue;
    }
    // The two words read next take up the first 8 bytes.
    if (element->size() < 8) return false;
    const uint64_t a = imageWord(*element, 0);
    const uint64_t b = imageWord(*element, 4);
    // The bits named by the two words must lie within the bytes after them. With one such byte,
    // a=0 and b=8 gives 8 of 8 bits and passes, while a=1 and b=8 gives 9 and fails.
    if (b > 64 || a + b >= (uint64_t{1} << 31) || a + b > 8 * (element->size() - 8))
      return false;
  }
  // 5.
  if (!reader.atEnd()) return false;
  // 6.
  if (sawNull) return reader.hasNullWord() == 1;
  // Byte 7 is the low byte of the flag word. The word is at most 1 at this point, so clearing this
  // byte makes it 0.
  image[7] = 0;
  return true;
}

valueResult kingbaseBitArrayValue(std::string_view s) {
  static constexpr std::string_view prefix = "kb-bit-array:";
  if (!s.starts_with(prefix)) return {};
  std::optional<std::string> image = text::HexDecode(s.substr(prefix.size()));
  if (!image || !canonicalizeKingbaseBitArray(*image)) return {};
  valueResult r;
  // The key comes from the canonical image, so arrays that differ only in a needless flag compare
  // equal. It must be built before the next line moves the image away.
  r.key = std::string(prefix) + text::HexEncode(*image);
  r.write = kingbaseBitArrayArgument{std::move(*image)};
  r.ok = true;
  return r;
}

valueResult kingbaseCompatibilityBitValue(std::string_view s, const typeParts& parts) {
  // 1.
  if (!s.starts_with("0x")) return {};
  const std::string_view hex = s.substr(2);
  // Sixteen digits fill exactly 64 bits, so the shifts below lose nothing.
  if (hex.size() < 2 || hex.size() > 16 || hex.size() % 2 != 0) return {};
  uint64_t number = 0;
  for (char c : hex) {
    const int d = text::HexDigit(c);
    if (d < 0) return {};
    number = number << 4 | static_cast<uint64_t>(d);
  }
  // 2.
  std::string digits;
  // Leading zeros are skipped until the first 1, after which each bit is kept: 0x0F gives "1111".
  for (int bit = 63; bit >= 0; --bit) {
    if (!digits.empty() || (number >> bit & 1) != 0) digits += (number >> bit & 1) ? '1' : '0';
  }
  if (digits.empty()) digits = "0";
  // 3.
  if (!parts.parameters.empty()) {
    const std::string_view p = parts.parameters;
    if (p.size() > 9 || !digitsOnly(p)) return {};
    size_t declared = 0;
    // At most nine digits are read, so this cannot overflow before the limit of 64 is tested.
    for (char c : p) declared = declared * 10 + static_cast<size_t>(c - '0');
    // Excess digits are refused, not cut off: 0x0F needs four and fails for a declared 3. Shorter
    // values are not padded, so 0x0001 with 4 stays "1".
    if (digits.size() > declared || declared > 64) return {};
  } else {
    // Without a declared width, the smallest width that needs this many bytes is used. Two bytes
    // give 8 * 1 + 1 = 9, so 0x0001 becomes "000000001", and one byte gives 1.
    const size_t width = 8 * (hex.size() / 2 - 1) + 1;
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  }
  // 4.
  valueResult r;
  r.key = "kingbase:" + text::ToLower(s);
  r.write = kingbaseBitLiteral{std::move(digits)};
  r.ok = true;
  return r;
}

// The checks on the final name apply to quoted and unquoted input alike. Its length is counted in
// bytes after unescaping, with 63 as the most allowed, and an empty unquoted input is caught there
// too. pg_temporary passes because the refused prefix ends in an underscore.
valueResult kingbaseNamespaceValue(std::string_view s) {
  std::string name;
  if (s.starts_with('"')) {
    // 1.
    if (s.size() < 2 || !s.ends_with('"')) return {};
    const std::string_view inside = s.substr(1, s.size() - 2);
    for (size_t i = 0; i < inside.size(); ++i) {
      if (inside[i] == '"') {
        // A quote inside must be doubled and yields one character: "My ""S""" gives My "S", while
        // "a"b" is refused.
        if (i + 1 >= inside.size() || inside[i + 1] != '"') return {};
        ++i;
      }
      name += inside[i];
    }
  } else {
    // 2.
    for (size_t i = 0; i < s.size(); ++i) {
      // The cast keeps bytes of 0x80 and above positive where char is signed, so UTF-8 letters
      // pass the test below. Upper-case letters are refused and not folded.
      const unsigned char c = static_cast<unsigned char>(s[i]);
      const bool ok = c == '_' || (c >= 'a' && c <= 'z') || c >= 0x80 ||
                      (i > 0 && (c == '$' || (c >= '0' && c <= '9')));
      if (!ok) return {};
    }
    name = s;
  }
  // 3.
  if (name.empty() || name.size() >= 64 || name == "pg_temp" || name.starts_with("pg_temp_") ||
      name.starts_with("pg_toast_temp_"))
    return {};
  // 4.
  valueResult r;
  r.key = "kingbase:namespace:" + name;
  r.write = quoteIdentifier(name, domain::EngineKingbaseES);
  r.ok = true;
  return r;
}

}  // namespace vorn::transfer
