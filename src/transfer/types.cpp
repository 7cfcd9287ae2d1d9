/*
 * Turns a type declaration into a field description that the transfer code can act on. Text is
 * split by parseType, normalised for the engine by effectiveParts, adjusted to the target mode by
 * targetTypeParts, and given a kind by classifyParts; dataColumns does this for a list of columns
 * and adds per-column facts. The numbered steps depend on their order, because later ones expect
 * the names and parameters that earlier ones leave. Engine-specific topics come in as supplier
 * function pointers, where null means the topic is absent. Overloads without suppliers use the
 * engine's own.
 */
#include "transfer/types.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "domain/catalog_reference.h"
#include "platform/text/unicode.h"
#include "transfer/helpers.h"
#include "transfer/kingbase_native.h"
#include "transfer/kingbase_types.h"
#include "transfer/suppliers.h"

namespace vorn::transfer {

namespace text = platform::text;
using domain::EngineKingbaseES;
using domain::EngineOceanBase;
using domain::EngineOpenGauss;

namespace {

using NameSet = std::unordered_set<std::string_view>;

// ---- package tables, built once on first use and only read afterwards ----

struct declarationPatterns {
  // Splits at a single pair of parentheses with none nested inside: TIMESTAMP(3) WITH TIME ZONE
  // gives TIMESTAMP, 3 and the rest. ARRAY(ARRAY(INT)) does not match and stays whole as a name.
  // The third group takes whatever follows, so an odd tail ends up in the suffix.
  RE2 declaration{R"(^([^()]+?)\s*\(([^()]*)\)(.*)$)"};
  // Applied to parameters whose white space is already gone, so "10 char" is seen as 10CHAR and
  // yields 10 and CHAR. Ten or more digits do not match.
  RE2 lengthUnit{R"(^(\d{1,9})\s*(CHAR|BYTE)$)"};
};

const declarationPatterns& patterns() {
  // A function-local static is initialised once even under concurrent first calls, and matching
  // does not change the patterns, so threads can share them.
  static const declarationPatterns p;
  return p;
}

// Keys are in upper case, as parseType produces them. The lookup is a single step and its result
// is not looked up again, so a replacement has to be a final name or one that a later step
// handles, as step 12 does for TIMESTAMPTZ.
const std::unordered_map<std::string_view, std::string_view>& canonicalNames() {
  static const std::unordered_map<std::string_view, std::string_view> names{
      {"PG_CATALOG.BIT", "BIT"},
      {R"(PG_CATALOG."BIT")", "BIT"},
      {"PG_CATALOG.DATE", "DATE"},
      {"PG_CATALOG.TIME", "TIME"},
      {"PG_CATALOG.TIMETZ", "TIMETZ"},
      {"PG_CATALOG.TIMESTAMP", "TIMESTAMP"},
      {"PG_CATALOG.TIMESTAMPTZ", "TIMESTAMPTZ"},
      {"PG_CATALOG.NUMERIC", "NUMERIC"},
      {"PG_CATALOG.INT16", "INT16"},
      {"INT", "INTEGER"},
      {"INT4", "INTEGER"},
      {"INT2", "SMALLINT"},
      {"INT8", "BIGINT"},
      {"BOOL", "BOOLEAN"},
      {"DEC", "NUMERIC"},
      {"DECIMAL", "NUMERIC"},
      {"NUMBER", "NUMERIC"},
      {"FLOAT4", "REAL"},
      {"FLOAT8", "DOUBLE PRECISION"},
      {"DOUBLE", "DOUBLE PRECISION"},
      {"VARBIT", "BIT VARYING"},
      {"BPCHAR", "CHAR"},
      {"CHARACTER", "CHAR"},
      {"VARCHAR2", "VARCHAR"},
      {"CHARACTER VARYING", "VARCHAR"},
      {"GEOMCOLLECTION", "GEOMETRYCOLLECTION"},
  };
  return names;
}

// How rule 11 of the classification treats a name.
enum class nameRule : uint8_t {
  Decimal,
  Real,
  Double,
  Float,
  // The size read from the parameters chooses between 32 and 64 bits.
  Boolean,
  // The bit rules differ in what a missing length means: Bit takes one fixed bit, while
  // QualifiedBit is then not fixed at all. BitVarying is not fixed with or without a length, and
  // QuotedBit is accepted on openGauss alone.
  Bit,
  QualifiedBit,
  BitVarying,
  QuotedBit,
  FixedBinary,
  Binary,
  FixedText,
  Text,
  Date,
  Time,
  Timestamp,
  // Counts as zoned whatever the suffix, unlike Timestamp, which looks at the suffix and the
  // engine.
  SysTimestamp,
  Year,
  UUID,
  JSON,
  Geometry,   // spatial on OceanBase, the empty kind elsewhere
  PointLike,  // spatial on OceanBase, native text elsewhere
  Choice,     // unsupported on OceanBase, native text elsewhere
  NativeText,
};

const std::unordered_map<std::string_view, nameRule>& nameRules() {
  // The map is allocated and not freed, so no destructor runs at exit and late users still find
  // it. Its keys are views on literals, which live as long as the program.
  static const auto* rules = [] {
    auto* m = new std::unordered_map<std::string_view, nameRule>{
        {"NUMERIC", nameRule::Decimal},
        {"REAL", nameRule::Real},
        {"DOUBLE", nameRule::Double},
        {"DOUBLE PRECISION", nameRule::Double},
        {"FLOAT", nameRule::Float},
        {"BOOLEAN", nameRule::Boolean},
        {"BIT", nameRule::Bit},
        {R"(PG_CATALOG."BIT")", nameRule::QualifiedBit},
        {"BIT VARYING", nameRule::BitVarying},
        {R"("BIT")", nameRule::QuotedBit},
        {"BINARY", nameRule::FixedBinary},
        {"DATE", nameRule::Date},
        {"TIME", nameRule::Time},
        {"SYS.TIME", nameRule::Time},
        {"TIMESTAMP", nameRule::Timestamp},
        {"DATETIME", nameRule::Timestamp},
        {"SMALLDATETIME", nameRule::Timestamp},
        {"SYS.TIMESTAMP", nameRule::SysTimestamp},
        {"YEAR", nameRule::Year},
        {"UUID", nameRule::UUID},
        {"POINT", nameRule::PointLike},
        {"POLYGON", nameRule::PointLike},
        {"ENUM", nameRule::Choice},
        {"SET", nameRule::Choice},
    };
    // emplace keeps an existing entry, so a name listed twice would follow its first rule.
    for (auto n : {"VARBINARY", "BLOB", "TINYBLOB", "MEDIUMBLOB", "LONGBLOB", "BYTEA", "RAW"})
      m->emplace(n, nameRule::Binary);
    for (auto n : {"CHAR", "BPCHAR", "NCHAR"}) m->emplace(n, nameRule::FixedText);
    for (auto n : {"VARCHAR", "NVARCHAR", "NVARCHAR2", "TEXT", "TINYTEXT", "MEDIUMTEXT", "LONGTEXT",
                   "CLOB", "NCLOB"})
      m->emplace(n, nameRule::Text);
    for (auto n : {"JSON", "JSONB", "SYS.JSON", "PG_CATALOG.JSON"}) m->emplace(n, nameRule::JSON);
    for (auto n : {"GEOMETRY", "LINESTRING", "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON",
                   "GEOMETRYCOLLECTION"})
      m->emplace(n, nameRule::Geometry);
    for (auto n :
         {"BOX",       "CIRCLE",   "LINE",      "LSEG",    "PATH",      "CIDR",     "INET",
          "MACADDR",   "MACADDR8", "MONEY",     "XML",     "TSQUERY",   "TSVECTOR", "INT4RANGE",
          "INT8RANGE", "NUMRANGE", "DATERANGE", "TSRANGE", "TSTZRANGE", "INTERVAL"})
      m->emplace(n, nameRule::NativeText);
    return m;
  }();
  return *rules;
}

const NameSet& intervalFieldNames() {
  // With no parentheses parseType leaves the field words in the name, so INTERVAL DAY TO SECOND is
  // matched whole; with a trailing (3) the name is the same and 3 becomes the parameter. Plain
  // INTERVAL is not here but in the name rules.
  static const NameSet names{"INTERVAL YEAR",
                             "INTERVAL MONTH",
                             "INTERVAL DAY",
                             "INTERVAL HOUR",
                             "INTERVAL MINUTE",
                             "INTERVAL SECOND",
                             "INTERVAL YEAR TO MONTH",
                             "INTERVAL DAY TO HOUR",
                             "INTERVAL DAY TO MINUTE",
                             "INTERVAL DAY TO SECOND",
                             "INTERVAL HOUR TO MINUTE",
                             "INTERVAL HOUR TO SECOND",
                             "INTERVAL MINUTE TO SECOND"};
  return names;
}

const NameSet& openGaussNativeTextNames() {
  // The names carry no PG_CATALOG qualifier. HLL is matched in its qualified form too, because
  // step 4 of effectiveParts strips it.
  static const NameSet names{"HLL",
                             "NAME",
                             "SMGR",
                             "HASH16",
                             "HASH32",
                             "HSTORE",
                             "ABSTIME",
                             "RELTIME",
                             "EXCEPTION",
                             "TINTERVAL",
                             "INT2VECTOR",
                             "BULK_EXCEPTION",
                             "INT2VECTOR_EXTEND",
                             "DB4AI.SNAPSHOT_NAME"};
  return names;
}

// ---- small helpers ----

bool isCollectionName(std::string_view name) {
  return name == "ARRAY" || name == "MAP" || name == "VECTOR" || name == "SPARSEVECTOR";
}

// The protected (client-encrypted) scalar byte types, compared trimmed and in lower case.
bool protectedScalarType(std::string_view type) {
  // Lower-casing lets the same test serve the raw declaration in effectiveParts and the upper-case
  // name in classifyParts. The whole text is compared, so a length, brackets or a missing
  // qualifier makes it fail.
  const std::string t = text::ToLower(text::TrimSpace(type));
  return t == "pg_catalog.byteawithoutordercol" || t == "pg_catalog.byteawithoutorderwithequalcol";
}

// A decimal integer with an optional sign, read into 32 bits: the value clamped to the nearest
// 32-bit limit beyond the range, and ok = false (value 0) when the text is no such integer.
struct parsedInt {
  int32_t value = 0;
  bool ok = false;
  // Tells an exact value from a clamped one: ok without inRange means the text was an integer but
  // too large or too small.
  bool inRange = false;
};

parsedInt parseDecimal32(std::string_view s) {
  parsedInt r;
  bool negative = false;
  // A sign with nothing after it is no integer and leaves ok false.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return r;
  int64_t v = 0;
  bool over = false;
  // The scan goes on after an overflow so that a later bad character is still found: 99999999999x
  // is no integer, not a clamped one.
  for (char c : s) {
    if (c < '0' || c > '9') return r;
    if (!over) {
      v = v * 10 + (c - '0');
      // One above the maximum is let through because -2147483648 needs it. Accumulation stops past
      // that, so the 64-bit value cannot overflow however long the text is.
      if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) over = true;
    }
  }
  if (negative) v = -v;
  r.ok = true;
  // A positive 2147483648 did not set the overflow flag, so the comparison with the maximum is
  // what clamps it.
  if (over || v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
    r.value = negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    return r;
  }
  r.value = static_cast<int32_t>(v);
  r.inRange = true;
  return r;
}

void removeWhiteSpace(std::string& s) {
  std::string out;
  out.reserve(s.size());
  // Works by code point, so Unicode spaces go too and multi-byte characters are copied whole. "10,
  // 2" becomes "10,2".
  size_t pos = 0;
  while (pos < s.size()) {
    const auto r = text::DecodeRune(s, pos);
    if (!text::IsSpace(r.rune)) out.append(s, pos, static_cast<size_t>(r.size));
    pos += static_cast<size_t>(r.size);
  }
  s = std::move(out);
}

// The view points into the matched text and is valid as long as that text is unchanged.
std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

fieldType startField(const typeParts& parts, std::string_view engine) {
  fieldType f;
  f.parts = parts;
  f.engine = std::string(engine);
  // A prefix test, so UNSIGNED ZEROFILL counts as well. A bare ZEROFILL does not.
  f.isUnsigned = parts.suffix.starts_with("UNSIGNED");
  return f;
}

bool timeZoneSuffix(std::string_view suffix) {
  return suffix == "WITH TIME ZONE" || suffix == "WITH LOCAL TIME ZONE";
}

}  // namespace

std::string_view kindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::None:
      return "";
    case FieldKind::Integer:
      return "integer";
    case FieldKind::Decimal:
      return "decimal";
    case FieldKind::Float:
      return "float";
    case FieldKind::Boolean:
      return "boolean";
    case FieldKind::Bit:
      return "bit";
    case FieldKind::Binary:
      return "binary";
    case FieldKind::Text:
      return "text";
    case FieldKind::Date:
      return "date";
    case FieldKind::Time:
      return "time";
    case FieldKind::TimeZone:
      return "time-zone";
    case FieldKind::Timestamp:
      return "timestamp";
    case FieldKind::TimestampZone:
      return "timestamp-zone";
    case FieldKind::Year:
      return "year";
    case FieldKind::UUID:
      return "uuid";
    case FieldKind::JSON:
      return "json";
    case FieldKind::Spatial:
      return "spatial";
    case FieldKind::Array:
      return "array";
    case FieldKind::NativeText:
      return "native-text";
    case FieldKind::KingbaseNative:
      return "kingbase-native";
    case FieldKind::PGChar:
      return "pg-char";
    case FieldKind::PGCharArray:
      return "pg-char-array";
    case FieldKind::PGProtectedEmpty:
      return "pg-protected-empty";
    case FieldKind::PGCatalogReference:
      return "pg-catalog-reference";
    case FieldKind::PGSparseVector:
      return "pg-sparse-vector";
    case FieldKind::OceanCollection:
      return "ocean-collection";
    case FieldKind::OceanBitmap:
      return "ocean-bitmap";
    case FieldKind::OceanChoice:
      return "ocean-choice";
    case FieldKind::PGEnum:
      return "pg-enum";
    case FieldKind::Unsupported:
      return "unsupported";
  }
  // Reached only by a value outside the enumeration, since the switch names its kinds without a
  // default.
  return "unsupported";
}

// ---- name predicates ----

int integerBits(std::string_view name) {
  // Zero means not an integer type. Canonical names are expected: INT gives 0 until
  // canonicalTypeName has made it INTEGER. INT16 is not covered and has its own classification
  // rule.
  if (name == "TINYINT") return 8;
  if (name == "SMALLINT") return 16;
  if (name == "MEDIUMINT") return 24;
  if (name == "INTEGER") return 32;
  if (name == "BIGINT") return 64;
  return 0;
}

bool pgCatalogChar(std::string_view name) {
  // The quotes decide: "CHAR" in quotes is the catalog's internal type, while CHAR without them is
  // ordinary fixed text.
  return name == R"(PG_CATALOG."CHAR")" || name == R"("CHAR")";
}

bool pgQualifiedBitName(std::string_view name) {
  return name == R"(PG_CATALOG."BIT")" || name == "PG_CATALOG.BIT" || name == R"("BIT")";
}

std::string_view kingbaseBinaryName(std::string_view name) {
  // The result views a literal, so it can be assigned over the string that was passed in. Empty
  // means neither type.
  if (name == "BINARY" || name == "PG_CATALOG.BINARY" || name == R"(PG_CATALOG."BINARY")")
    return "BINARY";
  if (name == "VARBINARY" || name == "PG_CATALOG.VARBINARY" || name == R"(PG_CATALOG."VARBINARY")")
    return "VARBINARY";
  return {};
}

std::string_view pgCatalogPortableName(std::string_view name) {
  // Four qualified names lose their prefix and other names keep it. The result may view the
  // argument, so it has to be copied before that string is overwritten.
  if (name == "PG_CATALOG.HLL" || name == R"(PG_CATALOG."TDIGESTDATA")" ||
      name == "PG_CATALOG.BYTEAWITHOUTORDERCOL" ||
      name == "PG_CATALOG.BYTEAWITHOUTORDERWITHEQUALCOL")
    return name.substr(std::string_view("PG_CATALOG.").size());
  return name;
}

bool pgIntervalName(std::string_view name) {
  return name == "INTERVAL" || intervalFieldNames().contains(name);
}

bool openGaussNativeText(std::string_view name) {
  return openGaussNativeTextNames().contains(name);
}

bool openGaussAnyType(std::string_view name) {
  return name == "ANYTYPE" || name == "ANYDATA" || name == "ANYDATASET";
}

bool openGaussLiteralPlaceholder(std::string_view name) {
  return name == "UNKNOWN" || name == "UNDEFINED";
}

bool openGaussDenseVectorArray(const typeParts& parts, const typeSuppliers& suppliers) {
  // A scalar vector is not an array, so zero dimensions fail here and are left to the caller.
  if (parts.name != "PG_CATALOG.VECTOR" || parts.dimensions < 1 || parts.dimensions > 6)
    return false;
  if (suppliers.openGaussDenseVector == nullptr) return false;
  // The supplier judges a scalar, so it gets a copy with the dimensions cleared: vector(3)[][] is
  // an array exactly when vector(3) is accepted.
  typeParts scalar = parts;
  scalar.dimensions = 0;
  return suppliers.openGaussDenseVector(scalar) != nullptr;
}

bool openGaussDenseVectorArray(const typeParts& parts) {
  return openGaussDenseVectorArray(parts, engineTypeSuppliers());
}

// ---- parsing and normalisation ----

typeParts parseType(std::string_view declaration) {
  // Runs of white space become one space, which the phrase table below relies on for its matches.
  // A line break in the declaration becomes a space as well.
  std::string joined;
  joined.reserve(declaration.size());
  for (auto piece : text::Fields(declaration)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // Quoted names are upper-cased too, so their case is lost and later comparisons use forms such
  // as "TDIGESTDATA". The string has to outlive t, which is a view on it.
  const std::string upper = text::ToUpper(joined);

  typeParts parts;
  std::string_view t = upper;
  // Brackets are taken from the end before the pattern runs, or they would land in the suffix.
  // INTEGER[] [] counts two because the space between is trimmed. The counter stops at its maximum
  // instead of overflowing.
  while (t.ends_with("[]")) {
    t.remove_suffix(2);
    t = text::TrimSpace(t);
    if (parts.dimensions < std::numeric_limits<int32_t>::max()) ++parts.dimensions;
  }

  re2::StringPiece name, parameters, suffix;
  if (RE2::FullMatch(re2::StringPiece(t.data(), t.size()), patterns().declaration, &name,
                     &parameters, &suffix)) {
    parts.name = std::string(text::TrimSpace(sv(name)));
    parts.parameters = std::string(sv(parameters));
    removeWhiteSpace(parts.parameters);
    parts.suffix = std::string(text::TrimSpace(sv(suffix)));
    re2::StringPiece digits, unit;
    if (RE2::FullMatch(parts.parameters, patterns().lengthUnit, &digits, &unit)) {
      // Both digits and unit view the parameters string, so the unit must be copied before the
      // next line overwrites it. In the other order it would read changed storage.
      parts.lengthUnit = std::string(sv(unit));
      parts.parameters = std::string(sv(digits));
    }
    return parts;
  }

  // No phrase is the tail of another, so their order does not matter. The leading space makes a
  // phrase match as separate words and is dropped from the stored suffix. A bare ZEROFILL is not
  // listed and stays in the name.
  static constexpr std::string_view phrases[] = {" UNSIGNED ZEROFILL", " UNSIGNED",
                                                 " WITHOUT TIME ZONE", " WITH LOCAL TIME ZONE",
                                                 " WITH TIME ZONE"};
  for (auto phrase : phrases) {
    if (t.ends_with(phrase)) {
      parts.name = std::string(t.substr(0, t.size() - phrase.size()));
      parts.suffix = std::string(phrase.substr(1));
      return parts;
    }
  }
  parts.name = std::string(t);
  return parts;
}

std::string canonicalTypeName(std::string_view name) {
  const auto& names = canonicalNames();
  // The match is exact and a name not in the table is returned unchanged, so unknown types pass
  // through to be refused by the classification.
  auto it = names.find(name);
  return std::string(it == names.end() ? name : it->second);
}

typeParts effectiveParts(std::string_view declaration, std::string_view engine,
                         const typeSuppliers& suppliers) {
  // Some steps below return at once. That protects their result from the later steps, which would
  // rename the type or fill in parameters.
  const bool ocean = engine == EngineOceanBase;
  const bool kingbase = engine == EngineKingbaseES;
  const bool opengauss = engine == EngineOpenGauss;

  // 1. OceanBase collections keep the canonical spelling of their element types.
  if (ocean && suppliers.parseOceanCollection != nullptr &&
      suppliers.collectionDeclaration != nullptr) {
    if (auto node = suppliers.parseOceanCollection(declaration)) {
      typeParts parts;
      parts.name = node->name;
      const std::string canonical = suppliers.collectionDeclaration(*node);
      // The parameters are what lies between the outer parentheses: for ARRAY(INT) the opening one
      // is at 5 of 10 characters, so 3 characters from position 6 give INT. Nested parentheses
      // stay inside.
      const auto open = canonical.find('(');
      if (open != std::string::npos && canonical.ends_with(')'))
        parts.parameters = canonical.substr(open + 1, canonical.size() - open - 2);
      return parts;
    }
  }

  // 2.
  typeParts parts = parseType(declaration);

  // 3. The protected byte types stay exactly as declared.
  if ((kingbase || opengauss) && protectedScalarType(declaration)) return parts;

  // 4.
  if (!ocean) parts.name = std::string(pgCatalogPortableName(parts.name));

  // 5.
  if ((kingbase || opengauss) && pgCatalogChar(parts.name)) {
    // Parameters and suffix are left in place so that classifyParts can refuse them.
    parts.name = R"(PG_CATALOG."CHAR")";
    return parts;
  }

  // 6.
  if (kingbase) {
    if (auto base = kingbaseBinaryName(parts.name); !base.empty()) {
      // Returning here keeps the declared length for the native type lookup in classifyParts.
      parts.name = std::string(base);
      return parts;
    }
  }

  // 7. On openGauss a plain BIT is BIT(1).
  if (!ocean && (pgQualifiedBitName(parts.name) || (opengauss && parts.name == "BIT"))) {
    // Read before the name is overwritten. On openGauss BIT becomes "BIT" with length 1, while the
    // qualified name without a length stays without one and is later treated as not fixed.
    const bool plainBit = parts.name == "BIT";
    parts.name = R"(PG_CATALOG."BIT")";
    if (opengauss && plainBit && parts.parameters.empty()) parts.parameters = "1";
    return parts;
  }

  // 8. Read before step 13 clears the suffix: "timestamp" and "timestamp without time zone"
  // differ in their default precision on KingbaseES.
  const bool plainKingbaseTime = kingbase && parts.suffix.empty() &&
                                 (parts.name == "TIME" || parts.name == "TIMESTAMP" ||
                                  parts.name == "SYS.TIME" || parts.name == "SYS.TIMESTAMP");

  // 9.
  if (kingbase && parts.name == "SYS.TIME") parts.name = "TIME";

  // 10. BPCHAR without a length is unbounded, unlike CHAR.
  if (!ocean && parts.parameters.empty() &&
      (parts.name == "BPCHAR" || parts.name == "PG_CATALOG.BPCHAR")) {
    // Without this return the canonical table would turn BPCHAR into CHAR. BPCHAR(5) does go on to
    // become CHAR(5).
    parts.name = "BPCHAR";
    return parts;
  }

  // 11.
  parts.name = canonicalTypeName(parts.name);

  // 12.
  if (parts.name == "TIMESTAMPTZ") {
    // The zone moves from the name into the suffix, so TIMESTAMPTZ and TIMESTAMP WITH TIME ZONE
    // compare equal. A missing precision is filled in by step 18.
    parts.name = "TIMESTAMP";
    parts.suffix = "WITH TIME ZONE";
  } else if (parts.name == "TIMETZ") {
    parts.name = "TIME";
    parts.suffix = "WITH TIME ZONE";
  }

  // 13.
  if (parts.suffix == "WITHOUT TIME ZONE") parts.suffix.clear();

  // 14.
  if (parts.name == "NUMERIC" && !parts.parameters.empty() &&
      parts.parameters.find(',') == std::string::npos)
    parts.parameters += ",0";

  // 15.
  if (parts.name == "FLOAT" && parts.parameters.empty()) {
    // A bare FLOAT is 32 bits wide on OceanBase and 64 on the other engines.
    parts.name = ocean ? "REAL" : "DOUBLE PRECISION";
  }

  // 16.
  if (!ocean && parts.name == "FLOAT") {
    // The parameter is a binary precision: FLOAT(24) becomes REAL and FLOAT(25) DOUBLE PRECISION.
    // Outside 1 to 53, or with two numbers as in FLOAT(10,2), the type keeps its name and
    // parameters.
    const auto p = parseDecimal32(parts.parameters);
    if (p.inRange && p.value >= 1 && p.value <= 53) {
      parts.name = p.value <= 24 ? "REAL" : "DOUBLE PRECISION";
      parts.parameters.clear();
    }
  }

  // 17. A display width means nothing unless the values are zero-filled.
  if (integerBits(parts.name) != 0 && parts.suffix.find("ZEROFILL") == std::string::npos)
    parts.parameters.clear();

  // 18.
  if (parts.parameters.empty() && (parts.name == "TIME" || parts.name == "TIMESTAMP" ||
                                   parts.name == "SYS.TIMESTAMP" || parts.name == "DATETIME")) {
    // The condition groups both tests before the choice. On KingbaseES a plain TIMESTAMP gets 0,
    // but TIMESTAMP WITHOUT TIME ZONE gets 6, although both have an empty suffix by now.
    parts.parameters = ocean || plainKingbaseTime ? "0" : "6";
  }
  return parts;
}

typeParts effectiveParts(std::string_view declaration, std::string_view engine) {
  return effectiveParts(declaration, engine, engineTypeSuppliers());
}

typeParts targetTypeParts(std::string_view declaration, const PlanConfig& config,
                          const typeSuppliers& suppliers) {
  typeParts parts = effectiveParts(declaration, config.TargetEngine, suppliers);

  if (kingbaseMySQLMode(config)) {
    // The declaration is parsed again because normalisation has already dropped WITHOUT TIME ZONE
    // and the SYS qualifier of TIME. A type with an explicit suffix keeps its standard name; just
    // the plain forms take the SYS ones.
    const typeParts raw = parseType(declaration);
    if (raw.suffix.empty()) {
      if (raw.name == "TIME" || raw.name == "SYS.TIME") {
        parts.name = "SYS.TIME";
        if (parts.parameters.empty()) parts.parameters = "0";
      } else if (raw.name == "TIMESTAMP" || raw.name == "SYS.TIMESTAMP") {
        parts.name = "SYS.TIMESTAMP";
      }
    }
  }

  // Spelling out the default unit makes VARCHAR(10) equal to VARCHAR(10 CHAR), or to VARCHAR(10
  // BYTE) under A compatibility. A type without a length gets no unit.
  if (parts.lengthUnit.empty() && !parts.parameters.empty() &&
      (parts.name == "VARCHAR" || parts.name == "CHAR")) {
    parts.lengthUnit = openGaussACompatibility(config) ? "BYTE" : "CHAR";
  }
  return parts;
}

typeParts targetTypeParts(std::string_view declaration, const PlanConfig& config) {
  return targetTypeParts(declaration, config, engineTypeSuppliers());
}

// ---- classification ----

fieldType classifyParts(const typeParts& parts, std::string_view engine,
                        const typeSuppliers& suppliers) {
  // The first rule that decides wins, so exceptions must stand before the general name table. The
  // parts are expected in the form effectiveParts leaves them: INT4 or DECIMAL would not be
  // recognised here.
  const bool ocean = engine == EngineOceanBase;
  const bool kingbase = engine == EngineKingbaseES;
  const bool opengauss = engine == EngineOpenGauss;
  fieldType f = startField(parts, engine);
  // Moves the field out, so it may be used once per call; each use is returned directly.
  auto decide = [&f](FieldKind kind) -> fieldType {
    f.kind = kind;
    return std::move(f);
  };
  const std::string& name = parts.name;
  // Says nothing of array dimensions, so the rules that care test those separately.
  const bool bare = parts.parameters.empty() && parts.suffix.empty();

  // 1.
  if ((kingbase || opengauss) && parts.dimensions == 0 && bare && protectedScalarType(name))
    return decide(FieldKind::PGProtectedEmpty);

  // 2.
  if (const std::string reference = domain::PGCatalogReferenceKind(name); !reference.empty()) {
    // openGauss carries the references except regrole, KingbaseES carries them too with regrole
    // included, and OceanBase carries none. A reference name that fails these tests is refused
    // here and does not fall through to the later rules.
    const bool engineCarries = opengauss ? reference != "regrole" : kingbase;
    if (engineCarries && bare && parts.lengthUnit.empty() && parts.dimensions <= 6) {
      // Gives a bare and a qualified spelling the same name: REGCLASS becomes PG_CATALOG.REGCLASS.
      f.parts.name = "PG_CATALOG." + text::ASCIIUpper(reference);
      return decide(FieldKind::PGCatalogReference);
    }
    return decide(FieldKind::Unsupported);
  }

  // 3.
  if (opengauss) {
    if (name == "PG_CATALOG.SPARSEVEC") {
      // An absent topic refuses the type outright, while a topic that declines it lets the later
      // rules have their turn.
      if (suppliers.openGaussSparseType == nullptr) return decide(FieldKind::Unsupported);
      if (suppliers.openGaussSparseType(parts)) return decide(FieldKind::PGSparseVector);
    }
    if (name == "PG_CATALOG.VECTOR") {
      if (suppliers.openGaussDenseVector == nullptr) return decide(FieldKind::Unsupported);
      if (openGaussDenseVectorArray(parts, suppliers)) return decide(FieldKind::Array);
      if (parts.dimensions == 0) {
        if (auto node = suppliers.openGaussDenseVector(parts)) {
          // The parsed node stays with the field and describes the vector's shape.
          f.oceanCollection = std::move(node);
          f.oceanExactFloat = true;
          return decide(FieldKind::OceanCollection);
        }
      }
    }
  }

  // 4.
  if (!ocean && name == "INT16") {
    // Arrays are decided before the width is set, so the 128 bits describe a scalar alone.
    if (parts.dimensions > 0) return decide(FieldKind::Array);
    f.size = 128;
    return decide(FieldKind::Integer);
  }

  // 5.
  if ((kingbase || opengauss) && pgCatalogChar(name)) {
    if (bare && parts.dimensions == 0) return decide(FieldKind::PGChar);
    if (bare && parts.dimensions >= 1 && parts.dimensions <= 6)
      return decide(FieldKind::PGCharArray);
    return decide(FieldKind::Unsupported);
  }

  // 6.
  if (kingbase) {
    const auto native = kingbaseNativeType(name, parts.parameters, parts.suffix, parts.lengthUnit,
                                           parts.dimensions);
    // The spec is read only for a usable type. Arrays come first, but with the native flag already
    // set; then binary wins over the integer widths.
    if (native.usable) {
      f.kingbaseNative = true;
      if (parts.dimensions > 0) return decide(FieldKind::Array);
      if (native.spec->binary) {
        // A zero here means no fixed size, and the field keeps its default.
        if (native.spec->binarySize > 0) f.size = native.spec->binarySize;
        return decide(FieldKind::Binary);
      }
      if (native.spec->integerBits != 0) {
        f.size = native.spec->integerBits;
        f.isUnsigned = native.spec->isUnsigned;
        return decide(FieldKind::Integer);
      }
      return decide(FieldKind::KingbaseNative);
    }
  }

  // 7.
  if (ocean) {
    if (isCollectionName(name)) {
      if (suppliers.parseOceanCollection == nullptr) return decide(FieldKind::Unsupported);
      // The parser takes declaration text, so the parts are put together again: ARRAY with INT
      // gives ARRAY(INT). A null answer falls through to the later rules.
      if (auto node = suppliers.parseOceanCollection(formatTypeParts(parts))) {
        f.oceanCollection = std::move(node);
        return decide(FieldKind::OceanCollection);
      }
    }
    if (name == "STRING") return decide(FieldKind::Text);
    if (name == "ROARINGBITMAP") return decide(FieldKind::OceanBitmap);
  }

  // 8.
  if (!parts.parameters.empty()) {
    // For 10,2 the size is 10 and the scale 2. A part that is no number counts as 0 and a huge one
    // as 2147483647. With three numbers the scale is left alone. This runs before the array rule,
    // so an array carries its element's size and scale.
    const std::string_view p = parts.parameters;
    const auto comma = p.find(',');
    f.size = parseDecimal32(p.substr(0, comma)).value;
    if (comma != std::string_view::npos) {
      const std::string_view rest = p.substr(comma + 1);
      if (rest.find(',') == std::string_view::npos) f.scale = parseDecimal32(rest).value;
    }
  }

  // 9.
  if (parts.dimensions > 0) return decide(FieldKind::Array);

  // 10.
  if (const int bits = integerBits(name); bits != 0) {
    // Replaces a display width that was read as the size: INTEGER(11) ZEROFILL has 32 bits, not
    // 11.
    f.size = bits;
    // openGauss stores TINYINT as 0 to 255, without a sign.
    if (opengauss && name == "TINYINT") f.isUnsigned = true;
    return decide(FieldKind::Integer);
  }

  // 11.
  const auto& rules = nameRules();
  if (auto it = rules.find(name); it != rules.end()) {
    switch (it->second) {
      case nameRule::Decimal:
        return decide(FieldKind::Decimal);
      case nameRule::Real:
        f.size = 32;
        return decide(FieldKind::Float);
      case nameRule::Double:
        f.size = 64;
        return decide(FieldKind::Float);
      case nameRule::Float:
        // FLOAT reaches this point with parameters, as step 15 renames it without them. On
        // OceanBase FLOAT(10,2) has size 10 and so 32 bits. Size 0 counts as 32 bits there and as
        // 64 elsewhere.
        f.size = (f.size >= 1 && f.size <= 24) || (ocean && f.size <= 24) ? 32 : 64;
        return decide(FieldKind::Float);
      case nameRule::Boolean:
        return decide(FieldKind::Boolean);
      case nameRule::Bit:
        f.fixed = true;
        if (parts.parameters.empty()) f.size = 1;
        return decide(FieldKind::Bit);
      case nameRule::QualifiedBit:
        // The length, when given, was read into the size above.
        f.fixed = !parts.parameters.empty();
        return decide(FieldKind::Bit);
      case nameRule::BitVarying:
        return decide(FieldKind::Bit);
      case nameRule::QuotedBit:
        return decide(opengauss ? FieldKind::Bit : FieldKind::Unsupported);
      case nameRule::FixedBinary:
        f.fixed = true;
        return decide(FieldKind::Binary);
      case nameRule::Binary:
        return decide(FieldKind::Binary);
      case nameRule::FixedText:
        f.fixed = true;
        return decide(FieldKind::Text);
      case nameRule::Text:
        return decide(FieldKind::Text);
      case nameRule::Date:
        return decide(FieldKind::Date);
      case nameRule::Time:
        return decide(timeZoneSuffix(parts.suffix) ? FieldKind::TimeZone : FieldKind::Time);
      case nameRule::Timestamp:
        // An OceanBase TIMESTAMP depends on the session time zone even without a suffix; its
        // DATETIME does not.
        return decide(timeZoneSuffix(parts.suffix) || (ocean && name == "TIMESTAMP")
                          ? FieldKind::TimestampZone
                          : FieldKind::Timestamp);
      case nameRule::SysTimestamp:
        return decide(FieldKind::TimestampZone);
      case nameRule::Year:
        return decide(FieldKind::Year);
      case nameRule::UUID:
        return decide(FieldKind::UUID);
      case nameRule::JSON:
        return decide(FieldKind::JSON);
      case nameRule::Geometry:
        return decide(ocean ? FieldKind::Spatial : FieldKind::None);
      case nameRule::PointLike:
        return decide(ocean ? FieldKind::Spatial : FieldKind::NativeText);
      case nameRule::Choice:
        return decide(ocean ? FieldKind::Unsupported : FieldKind::NativeText);
      case nameRule::NativeText:
        return decide(FieldKind::NativeText);
    }
  }

  // 12.
  if (!ocean && intervalFieldNames().contains(name)) return decide(FieldKind::NativeText);
  // These names are looked up for openGauss alone; on another engine they end as unsupported
  // unless an earlier rule took them.
  if (opengauss &&
      (openGaussNativeText(name) || openGaussAnyType(name) || openGaussLiteralPlaceholder(name)))
    return decide(FieldKind::NativeText);
  return decide(FieldKind::Unsupported);
}

fieldType classifyParts(const typeParts& parts, std::string_view engine) {
  return classifyParts(parts, engine, engineTypeSuppliers());
}

fieldType classify(std::string_view declaration, std::string_view engine) {
  // One supplier set serves both stages, so a type recognised while normalising is recognised
  // again while classifying.
  const auto& suppliers = engineTypeSuppliers();
  return classifyParts(effectiveParts(declaration, engine, suppliers), engine, suppliers);
}

fieldType classifyTarget(std::string_view declaration, const PlanConfig& config,
                         const typeSuppliers& suppliers) {
  // The mode has its effect in targetTypeParts; the classification itself sees just the engine and
  // the adjusted parts.
  return classifyParts(targetTypeParts(declaration, config, suppliers), config.TargetEngine,
                       suppliers);
}

fieldType classifyTarget(std::string_view declaration, const PlanConfig& config) {
  return classifyTarget(declaration, config, engineTypeSuppliers());
}

fieldMap dataColumns(const std::vector<domain::Column>& columns,
                                             std::string_view engine, std::string_view mode,
                                             const typeSuppliers& suppliers) {
  // Only engine and mode are set, so the other settings keep their defaults during classification.
  PlanConfig config;
  config.TargetEngine = std::string(engine);
  config.TargetMode = std::string(mode);
  const bool ocean = engine == EngineOceanBase;

  fieldMap fields;
  for (const auto& column : columns) {
    fieldType f = classifyTarget(column.Type, config, suppliers);
    if (ocean) {
      f.oceanTextEscapes = column.OceanCollectionText;
      f.oceanExactFloat = column.OceanCollectionFloat;
      // Without the ENUM/SET topic the name table already refuses ENUM and SET here.
      if (suppliers.oceanChoiceKind != nullptr && suppliers.validOceanChoice != nullptr) {
        // Asked about the column's own type text, not the normalised parts. When the kind is
        // empty, the members are missing or they do not fit, the field keeps the kind it already
        // has, which for ENUM and SET is unsupported.
        const std::string choice = suppliers.oceanChoiceKind(column.Type);
        const domain::OceanChoiceType* members =
            column.OceanChoices ? &*column.OceanChoices : nullptr;
        if (!choice.empty() && members != nullptr && suppliers.validOceanChoice(choice, members)) {
          f.kind = FieldKind::OceanChoice;
          f.parts.name = choice;
          // The members are copied, so the field stays usable after the columns are gone.
          f.oceanChoices = std::make_shared<const domain::OceanChoiceType>(*members);
        }
      }
    } else if (column.PGType) {
      if (suppliers.pgDependencyField != nullptr) {
        // The supplier's answer replaces the whole field, so it has to carry over what it needs
        // from the one passed in.
        f = suppliers.pgDependencyField(f, *column.PGType, config);
      } else {
        // User-defined types are not part of the engine yet: refuse them.
        f.pgType = std::make_shared<const domain::PGTypeDependency>(*column.PGType);
        f.kind = FieldKind::Unsupported;
      }
    }
    // A repeated column name overwrites the earlier field, so the last one wins.
    fields.insert_or_assign(column.Name, std::move(f));
  }
  return fields;
}

fieldMap dataColumns(const std::vector<domain::Column>& columns,
                                             std::string_view engine, std::string_view mode) {
  return dataColumns(columns, engine, mode, engineTypeSuppliers());
}

}  // namespace vorn::transfer
