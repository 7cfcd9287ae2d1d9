/*
 * Turns a type declaration into target SQL by trying rules in a fixed order, the most specific
 * first. safeTypeSQL parses the declaration once, lets the engine-specific rules accept or refuse
 * it, and passes what is left to generalTypeSQL, which works from fixed name sets. The order
 * matters: catalog-qualified names are tested before step 13 rewrites the name, and the later
 * steps see only the rewritten one. decimalTargetLimitIssue stands apart and checks only the
 * numeric limits of the engine.
 */
#include "transfer/type_sql.h"

#include <limits>
#include <unordered_set>

#include "domain/catalog_reference.h"
#include "domain/pg_baselines.h"
#include "domain/records.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/builtin_mapping.h"
#include "transfer/catalog_references.h"
#include "transfer/helpers.h"
#include "transfer/interval.h"
#include "transfer/kingbase_native.h"
#include "transfer/kingbase_values.h"
#include "transfer/opengauss_native.h"

namespace vorn::transfer {

namespace text = platform::text;
using domain::EngineKingbaseES;
using domain::EngineOceanBase;
using domain::EngineOpenGauss;

namespace {

// Adapts the optional text of pgIntervalTypeSQL to the supplier signature; no text becomes a
// refusal.
typeSQLAnswer intervalTypeSQL(const typeParts& parts) {
  std::optional<std::string> sql = pgIntervalTypeSQL(parts);
  if (!sql) return {};
  return {std::move(*sql), true};
}

// Each topic sets its entry here when it becomes part of the engine; until then its types are
// left to the general rules, which refuse every name outside the fixed sets below.
constinit const typeSQLSuppliers engineSuppliers{
    .pgIntervalTypeSQL = intervalTypeSQL,
    .kingbaseCatalogTypeSQL = kingbaseCatalogTypeSQL,
    .openGaussNativeTypeSQL = openGaussNativeTypeSQL,
    .pgCatalogReferenceType = pgCatalogReferenceType,
};

using NameSet = std::unordered_set<std::string_view>;

// Names accepted on every engine. The views point at string literals, so they stay valid as long
// as the static set does.
const NameSet& universalTypeNames() {
  static const NameSet names{
      "BOOLEAN", "SMALLINT",  "INTEGER",          "BIGINT", "NUMERIC", "DECIMAL",
      "REAL",    "FLOAT",     "DOUBLE PRECISION", "CHAR",   "VARCHAR", "TEXT",
      "DATE",    "TIME",      "TIMESTAMP",        "BIT",    "JSON",    "POINT",
      "POLYGON", "LINESTRING"};
  return names;
}

// Consulted only for OceanBase, in addition to the universal names.
const NameSet& mysqlTypeNames() {
  static const NameSet names{"TINYINT",
                             "MEDIUMINT",
                             "DOUBLE",
                             "DATETIME",
                             "YEAR",
                             "BINARY",
                             "VARBINARY",
                             "TINYBLOB",
                             "BLOB",
                             "MEDIUMBLOB",
                             "LONGBLOB",
                             "TINYTEXT",
                             "MEDIUMTEXT",
                             "LONGTEXT",
                             "GEOMETRY",
                             "MULTIPOINT",
                             "MULTIPOLYGON",
                             "MULTILINESTRING",
                             "GEOMETRYCOLLECTION",
                             "STRING",
                             "ROARINGBITMAP"};
  return names;
}

// Consulted for every engine other than OceanBase. TINYINT and BLOB are listed here as well as in
// the OceanBase set because a lookup reads just one of the two.
const NameSet& pgTypeNames() {
  static const NameSet names{
      "BYTEA",     "JSONB",       "UUID",     "XML",       "MONEY",    "INTERVAL",  "TIMESTAMPTZ",
      "TIMETZ",    "BIT VARYING", "CIDR",     "INET",      "MACADDR",  "MACADDR8",  "LINE",
      "LSEG",      "BOX",         "PATH",     "CIRCLE",    "TSVECTOR", "TSQUERY",   "OID",
      "INT4RANGE", "INT8RANGE",   "NUMRANGE", "DATERANGE", "TSRANGE",  "TSTZRANGE", "TINYINT",
      "BLOB",      "CLOB",        "NVARCHAR2"};
  return names;
}

// 1 to 9 ASCII digits.
bool shortNumber(std::string_view s) {
  // The length limit keeps the value at 999999999 or less, which fits in 32 bits.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Two dimensions give "[][]" and zero gives an empty string. The count must not be negative, since
// it is cast to size_t for the reservation.
std::string arraySuffix(int32_t dimensions) {
  std::string out;
  out.reserve(static_cast<size_t>(dimensions) * 2);
  for (int32_t i = 0; i < dimensions; ++i) out += "[]";
  return out;
}

typeSQLAnswer accept(std::string sql) { return {std::move(sql), true}; }
typeSQLAnswer refuse() { return {}; }

// Returns true when the supplier has decided, even if that decision is a refusal, so the caller
// must return out at once. When it returns false, out is untouched and the next rule may run.
bool fromEngine(const engineTypeSQL& answer, typeSQLAnswer& out) {
  if (!answer.handled) return false;
  out = answer.sql.empty() ? refuse() : accept(answer.sql);
  return true;
}

// The general rules: a canonical name from the fixed sets, checked parameters, unit and suffix.
typeSQLAnswer generalTypeSQL(const typeParts& parts, std::string_view engine) {
  const bool ocean = engine == EngineOceanBase;
  const bool kingbase = engine == EngineKingbaseES;
  const bool opengauss = engine == EngineOpenGauss;

  // All checks below compare this canonical name, so the renames that suit one engine's spelling
  // wait until the checks are done.
  std::string c = canonicalTypeName(parts.name);
  if (ocean && c == "NUMERIC") c = "DECIMAL";
  // OceanBase needs a declared length.
  if (ocean && c == "VARCHAR" && parts.parameters.empty()) return refuse();

  // The last two lines add names that a single engine takes: NCLOB on KingbaseES, SMALLDATETIME
  // and RAW on openGauss.
  const bool known = universalTypeNames().contains(c) ||
                     (ocean ? mysqlTypeNames().contains(c) : pgTypeNames().contains(c)) ||
                     (c == "NCLOB" && kingbase) ||
                     ((c == "SMALLDATETIME" || c == "RAW") && opengauss);
  if (!known) return refuse();

  // OceanBase takes no array at all here; the other engines take up to six dimensions.
  if (parts.dimensions > 6 || (ocean && parts.dimensions > 0)) return refuse();
  if (!parts.parameters.empty() && !numericParameterList(parts.parameters)) return refuse();

  const bool characterType = c == "CHAR" || c == "VARCHAR";
  // A length unit such as CHAR or BYTE has meaning only for CHAR and VARCHAR on KingbaseES and
  // openGauss. Anywhere else it is refused rather than dropped, as dropping it would change the
  // declared length.
  if (!parts.lengthUnit.empty() && !((kingbase || opengauss) && characterType)) return refuse();
  if (opengauss && characterType && parts.parameters == "0") return refuse();

  const std::string& x = parts.suffix;
  if (!x.empty()) {
    if (x == "UNSIGNED" || x == "UNSIGNED ZEROFILL") {
      // The unsigned suffixes need both OceanBase and a numeric type. integerBits covers the
      // integer names, and the decimal and floating names are listed by hand.
      const bool numberType = integerBits(c) != 0 || c == "DECIMAL" || c == "DOUBLE PRECISION" ||
                              c == "REAL" || c == "FLOAT";
      if (!ocean || !numberType) return refuse();
    } else if (x == "WITH TIME ZONE" || x == "WITHOUT TIME ZONE") {
      // A time zone suffix belongs to TIME and TIMESTAMP outside OceanBase; on DATE, for example,
      // it is refused.
      if (ocean || (c != "TIME" && c != "TIMESTAMP")) return refuse();
    } else {
      // An unknown suffix ends here, so the suffix appended below is one of the four fixed texts.
      return refuse();
    }
  }

  // Renames for the target. REAL with the suffix UNSIGNED on OceanBase, for instance, passes the
  // checks as REAL and comes out as FLOAT UNSIGNED.
  std::string sql;
  if (ocean && c == "DOUBLE PRECISION") {
    sql = "DOUBLE";
  } else if (ocean && c == "REAL") {
    sql = "FLOAT";
  } else if (kingbase && c == "REAL" && parts.parameters.empty()) {
    // Only a REAL without parameters is rewritten, because the replacement already carries its own
    // precision.
    sql = "FLOAT(24)";
  } else if (opengauss && c == "DATE" && parts.parameters.empty()) {
    sql = "pg_catalog.date";
  } else {
    sql = std::move(c);
  }
  // The order is fixed by SQL syntax: parameters directly after the name, then the suffix, and the
  // array brackets last.
  sql += typeParametersSQL(parts);
  if (!x.empty()) {
    sql += ' ';
    sql += x;
  }
  sql += arraySuffix(parts.dimensions);
  return accept(std::move(sql));
}

// A decimal integer with an optional sign, saturated at the int64 limits; 0 when it is none.
int64_t decimalOrZero(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    // Tests for overflow before multiplying. With v at 922337203685477580 and digit 8 the bound is
    // 922337203685477579, so v jumps to the maximum and stays there for the remaining digits.
    if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      v = std::numeric_limits<int64_t>::max();
    } else if (v != std::numeric_limits<int64_t>::max()) {
      v = v * 10 + digit;
    }
  }
  // Negating cannot overflow, because v is at most the int64 maximum.
  return negative ? -v : v;
}

}  // namespace

// Gives callers of the longer safeTypeSQL overload the built-in table, which they can pass on or
// replace.
const typeSQLSuppliers& engineTypeSQLSuppliers() { return engineSuppliers; }

typeSQLAnswer safeTypeSQL(std::string_view declaration, std::string_view engine) {
  return safeTypeSQL(declaration, engine, engineTypeSuppliers(), engineTypeSQLSuppliers());
}

typeSQLAnswer safeTypeSQL(std::string_view declaration, std::string_view engine,
                          const typeSuppliers& types, const typeSQLSuppliers& suppliers) {
  const bool ocean = engine == EngineOceanBase;
  const bool kingbase = engine == EngineKingbaseES;
  const bool opengauss = engine == EngineOpenGauss;

  // 1. OceanBase collections answer their canonical declaration.
  if (ocean && types.parseOceanCollection != nullptr && types.collectionDeclaration != nullptr) {
    // Runs on the raw declaration, before parseType. A null result means it is no collection, and
    // the ordinary rules continue.
    if (auto node = types.parseOceanCollection(declaration))
      return accept(types.collectionDeclaration(*node));
  }

  // 2.
  typeParts parts = parseType(declaration);
  // No accepted answer has more than six dimensions.
  const std::string dims = parts.dimensions <= 6 ? arraySuffix(parts.dimensions) : std::string();
  const bool bare = parts.parameters.empty() && parts.suffix.empty();

  // 3. Catalog-reference types.
  if (const std::string kind = domain::PGCatalogReferenceKind(parts.name); !kind.empty()) {
    // OceanBase has none of these types, and regrole is accepted on KingbaseES alone.
    if (ocean || (kind == "regrole" && !kingbase)) return refuse();
    // The supplier only confirms the form, since its answer is tested for being non-empty; the
    // text itself is built from kind. A recognised name that is not confirmed is refused and never
    // reaches the later rules.
    if (suppliers.pgCatalogReferenceType != nullptr &&
        !suppliers
             .pgCatalogReferenceType(parts.name, parts.parameters, parts.suffix, parts.lengthUnit,
                                     parts.dimensions)
             .empty())
      return accept("pg_catalog." + kind + dims);
    return refuse();
  }

  if (opengauss) {
    // 4. Dense vectors.
    if (types.openGaussDenseVector != nullptr && types.openGaussDenseVector(parts) != nullptr)
      return accept("pg_catalog.vector" + typeParametersSQL(parts));
    // 5. Arrays of dense vectors.
    if (openGaussDenseVectorArray(parts, types))
      return accept("pg_catalog.vector" + typeParametersSQL(parts) + dims);
    // 6. Sparse vectors.
    if (types.openGaussSparseType != nullptr && types.openGaussSparseType(parts).has_value())
      return accept("pg_catalog.sparsevec" + typeParametersSQL(parts) + dims);
  }

  if (!ocean) {
    // 7.
    if (canonicalTypeName(parts.name) == "INT16") {
      // Once the name is INT16 the decision is final: parameters, a suffix or more than six
      // dimensions refuse it.
      if (bare && parts.dimensions <= 6) return accept("pg_catalog.int16" + dims);
      return refuse();
    }
    // 8.
    if (parts.name == "PG_CATALOG.DATE" && bare && parts.dimensions <= 6)
      return accept("pg_catalog.date" + dims);
    // 9. Every spelling of BIT becomes the catalog type; a plain BIT means BIT(1).
    if (pgQualifiedBitName(parts.name) || parts.name == "BIT") {
      if (!parts.suffix.empty() || !parts.lengthUnit.empty() || parts.dimensions > 6 ||
          (!parts.parameters.empty() && !shortNumber(parts.parameters)))
        return refuse();
      // Only the unqualified name gets the default length. A catalog-qualified BIT without
      // parameters keeps none.
      if (parts.name == "BIT" && parts.parameters.empty()) parts.parameters = "1";
      return accept(R"(pg_catalog."bit")" + typeParametersSQL(parts) + dims);
    }
    // 10.
    if (pgIntervalName(parts.name) && suppliers.pgIntervalTypeSQL != nullptr) {
      // The supplier's answer is final for an interval name. A refusal is replaced by the empty
      // one, so no text travels with it.
      typeSQLAnswer answer = suppliers.pgIntervalTypeSQL(parts);
      return answer.accepted ? answer : refuse();
    }
  }

  // 11.
  if ((opengauss || kingbase) && pgCatalogChar(parts.name)) {
    // The quotes matter: in PostgreSQL-family catalogs "char" is a one-byte type of its own,
    // distinct from CHAR.
    if (bare && parts.dimensions <= 6) return accept(R"(pg_catalog."char")" + dims);
    return refuse();
  }

  if (!ocean) {
    // 12. Only arrays of GTSVECTOR are written; a scalar one goes on to the general rules.
    if (parts.name == "GTSVECTOR" && parts.dimensions >= 1 && parts.dimensions <= 6 && bare)
      return accept("pg_catalog.gtsvector" + dims);
    // 13.
    parts.name = std::string(pgCatalogPortableName(parts.name));
  }

  // 14.
  if ((kingbase || opengauss) && domain::PGProtectedScalarType(declaration))
    return accept("pg_catalog." + text::ToLower(parts.name));

  // Shared by steps 15 to 17, which fill it only when their supplier handles the type.
  typeSQLAnswer answer;
  // 15.
  if (opengauss && suppliers.openGaussNativeTypeSQL != nullptr &&
      (openGaussNativeText(parts.name) || openGaussAnyType(parts.name) ||
       openGaussLiteralPlaceholder(parts.name))) {
    if (fromEngine(suppliers.openGaussNativeTypeSQL(parts.name, parts.parameters, parts.suffix,
                                                    parts.lengthUnit, parts.dimensions),
                   answer))
      return answer;
  }

  // 16.
  if (suppliers.openGaussNativeTypeSQL != nullptr &&
      pgNullElementCatalogArray(parts.name, engine)) {
    // Same supplier as in step 15, but this step is not tied to openGauss:
    // pgNullElementCatalogArray decides by name and engine.
    if (fromEngine(suppliers.openGaussNativeTypeSQL(parts.name, parts.parameters, parts.suffix,
                                                    parts.lengthUnit, parts.dimensions),
                   answer))
      return answer;
  }

  // 17. KingbaseES spells its own JSON types; without that a plain JSON is refused.
  if (kingbase) {
    if (suppliers.kingbaseCatalogTypeSQL != nullptr &&
        fromEngine(suppliers.kingbaseCatalogTypeSQL(parts.name, parts.parameters, parts.suffix,
                                                    parts.lengthUnit, parts.dimensions),
                   answer))
      return answer;
    if (plainJSONTypeName(parts.name)) return refuse();
  }

  // 18. BPCHAR without a length is unbounded, unlike CHAR.
  if (!ocean && (parts.name == "BPCHAR" || parts.name == "PG_CATALOG.BPCHAR") && bare &&
      parts.dimensions <= 6)
    return accept("pg_catalog.bpchar" + dims);

  // 19.
  return generalTypeSQL(parts, engine);
}

// Checks precision first, then scale. NUMERIC with 40,35 is within 65 digits on OceanBase, but its
// scale limit is the smaller of 40 and 30, so 35 is reported; on openGauss the limit is 40 and it
// passes.
std::string decimalTargetLimitIssue(const typeParts& parts, std::string_view engine) {
  if (parts.name != "NUMERIC" || parts.parameters.empty()) return {};
  const std::string_view p = parts.parameters;
  const auto comma = p.find(',');
  // Without a comma, substr takes the whole text. Text that is no number reads as 0 and so fails
  // the minimum precision of 1.
  const int64_t precision = decimalOrZero(p.substr(0, comma));
  const int64_t scale = comma == std::string_view::npos ? 0 : decimalOrZero(p.substr(comma + 1));

  // Defaults for engines without a branch below: the scale may not exceed the declared precision.
  int64_t maxPrecision = 1000;
  int64_t maxScale = precision;
  if (engine == EngineOceanBase) {
    maxPrecision = 65;
    maxScale = std::min<int64_t>(precision, 30);
  } else if (engine == EngineKingbaseES) {
    // Here the scale is not tied to the precision, so 5,10 passes on KingbaseES while the default
    // limits report it.
    maxScale = 1000;
  }
  if (precision < 1 || precision > maxPrecision)
    return platform::Sprintf("精度需为 1 至 %d", maxPrecision);
  if (scale > maxScale) return platform::Sprintf("小数位需为 0 至 %d", maxScale);
  return {};
}

}  // namespace vorn::transfer
