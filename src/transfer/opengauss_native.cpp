/*
 * Turns native type declarations into target SQL, and normalises the values of such types into a
 * key for comparison and a value to write. A default-constructed result means refused or not
 * handled, so the value functions return early and set ok last. RAW values pass through two
 * decoding layers. Sparse vectors arrive as hexadecimal text: openGaussSparseValue takes the
 * dimension from the declaration, decodes the image and has a validator walk its words before the
 * bytes are kept. The functions share no mutable state.
 */
#include "transfer/opengauss_native.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "domain/pg_baselines.h"
#include "domain/records.h"
#include "platform/text/encoding.h"
#include "platform/text/unicode.h"
#include "transfer/pg_array_image.h"

namespace vorn::transfer {

namespace text = platform::text;

namespace {

constexpr uint64_t maxSparseDimension = 1'000'000'000;
constexpr uint32_t maxSparseEntries = 16000;
constexpr uint32_t sparseVectorType = 8307;

bool anySparse(const std::vector<domain::Column>& columns) {
  return std::any_of(columns.begin(), columns.end(), [](const domain::Column& c) {
    return openGaussSparseType(parseType(c.Type)).has_value();
  });
}

std::string arrayBrackets(int32_t dimensions) {
  std::string out;
  for (int32_t i = 0; i < dimensions; ++i) out += "[]";
  return out;
}

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

valueResult rawKey(std::string normalised) {
  valueResult r;
  r.key = "raw:" + normalised;
  r.write = std::move(normalised);
  r.ok = true;
  return r;
}

// One field of a record text at `at`: a double-quoted text or an unquoted run; its end.
std::optional<size_t> recordField(std::string_view s, size_t at) {
  if (at < s.size() && s[at] == '"') {
    size_t i = at + 1;
    while (i < s.size()) {
      const char c = s[i];
      // A backslash takes the next character with it, so an escaped quote does not end the field,
      // and a backslash at the very end refuses the text.
      if (c == '\\') {
        if (i + 1 >= s.size()) return std::nullopt;
        i += 2;
      } else if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          i += 2;
        } else {
          return i + 1;
        }
      } else {
        ++i;
      }
    }
    return std::nullopt;
  }
  size_t i = at;
  // An unquoted run may be empty. It stops at structural characters without judging them; the
  // caller refuses when the one it needs is not there.
  while (i < s.size() && s[i] != '(' && s[i] != ')' && s[i] != ',' && s[i] != '"' && s[i] != '\\')
    ++i;
  return i;
}

// Accepts exactly two fields in parentheses, each under 64 bytes with escape pairs counted as one.
// In (s,v1) the first field ends at the comma at 2 and the second at 5, the last position; with a
// third field the second would end at a comma and fail.
bool snapshotName(std::string_view s) {
  if (!s.starts_with('(')) return false;
  const auto first = recordField(s, 1);
  if (!first || *first >= s.size() || s[*first] != ',') return false;
  const auto second = recordField(s, *first + 1);
  if (!second || *second + 1 != s.size() || s[*second] != ')') return false;
  return pgRecordNameLength(s.substr(1, *first - 1)) < 64 &&
         pgRecordNameLength(s.substr(*first + 1, *second - *first - 1)) < 64;
}

std::string upperHex(std::string_view bytes) { return text::ToUpper(text::HexEncode(bytes)); }

}  // namespace

// Refusals come first, and a name that gets past them is spelled as a pg_catalog type even if no
// case mentions it, so the caller decides which names come here. Names are compared in upper case.
engineTypeSQL openGaussNativeTypeSQL(std::string_view name, std::string_view parameters,
                                     std::string_view suffix, std::string_view,
                                     int32_t dimensions) {
  // 1.
  if (!parameters.empty() || !suffix.empty() || dimensions > 6) return {};
  // 2.
  if (dimensions >= 1 && oneOf(name, {"ANYTYPE", "ANYDATA", "ANYDATASET", "UNKNOWN", "UNDEFINED",
                                      "SMGR", "HLL", "DB4AI.SNAPSHOT_NAME"}))
    return {};
  // 3.
  const bool catalogArray =
      oneOf(name, {"PG_CATALOG.VARRAY", "PG_CATALOG.NESTEDTABLE", "PG_CATALOG.ASSOCIATIVE_ARRAY"});
  if (dimensions == 0 && (catalogArray || oneOf(name, {R"("TDIGESTDATA")", "BYTEAWITHOUTORDERCOL",
                                                        "BYTEAWITHOUTORDERWITHEQUALCOL"})))
    return {};
  const std::string brackets = arrayBrackets(dimensions);
  // 4.
  if (catalogArray) return {text::ToLower(name) + brackets, true};
  // 5.
  if (name == R"("TDIGESTDATA")") return {R"(pg_catalog."TdigestData")" + brackets, true};
  // 6.
  if (name == "DB4AI.SNAPSHOT_NAME") return {R"("db4ai"."snapshot_name")", true};
  // 7.
  return {"pg_catalog." + text::ToLower(name) + brackets, true};
}

size_t pgRecordNameLength(std::string_view field) {
  if (!field.starts_with('"') || field.size() < 2) return field.size();
  const std::string_view inside = field.substr(1, field.size() - 2);
  size_t n = 0;
  for (size_t i = 0; i < inside.size(); ++i, ++n) {
    // The loop adds one to n per round, and the extra step here swallows the second half of a
    // pair: for a""b inside the quotes it counts 3.
    if (inside[i] == '\\' || (inside[i] == '"' && i + 1 < inside.size())) ++i;
  }
  return n;
}

valueResult pgNativeTextValue(std::string_view s, std::string_view typeName) {
  if (typeName == "HLL") {
    if (!s.starts_with("\\x")) return {};
    const std::string hex = text::ToLower(s.substr(2));
    // HexDecode refuses an odd number of digits, so the shortest accepted value has 52 digits
    // after the backslash and x.
    if (hex.size() <= 51 || !hex.starts_with("484c4c") || !text::HexDecode(hex)) return {};
    return rawKey("\\x" + hex);
  }
  if (typeName == "NAME") return s.size() < 64 ? rawKey(std::string(s)) : valueResult{};
  if (typeName == "SMGR") return s == "magnetic disk" ? rawKey(std::string(s)) : valueResult{};
  if (typeName == "HASH16" || typeName == "HASH32") {
    const size_t want = typeName == "HASH16" ? 16 : 32;
    if (s.size() != want || !text::HexDecode(s)) return {};
    return rawKey(text::ToLower(s));
  }
  if (typeName == "DB4AI.SNAPSHOT_NAME")
    return snapshotName(s) ? rawKey(std::string(s)) : valueResult{};
  return rawKey(std::string(s));
}

bool openGaussRawField(const fieldType& f) {
  return f.engine == domain::EngineOpenGauss && f.parts.name == "RAW";
}

platform::Result<std::string> decodeOpenGaussRawWire(std::string_view wire) {
  const std::optional<std::string> hex = text::Base64Decode(wire);
  if (!hex) return platform::Fail("RAW 值不是有效的 base64 文本");
  std::optional<std::string> bytes = text::HexDecode(*hex);
  if (!bytes) return platform::Fail("RAW 值不是偶数长度的十六进制文本");
  return std::move(*bytes);
}

valueResult openGaussRawValue(std::string_view s, const fieldType& field) {
  auto bytes = decodeOpenGaussRawWire(s);
  if (!bytes) return {};
  // The size counts decoded bytes, not digits, so raw(2) takes up to four digits; a negative size
  // sets no limit.
  if (field.size >= 0 && bytes->size() > static_cast<size_t>(field.size)) return {};
  valueResult r;
  // Key and write value are both made from the bytes, so 0a and 0A in the input give the same
  // result.
  r.key = "x:" + text::Base64Encode(*bytes);
  r.write = upperHex(*bytes);
  r.ok = true;
  return r;
}

convertedValue convertOpenGaussRawWire(const platform::json::Value& value,
                                       const fieldType& source) {
  if (!value.isString()) return {};
  if (openGaussRawField(source)) {
    auto bytes = decodeOpenGaussRawWire(value.asString());
    if (!bytes) return {};
    return {platform::json::Value(text::Base64Encode(*bytes)), true};
  }
  // The source is not RAW here, so the target is taken to be: Cgs= holds the bytes 0a 0b, and the
  // result is base64 of the text 0a0b.
  const std::optional<std::string> bytes = text::Base64Decode(value.asString());
  if (!bytes) return {};
  return {platform::json::Value(text::Base64Encode(text::HexEncode(*bytes))), true};
}

std::optional<uint32_t> openGaussSparseType(const typeParts& parts) {
  if (parts.name != "PG_CATALOG.SPARSEVEC" || parts.dimensions > 6 || !parts.lengthUnit.empty() ||
      !parts.suffix.empty())
    return std::nullopt;
  if (parts.parameters.empty()) return 0;
  // Digits only; more than ten of them is beyond the limit whatever they are.
  if (parts.parameters.size() > 10) return std::nullopt;
  // Ten digits can exceed 32 bits, so the sum is kept in 64 and narrowed after the range check. A
  // written 0 is refused, which leaves 0 free to mean no declared dimension.
  uint64_t n = 0;
  for (char c : parts.parameters) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n < 1 || n > maxSparseDimension) return std::nullopt;
  return static_cast<uint32_t>(n);
}

bool UsesOpenGaussSparseStorage(const PlanTable& plan) {
  return anySparse(plan.Source.Columns) || anySparse(plan.Desired.Columns) ||
         (plan.Target && anySparse(plan.Target->Columns));
}

platform::Status checkOpenGaussSparsePlan(const PlanTable& plan, const PlanConfig& config) {
  if (!UsesOpenGaussSparseStorage(plan)) return {};
  if (config.SourceEngine != domain::EngineOpenGauss ||
      config.TargetEngine != domain::EngineOpenGauss)
    return platform::Fail("openGauss 原生稀疏向量仅支持同库同步");
  if (!domain::OpenGaussSparseBaseline(config.SourceEngine, config.SourceMode,
                                       config.SourceVersion) ||
      !domain::OpenGaussSparseBaseline(config.TargetEngine, config.TargetMode,
                                       config.TargetVersion))
    return platform::Fail(
        "来源和目标需要使用已验证的 openGauss Lite 7.0.0-RC1 A 模式，请重新采集或手工处理稀疏向量");
  return {};
}

bool validSparseVectorBinary(std::string_view bytes, uint32_t declared) {
  if (bytes.size() < 12) return false;
  const uint32_t dimension = imageWord(bytes, 0);
  const uint32_t entries = imageWord(bytes, 4);
  if (dimension < 1 || dimension > maxSparseDimension) return false;
  if (declared != 0 && dimension != declared) return false;
  if (entries > dimension || entries > maxSparseEntries || imageWord(bytes, 8) != 0) return false;
  // The exact size is settled before the loop reads past the header, so its offsets stay inside
  // the image. With two entries it is 28 bytes: indices at 12 and 16, values at 20 and 24.
  if (bytes.size() != 12 + 8 * size_t{entries}) return false;
  const size_t values = 12 + 4 * size_t{entries};
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t index = imageWord(bytes, 12 + 4 * size_t{i});
    // The offset 8 + 4 * i is that of the previous index, and for i = 0 it would be the reserved
    // word, hence the guard. Strictly ascending order rules out duplicates.
    if (index >= dimension || (i > 0 && index <= imageWord(bytes, 8 + 4 * size_t{i})))
      return false;
    const float v = std::bit_cast<float>(imageWord(bytes, values + 4 * size_t{i}));
    // Zeros are not stored in a sparse image, and -0 compares equal to 0, so both are refused.
    if (v == 0 || !std::isfinite(v)) return false;
  }
  return true;
}

bool validSparseArrayBinary(std::string_view bytes, uint32_t declared) {
  arrayImageReader image(bytes);
  // 1. and 3.
  if (!image.readHeader() || image.hasNullWord() > 1 || image.elementType() != sparseVectorType)
    return false;
  // 2.
  if (image.dimensionCount() == 0) return bytes.size() == 12 && image.hasNullWord() == 0;
  for (uint32_t d = 0; d < image.dimensionCount(); ++d) {
    // Added in 64 bits, since a size of 1 with a lower bound of 2147483647 would overflow a 32-bit
    // sum.
    if (int64_t{image.size(d)} + image.lower(d) > 2147483647) return false;
  }
  // 4.
  std::optional<std::string_view> element;
  for (uint64_t i = 0; i < image.elementCount(); ++i) {
    if (!image.nextElement(element)) return false;
    if (!element) {
      // A NULL requires the flag, but a flag without a NULL is accepted.
      if (image.hasNullWord() != 1) return false;
      continue;
    }
    if (element->size() < 12 || !validSparseVectorBinary(*element, declared)) return false;
  }
  // 5.
  return image.atEnd();
}

valueResult openGaussSparseValue(std::string_view s, const fieldType& field) {
  static constexpr std::string_view prefix = "og-sparse:";
  if (!s.starts_with(prefix)) return {};
  const std::optional<uint32_t> declared = openGaussSparseType(field.parts);
  if (!declared) return {};
  std::optional<std::string> bytes = text::HexDecode(s.substr(prefix.size()));
  if (!bytes) return {};
  valueResult r;
  if (field.parts.dimensions > 0) {
    if (!validSparseArrayBinary(*bytes, *declared)) return {};
    // Two digits stand for one byte, so positions 14 and 15 are byte 7, the last of the has-null
    // word. A valid image has at least 12 bytes, so both positions exist, and the upper three
    // bytes of the word are zero already because the validator allows 0 or 1.
    r.key = text::HexEncode(*bytes);
    // Comparisons ignore the low byte of the has-null flag.
    r.key[14] = '0';
    r.key[15] = '0';
  } else {
    if (!validSparseVectorBinary(*bytes, *declared)) return {};
    r.key = text::HexEncode(*bytes);
  }
  r.write = openGaussSparseArgument{std::move(*bytes)};
  r.ok = true;
  return r;
}

}  // namespace vorn::transfer
