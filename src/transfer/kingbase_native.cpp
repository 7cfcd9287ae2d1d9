/*
 * Resolves a type name against a constant table and decides whether the rest of its declaration
 * can be written with the entry found. The first lookup builds a hash index of pointers into the
 * table, and later lookups share it. kingbaseNativeType calls findKingbaseNative and then checks
 * suffix, length unit, dimensions and parameters, so a name can be found and still not be usable.
 * The pointers handed out refer to the table itself and stay valid for the life of the program.
 */
#include "transfer/kingbase_native.h"

#include <re2/re2.h>

#include <array>
#include <string>
#include <unordered_map>

namespace vorn::transfer {

namespace {

using S = kingbaseNativeSpec;

// The array size is part of the type: an extra entry does not compile until the 50 is raised,
// while a missing one would leave a default entry with an empty key. The initialisers must name
// the fields in the order the struct declares them. DATETIME and PG_CATALOG.DATETIME are separate
// keys with different SQL, and of the two just the first takes parameters.
constexpr std::array<kingbaseNativeEntry, 50> nativeTable{{
    {R"("CHAR")", S{.sql = R"(pg_catalog."char")"}},
    {"SYS.BIT", S{.sql = R"(sys."bit")", .parameter = true}},
    {"BPCHARBYTE", S{.sql = "pg_catalog.bpcharbyte", .parameter = true}},
    {"VARCHARBYTE", S{.sql = "pg_catalog.varcharbyte", .parameter = true}},
    {"HASH16", S{.sql = "pg_catalog.hash16"}},
    {"HASH32", S{.sql = "pg_catalog.hash32"}},
    {"INT16", S{.sql = "pg_catalog.int16"}},
    {"INT2VECTOR", S{.sql = "pg_catalog.int2vector"}},
    {"JSONPATH", S{.sql = "pg_catalog.jsonpath"}},
    {"PG_LSN", S{.sql = "pg_catalog.pg_lsn"}},
    {"REGNAMESPACE", S{.sql = "pg_catalog.regnamespace"}},
    {"SYS_LSN", S{.sql = "sys_catalog.sys_lsn"}},
    {"NAME", S{.sql = "pg_catalog.name"}},
    {"UINT4", S{.sql = "pg_catalog.uint4",
                .integerBits = 32,
                .isUnsigned = true,
                .oceanSQL = "INT UNSIGNED"}},
    {"UINT8", S{.sql = "pg_catalog.uint8",
                .integerBits = 64,
                .isUnsigned = true,
                .oceanSQL = "BIGINT UNSIGNED"}},
    {"PG_CATALOG.DATETIME", S{.sql = "pg_catalog.datetime"}},
    {"ORA_DATE", S{.sql = "pg_catalog.ora_date"}},
    {"DATETIME", S{.sql = "sys.datetime", .parameter = true}},
    {"BLOB", S{.sql = "pg_catalog.blob", .binary = true}},
    {"INT1", S{.sql = "sys.int1", .integerBits = 8, .oceanSQL = "TINYINT"}},
    {"INT3", S{.sql = "sys.int3", .integerBits = 24, .oceanSQL = "MEDIUMINT"}},
    {"MEDIUMINT", S{.sql = "sys.mediumint", .integerBits = 24, .oceanSQL = "MEDIUMINT"}},
    {"MIDDLEINT", S{.sql = "sys.middleint", .integerBits = 24, .oceanSQL = "MEDIUMINT"}},
    {"TINYINT_UNSIGNED", S{.sql = "sys.tinyint_unsigned",
                           .integerBits = 8,
                           .isUnsigned = true,
                           .oceanSQL = "TINYINT UNSIGNED"}},
    {"YEAR", S{.sql = "sys.year"}},
    {"TINYBLOB",
     S{.sql = "sys.tinyblob", .binary = true, .binarySize = 255, .oceanSQL = "TINYBLOB"}},
    {"MEDIUMBLOB",
     S{.sql = "sys.mediumblob", .binary = true, .binarySize = 16777215, .oceanSQL = "MEDIUMBLOB"}},
    {"LONGBLOB", S{.sql = "sys.longblob", .binary = true, .oceanSQL = "LONGBLOB"}},
    {"TINYTEXT", S{.sql = "sys.tinytext"}},
    {"MEDIUMTEXT", S{.sql = "sys.mediumtext"}},
    {"LONGTEXT", S{.sql = "sys.longtext"}},
    {"BINARY_INTEGER", S{.sql = R"(sys."BINARY_INTEGER")"}},
    {"DBMS_ID", S{.sql = R"(sys."DBMS_ID")"}},
    {"DBMS_ID_30", S{.sql = R"(sys."DBMS_ID_30")"}},
    {"DBMS_QUOTED_ID", S{.sql = R"(sys."DBMS_QUOTED_ID")"}},
    {"DBMS_QUOTED_ID_30", S{.sql = R"(sys."DBMS_QUOTED_ID_30")"}},
    {R"("NATURAL")", S{.sql = R"(sys."NATURAL")"}},
    {"NATURALN", S{.sql = R"(sys."NATURALN")"}},
    {"POSITIVE", S{.sql = R"(sys."POSITIVE")"}},
    {"POSITIVEN", S{.sql = "sys.positiven"}},
    {"SIGNTYPE", S{.sql = R"(sys."SIGNTYPE")"}},
    {"SIMPLE_DOUBLE", S{.sql = R"(sys."SIMPLE_DOUBLE")"}},
    {"SIMPLE_FLOAT", S{.sql = R"(sys."SIMPLE_FLOAT")"}},
    {"SIMPLE_INTEGER", S{.sql = R"(sys."SIMPLE_INTEGER")"}},
    {"STRING", S{.sql = R"(sys."STRING")"}},
    {"TIME_TZ_UNCONSTRAINED", S{.sql = R"(sys."TIME_TZ_UNCONSTRAINED")"}},
    {"TIME_UNCONSTRAINED", S{.sql = R"(sys."TIME_UNCONSTRAINED")"}},
    {"TIMESTAMP_LTZ_UNCONSTRAINED", S{.sql = R"(sys."TIMESTAMP_LTZ_UNCONSTRAINED")"}},
    {"TIMESTAMP_TZ_UNCONSTRAINED", S{.sql = R"(sys."TIMESTAMP_TZ_UNCONSTRAINED")"}},
    {"TIMESTAMP_UNCONSTRAINED", S{.sql = R"(sys."TIMESTAMP_UNCONSTRAINED")"}},
}};

// Keys and values both point into nativeTable, so the index copies no text and no specs.
const std::unordered_map<std::string_view, const kingbaseNativeSpec*>& nativeIndex() {
  // A function-local static is initialised once even when several threads arrive together. The map
  // is never deleted, so a lookup made while other statics are being destroyed still works.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const kingbaseNativeSpec*>();
    m->reserve(nativeTable.size());
    // emplace keeps the first entry of a repeated key, so a duplicate added later in the table
    // would be unreachable by name.
    for (const auto& e : nativeTable) m->emplace(e.key, &e.spec);
    return m;
  }();
  return *index;
}

}  // namespace

// No spaces, signs or empty numbers are accepted: "8,2" matches, while "8, 2", "-8" and "" do not.
// Callers therefore deal with an empty list before asking. The pattern is compiled once, on the
// first call.
bool numericParameterList(std::string_view parameters) {
  static const RE2 pattern(R"(^\d{1,9}(?:,\d{1,9})?$)");
  return RE2::FullMatch(re2::StringPiece(parameters.data(), parameters.size()), pattern);
}

std::span<const kingbaseNativeEntry> kingbaseNativeTable() { return nativeTable; }

// The name is neither trimmed nor upper-cased here, so callers pass it as parseType produced it.
const kingbaseNativeSpec* findKingbaseNative(std::string_view name) {
  const auto& index = nativeIndex();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// found is set before the declaration is checked, so an early return still tells the caller that
// the name is native. kingbaseCatalogTypeSQL relies on this to refuse HASH16(3) instead of leaving
// it to the general rules.
kingbaseNativeMatch kingbaseNativeType(std::string_view name, std::string_view parameters,
                                       std::string_view suffix, std::string_view lengthUnit,
                                       int32_t dimensions) {
  kingbaseNativeMatch m;
  m.spec = findKingbaseNative(name);
  if (m.spec == nullptr) return m;
  m.found = true;
  if (!suffix.empty() || !lengthUnit.empty() || dimensions > 6) return m;
  // An empty list suits entries with and without the parameter flag. A list given to an entry
  // without the flag reaches neither branch, and usable stays false.
  if (parameters.empty()) {
    m.usable = true;
  } else if (m.spec->parameter) {
    m.usable = numericParameterList(parameters);
  }
  return m;
}

}  // namespace vorn::transfer
