#pragma once
// Column types: the split of a declaration text into its parts, the per-engine normalisation
// that makes the many spellings of one type compare equal, and the classification into a
// field kind that tells the value, conversion, planning and statement code how the column's
// values behave.
//
// Everything here is a pure function of its arguments and never fails: a declaration no rule
// recognises gets FieldKind::Unsupported (or FieldKind::None for the spatial names off
// OceanBase), and each caller decides what that means for it.
//
// Classification runs per column, never per value: classify once (dataColumns for row work),
// keep the fieldType, and let value code read its kind and flags inside the loops.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "transfer/collection_type.h"
#include "transfer/plan_records.h"

namespace vorn::transfer {

// A declaration split into its parts. Two are equal only when all five fields are equal.
struct typeParts {
  // Upper case, without parameters, suffix and array brackets; may hold a schema qualifier,
  // double quotes and inner blanks (PG_CATALOG."BIT", DOUBLE PRECISION).
  std::string name;
  std::string parameters;  // between the parentheses, white space removed, without length unit
  std::string suffix;      // after the closing parenthesis, or a recognised trailing phrase
  std::string lengthUnit;  // "CHAR", "BYTE" or empty
  int32_t dimensions = 0;  // trailing "[]" pairs; 0 for a scalar

  bool operator==(const typeParts&) const = default;
};

// How a column's values behave. The text of each kind (kindName) is the form the system
// shows and documents.
enum class FieldKind : uint8_t {
  None,                // "": GEOMETRY and its relatives on KingbaseES and openGauss
  Integer,             // "integer": size = bit width (8, 16, 24, 32, 64, or 128 for INT16)
  Decimal,             // "decimal": size = precision, scale = scale (-1 and 0 when undeclared)
  Float,               // "float": size 32 or 64
  Boolean,             // "boolean"
  Bit,                 // "bit": fixed for fixed-length BIT
  Binary,              // "binary": fixed for BINARY
  Text,                // "text": fixed for CHAR, BPCHAR, NCHAR
  Date,                // "date"
  Time,                // "time"
  TimeZone,            // "time-zone"
  Timestamp,           // "timestamp"
  TimestampZone,       // "timestamp-zone"
  Year,                // "year"
  UUID,                // "uuid"
  JSON,                // "json"
  Spatial,             // "spatial": OceanBase geometry values
  Array,               // "array": PostgreSQL-family arrays of any dimensions from 1
  NativeText,          // "native-text": engine types carried as their text form
  KingbaseNative,      // "kingbase-native": KingbaseES native types neither binary nor integer
  PGChar,              // "pg-char": the one-byte type "char"
  PGCharArray,         // "pg-char-array"
  PGProtectedEmpty,    // "pg-protected-empty": protected byte types (only empty values)
  PGCatalogReference,  // "pg-catalog-reference": reg* and aclitem columns and their arrays
  PGSparseVector,      // "pg-sparse-vector": openGauss sparse vectors
  OceanCollection,     // "ocean-collection": OceanBase collections, openGauss dense vectors
  OceanBitmap,         // "ocean-bitmap": OceanBase ROARINGBITMAP
  OceanChoice,         // "ocean-choice": OceanBase ENUM and SET with valid members
  PGEnum,              // "pg-enum": PostgreSQL-family user enums
  Unsupported,         // "unsupported": values cannot be synchronised
};

// The kind's text ("integer", "timestamp-zone", ..., "" for None).
std::string_view kindName(FieldKind kind);

// The classification of one column type; computed once per column and reused by value code.
struct fieldType {
  // The user-defined type of the column; set only by the type-dependency rules.
  std::shared_ptr<const domain::PGTypeDependency> pgType;
  typeParts parts;     // as classified (after the engine's normalisation)
  std::string engine;  // "OceanBase", "KingbaseES" or "openGauss"
  FieldKind kind = FieldKind::None;
  int32_t size = -1;  // first parameter, bit width, or byte size; -1 when none
  int32_t scale = 0;  // second parameter; 0 when none
  bool isUnsigned = false;
  bool fixed = false;  // fixed-length character, binary or bit type
  std::shared_ptr<const domain::OceanChoiceType> oceanChoices;  // ENUM/SET members
  std::shared_ptr<const oceanCollectionType> oceanCollection;   // parsed collection type
  bool oceanTextEscapes = false;  // OceanBase: collection text elements may carry escapes
  bool oceanExactFloat = false;   // collection floats were read exactly (or a dense vector)
  bool kingbaseNative = false;    // a KingbaseES native type
};

// The engine-independent split of a declaration.
typeParts parseType(std::string_view declaration);
// The canonical form of an upper-case type name (INT4 -> INTEGER, VARCHAR2 -> VARCHAR, ...);
// every other name unchanged.
std::string canonicalTypeName(std::string_view name);
// parseType plus the engine's normalisation: for source declarations and wherever two
// declarations of one engine are compared.
typeParts effectiveParts(std::string_view declaration, std::string_view engine);
// effectiveParts on the configuration's target engine plus the target-mode rules. Reads only
// TargetEngine and TargetMode.
typeParts targetTypeParts(std::string_view declaration, const PlanConfig& config);

// Classification of already normalised parts (also of array element parts).
fieldType classifyParts(const typeParts& parts, std::string_view engine);
// Source declarations: classifyParts of effectiveParts on the engine.
fieldType classify(std::string_view declaration, std::string_view engine);
// Target and desired declarations: classifyParts of targetTypeParts on the target engine.
fieldType classifyTarget(std::string_view declaration, const PlanConfig& config);
// Field types by column name; looked up with the names of rows, which are views.
using fieldMap = std::map<std::string, fieldType, std::less<>>;

// The field types of a table's columns for row work, keyed by column name (a later column of
// the same name replaces an earlier one). The one entry point of data planning, statements and
// read-back verification.
fieldMap dataColumns(const std::vector<domain::Column>& columns,
                                             std::string_view engine, std::string_view mode);

// Name predicates: exact tests on upper-case names.
int integerBits(std::string_view name);          // TINYINT 8 ... BIGINT 64; 0 for every other name
bool pgCatalogChar(std::string_view name);       // PG_CATALOG."CHAR", "CHAR"
bool pgQualifiedBitName(std::string_view name);  // PG_CATALOG."BIT", PG_CATALOG.BIT, "BIT"
// "BINARY" or "VARBINARY" for the KingbaseES spellings of those types; empty otherwise.
std::string_view kingbaseBinaryName(std::string_view name);
// Drops "PG_CATALOG." from PG_CATALOG.HLL, PG_CATALOG."TDIGESTDATA",
// PG_CATALOG.BYTEAWITHOUTORDERCOL and PG_CATALOG.BYTEAWITHOUTORDERWITHEQUALCOL.
std::string_view pgCatalogPortableName(std::string_view name);
// INTERVAL, alone or followed by one of its thirteen field phrases (INTERVAL DAY TO SECOND).
bool pgIntervalName(std::string_view name);
bool openGaussNativeText(std::string_view name);          // HLL, NAME, SMGR, HASH16, ...
bool openGaussAnyType(std::string_view name);             // ANYTYPE, ANYDATA, ANYDATASET
bool openGaussLiteralPlaceholder(std::string_view name);  // UNKNOWN, UNDEFINED
// PG_CATALOG.VECTOR with 1 to 6 dimensions whose scalar form is a dense vector.
bool openGaussDenseVectorArray(const typeParts& parts);

}  // namespace vorn::transfer
