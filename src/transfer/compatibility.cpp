/*
 * Decides from two classified column types whether values can pass from one to the other without
 * conversion. compatibleFields is the main entry and applies its rules in a fixed order, where the
 * first rule that covers the pair gives the answer. Pairs of the same kind go on to a per-kind
 * check, and arrays go further to rules about their element names and engines. Several rules hold
 * in one direction only, so source and target must not be swapped. Nothing is stored between
 * calls.
 */
#include "transfer/compatibility.h"

#include <algorithm>
#include <array>

#include "domain/records.h"
#include "transfer/builtin_mapping.h"
#include "transfer/conversion.h"
#include "transfer/kingbase_native.h"
#include "transfer/kingbase_types.h"
#include "transfer/manual_columns.h"

namespace vorn::transfer {

namespace {

constexpr std::string_view kOcean = domain::EngineOceanBase;
constexpr std::string_view kKingbase = domain::EngineKingbaseES;
constexpr std::string_view kGauss = domain::EngineOpenGauss;

bool onOcean(const fieldType& f) { return f.engine == kOcean; }

// Both comparisons are exact, and type names are held in upper case, so a literal passed here must
// be in upper case too.
bool named(const fieldType& f, std::string_view engine, std::string_view name) {
  return f.engine == engine && f.parts.name == name;
}

bool plainJSONName(std::string_view name) {
  return name == "JSON" || name == "PG_CATALOG.JSON" || name == "SYS.JSON";
}

// openGauss RAW or BLOB against BYTEA: both carry their bytes as hexadecimal array elements.
bool openGaussHexArrayElement(const fieldType& s, const fieldType& t) {
  const auto hex = [](const fieldType& f) {
    return named(f, kGauss, "RAW") || named(f, kGauss, "BLOB");
  };
  // Works in both directions. The engine of the BYTEA side is not looked at here; the caller has
  // already ruled out OceanBase.
  return (hex(s) && t.parts.name == "BYTEA") || (s.parts.name == "BYTEA" && hex(t));
}

bool equivalentOceanChoices(const fieldType& s, const fieldType& t) {
  if (!s.oceanChoices || !t.oceanChoices) return false;
  // Members are compared in order, so the lists a,b and b,a differ. Charset and collation must
  // match as well.
  return s.oceanChoices->Charset == t.oceanChoices->Charset &&
         s.oceanChoices->Collation == t.oceanChoices->Collation &&
         s.oceanChoices->Members == t.oceanChoices->Members;
}

// Either side a KingbaseES native type.
bool compatibleKingbaseNative(const fieldType& s, const fieldType& t) {
  // Each rule in this function can only accept. A pair that one rule misses falls through to the
  // next, down to the comparison of equal declarations at the end.
  if (s.kind == FieldKind::Binary && t.kind == FieldKind::Binary && kingbaseBlobToOpenGauss(s, t))
    return true;
  // The OceanBase column must have exactly the declaration listed for the native type; a wider one
  // does not match here. Arrays are left out by the dimension test, and a type with no OceanBase
  // counterpart goes on to the later rules.
  if (t.engine == kOcean && s.kingbaseNative && s.parts.dimensions == 0) {
    const kingbaseNativeSpec* spec = findKingbaseNative(s.parts.name);
    if (spec != nullptr && !spec->oceanSQL.empty() &&
        effectiveParts(spec->oceanSQL, kOcean) == t.parts)
      return true;
  }
  if (s.kind == FieldKind::Array && t.kind == FieldKind::Array && compatiblePGArrayElements(s, t))
    return true;
  if (s.kind == FieldKind::Binary && t.kind == FieldKind::Binary) {
    // Among native binary types only BLOB pairs freely with other binary columns; the rest have to
    // pass one of the other rules.
    const auto plainOrBlob = [](const fieldType& f) {
      return !f.kingbaseNative || f.parts.name == "BLOB";
    };
    if (plainOrBlob(s) && plainOrBlob(t)) return true;
  }
  return s.kingbaseNative && t.kingbaseNative && s.parts == t.parts;
}

bool compatibleArrays(const fieldType& s, const fieldType& t) {
  // The names may differ here, JSON on one side and PG_CATALOG.JSON on the other, so only the
  // dimensions are compared.
  if (exactPGTextJSON(s) && exactPGTextJSON(t)) return s.parts.dimensions == t.parts.dimensions;
  // Equal declarations are settled here and never reach the element rules below. Across engines
  // the element name must also be portable: MONEY arrays are refused between openGauss and
  // KingbaseES even though both sides read the same.
  if (s.parts == t.parts)
    return s.engine == t.engine ||
           (!onOcean(s) && !onOcean(t) && portablePGArray(s.parts.name, s.engine, t.engine));
  return compatiblePGArrayElements(s, t) || compatiblePGIntegerArrays(s, t);
}

// Expects both kinds to be equal already, since only the source kind is switched on. A kind
// without a case of its own is accepted, because each value is still checked when it is keyed.
bool compatibleSameKind(const fieldType& s, const fieldType& t) {
  const bool sameEngine = s.engine == t.engine;
  const bool equalParts = s.parts == t.parts;
  switch (s.kind) {
    case FieldKind::JSON:
      // If either KingbaseES side is plain JSON, both must carry the same name, so SYS.JSON into
      // PG_CATALOG.JSON is refused. Two JSONB columns skip this test.
      if (s.engine == kKingbase && t.engine == kKingbase &&
          (plainJSONName(s.parts.name) || plainJSONName(t.parts.name)))
        return s.parts.name == t.parts.name;
      return true;
    case FieldKind::Array:
      return compatibleArrays(s, t);
    case FieldKind::Spatial:
      // GEOMETRY as the target takes every spatial type, but GEOMETRY as the source needs an equal
      // declaration.
      return equalParts || t.parts.name == "GEOMETRY";
    case FieldKind::NativeText:
      return equalParts &&
             (sameEngine ||
              (!onOcean(s) && !onOcean(t) && portablePGText(s.parts.name, s.engine, t.engine)));
    case FieldKind::OceanBitmap:
      return equalParts && sameEngine;
    case FieldKind::OceanChoice:
      return s.parts.name == t.parts.name && equivalentOceanChoices(s, t);
    case FieldKind::PGCharArray:
      return s.parts.dimensions == t.parts.dimensions;
    case FieldKind::OceanCollection:
      // Holds from OceanBase to openGauss only; the opposite direction reaches the last line and
      // fails on the engine. Two vectors without a declared dimension both have size -1 and match.
      if (s.engine == kOcean && t.engine == kGauss)
        return s.oceanCollection && t.oceanCollection && s.oceanCollection->name == "VECTOR" &&
               t.oceanCollection->name == "VECTOR" &&
               s.oceanCollection->size == t.oceanCollection->size;
      return equalParts && sameEngine;
    case FieldKind::PGSparseVector:
    case FieldKind::PGCatalogReference:
      return equalParts && sameEngine;
    case FieldKind::PGProtectedEmpty:
      return equalParts;
    default:
      return true;
  }
}

// The declared length has to follow the list. With too few names the remaining slots would be
// empty strings, which an empty type name would match.
constexpr std::array<std::string_view, 36> portableArrayNames{
    "BOX",       "CHAR",      "CIDR",      "DATE",      "INET",        "LSEG",
    "PATH",      "REAL",      "TEXT",      "TIME",      "UUID",        "BYTEA",
    "INT16",     "JSONB",     "POINT",     "BIGINT",    "BPCHAR",      "CIRCLE",
    "BOOLEAN",   "INTEGER",   "MACADDR",   "NUMERIC",   "POLYGON",     "VARCHAR",
    "TSRANGE",   "NUMRANGE",  "SMALLINT",  "TSVECTOR",  "INT4RANGE",   "INT8RANGE",
    "TIMESTAMP", "TSTZRANGE", "DATERANGE", "GTSVECTOR", "BIT VARYING", "DOUBLE PRECISION",
};

}  // namespace

bool exactPGTextJSON(const fieldType& field) {
  return named(field, kGauss, "JSON") || named(field, kKingbase, "PG_CATALOG.JSON");
}

bool kingbaseBlobToOpenGauss(const fieldType& s, const fieldType& t) {
  // By names only: the array element rules apply it to arrays of these types too.
  if (s.engine != kKingbase || !named(t, kGauss, "BYTEA")) return false;
  const std::string& n = s.parts.name;
  return n == "BLOB" || n == "TINYBLOB" || n == "MEDIUMBLOB" || n == "LONGBLOB";
}

// The order carries meaning. A type dependency on one side alone settles the pair in step 1, and
// KingbaseES native types are answered in step 3 before unsupported kinds are refused. Integer to
// numeric(10,2) passes in step 5, integer to double precision fails there, and bigint to smallint
// passes in step 6 because the kind is the same.
bool compatibleFields(const fieldType& s, const fieldType& t) {
  // 1. User-defined types decide by their definitions alone.
  if (s.pgType || t.pgType) return compatiblePGDependency(s, t);
  // 2.
  if (compatiblePGNativeText(s, t))
    return s.kind != FieldKind::Unsupported && t.kind != FieldKind::Unsupported;
  // 3.
  if (s.kingbaseNative || t.kingbaseNative) return compatibleKingbaseNative(s, t);
  // 4.
  if (s.kind == FieldKind::Unsupported || t.kind == FieldKind::Unsupported) return false;
  // 5. Integers and decimals are both exact numbers; every value is checked when keyed.
  if (s.kind != t.kind)
    return (s.kind == FieldKind::Integer && t.kind == FieldKind::Decimal) ||
           (s.kind == FieldKind::Decimal && t.kind == FieldKind::Integer);
  // 6.
  return compatibleSameKind(s, t);
}

bool compatiblePGArrayElements(const fieldType& s, const fieldType& t) {
  if (onOcean(s) || onOcean(t) || s.parts.dimensions != t.parts.dimensions) return false;
  const std::string& sn = s.parts.name;
  const std::string& tn = t.parts.name;
  if (openGaussHexArrayElement(s, t)) return true;
  if ((kingbaseBinaryField(s) && tn == "BYTEA") || (sn == "BYTEA" && kingbaseBinaryField(t)))
    return true;
  if (kingbaseBlobToOpenGauss(s, t)) return true;
  if (named(s, kKingbase, "SYS.JSON") && exactPGTextJSON(t)) return true;
  // An openGauss CLOB element goes into TEXT on either engine, while the KingbaseES rule after it
  // accepts only openGauss TEXT.
  if (named(s, kGauss, "CLOB") && tn == "TEXT") return true;
  if (named(s, kKingbase, "CLOB") && named(t, kGauss, "TEXT")) return true;
  if (named(s, kKingbase, "SYS.TIMESTAMP") && named(t, kGauss, "TIMESTAMP") &&
      t.parts.suffix == "WITH TIME ZONE")
    return true;
  // The empty suffix matters: a target declared WITH TIME ZONE is refused.
  return named(s, kGauss, "SMALLDATETIME") && tn == "TIMESTAMP" && t.parts.suffix.empty();
}

// Sees the element name alone, so the caller must already know that parameters, suffix and
// dimensions agree.
bool portablePGArray(std::string_view name, std::string_view sourceEngine,
                     std::string_view targetEngine) {
  if (pgIntervalName(name)) return true;
  if (pgNullElementCatalogArray(name, sourceEngine) && pgNullElementCatalogArray(name, targetEngine))
    return true;
  if (std::find(portableArrayNames.begin(), portableArrayNames.end(), name) !=
          portableArrayNames.end() ||
      name == R"(PG_CATALOG."BIT")")
    return true;
  // These two move from openGauss to KingbaseES only; the way back is refused.
  return (name == "LINE" || name == "TSQUERY") && sourceEngine == kGauss &&
         targetEngine == kKingbase;
}

bool compatiblePGIntegerArrays(const fieldType& s, const fieldType& t) {
  if (onOcean(s) || onOcean(t) || s.parts.dimensions != t.parts.dimensions) return false;
  // The dimensions are cleared on copies so that classification yields the element type, with its
  // size and sign, instead of an array.
  typeParts sp = s.parts;
  typeParts tp = t.parts;
  sp.dimensions = 0;
  tp.dimensions = 0;
  const fieldType se = classifyParts(sp, s.engine);
  const fieldType te = classifyParts(tp, t.engine);
  if (se.kind != FieldKind::Integer || te.kind != FieldKind::Integer) return false;
  if (se.isUnsigned == te.isUnsigned) return te.size >= se.size;
  // At equal width the upper half of an unsigned range does not fit a signed type, so the target
  // must be strictly wider. Signed into unsigned fails at any width, since negative values have no
  // place there.
  return se.isUnsigned && !te.isUnsigned && te.size > se.size;
}

}  // namespace vorn::transfer
