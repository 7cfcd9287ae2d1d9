/*
 * Holds two constant tables and the one function that maps a source type declaration onto the
 * second of them. The tables are compile-time arrays of string literals, handed out as spans
 * without copying. commonRuleTypeName parses a declaration, turns away arrays and types of foreign
 * schemas, canonicalises the name, folds a time zone suffix into it, and lets the result through
 * only if the family table lists it. That last test goes through a hash set built from the table
 * on first use, so table and set cannot drift apart.
 */
#include "transfer/profiles.h"

#include <array>
#include <unordered_set>

#include "platform/text/unicode.h"
#include "transfer/types.h"

namespace vorn::transfer {

namespace {

// The array size is part of the type: a 23rd entry would not compile, while removing one without
// lowering the 22 would leave an empty string_view at the end. Append new samples at the end,
// because inserting one shifts the position of every later one.
constexpr std::array<std::string_view, 22> oceanSamples{
    "TINYINT",       "SMALLINT",   "MEDIUMINT",   "INTEGER",       "BIGINT",      "BIGINT UNSIGNED",
    "DECIMAL(26,8)", "FLOAT",      "DOUBLE",      "CHAR(16)",      "VARCHAR(96)", "TINYTEXT",
    "TEXT",          "MEDIUMTEXT", "LONGTEXT",    "VARBINARY(48)", "LONGBLOB",    "JSON",
    "DATE",          "TIME(4)",    "DATETIME(4)", "TIMESTAMP(4)"};

// Shared by the last two profiles, so an edit here changes the samples of both at once.
constexpr std::array<std::string_view, 19> pgSamples{"BOOLEAN",
                                                     "SMALLINT",
                                                     "INTEGER",
                                                     "BIGINT",
                                                     "NUMERIC(26,8)",
                                                     "REAL",
                                                     "DOUBLE PRECISION",
                                                     "CHAR(16)",
                                                     "VARCHAR(96)",
                                                     "TEXT",
                                                     "BYTEA",
                                                     "JSON",
                                                     "JSONB",
                                                     "UUID",
                                                     "DATE",
                                                     "TIME(4)",
                                                     "TIMESTAMP(4) WITHOUT TIME ZONE",
                                                     "TIMESTAMP(4) WITH TIME ZONE",
                                                     "BIT VARYING(17)"};

// Each samples span points at one of the arrays above, which have static storage, so a profile can
// be copied freely without its samples dangling.
constexpr std::array<ruleCatalogProfile, 3> profiles{{
    {"OceanBase", "CE 4.6.0.1", "MySQL", oceanSamples},
    {"KingbaseES", "V008R030C011", "mysql", pgSamples},
    {"openGauss", "7.0.0-RC1 Lite", "A", pgSamples},
}};

// Entries must be spelled exactly as canonicalTypeName returns them, for instance INTEGER rather
// than INT and DOUBLE PRECISION rather than DOUBLE; another spelling would never be matched by
// commonRuleTypeName.
constexpr std::array<std::string_view, 51> families{"TINYINT",
                                                    "SMALLINT",
                                                    "MEDIUMINT",
                                                    "INTEGER",
                                                    "BIGINT",
                                                    "INT1",
                                                    "INT3",
                                                    "NUMERIC",
                                                    "FIXED",
                                                    "REAL",
                                                    "FLOAT",
                                                    "DOUBLE PRECISION",
                                                    "BOOLEAN",
                                                    "BIT",
                                                    "BIT VARYING",
                                                    "CHAR",
                                                    "NCHAR",
                                                    "NATIONAL CHAR",
                                                    "NATIONAL CHARACTER",
                                                    "VARCHAR",
                                                    "NVARCHAR",
                                                    "NVARCHAR2",
                                                    "CHAR VARYING",
                                                    "NATIONAL CHARACTER VARYING",
                                                    "TEXT",
                                                    "TINYTEXT",
                                                    "MEDIUMTEXT",
                                                    "LONGTEXT",
                                                    "STRING",
                                                    "CLOB",
                                                    "NCLOB",
                                                    "BINARY",
                                                    "VARBINARY",
                                                    "LONG VARBINARY",
                                                    "BYTEA",
                                                    "RAW",
                                                    "BLOB",
                                                    "TINYBLOB",
                                                    "MEDIUMBLOB",
                                                    "LONGBLOB",
                                                    "DATE",
                                                    "YEAR",
                                                    "DATETIME",
                                                    "SMALLDATETIME",
                                                    "TIME",
                                                    "TIMETZ",
                                                    "TIMESTAMP",
                                                    "TIMESTAMPTZ",
                                                    "JSON",
                                                    "JSONB",
                                                    "UUID"};

// Built once, on the first call, and safe to reach from several threads since the language guards
// the initialisation of a local static. The set holds views, not copies, of the literals in the
// table.
const std::unordered_set<std::string_view>& familySet() {
  static const std::unordered_set<std::string_view> set(families.begin(), families.end());
  return set;
}

}  // namespace

std::span<const ruleCatalogProfile> ruleCatalogProfiles() { return profiles; }

std::span<const std::string_view> commonTypeFamilies() { return families; }

// An exact, case-sensitive match with no aliases resolved: INTEGER is found, but INT and integer
// are not. Callers holding a raw type name should go through commonRuleTypeName.
bool commonTypeFamily(std::string_view name) { return familySet().contains(name); }

// An empty result stands for every kind of refusal, so a caller cannot tell an array from an
// unknown name.
std::string commonRuleTypeName(std::string_view sourceType, std::string_view catalogSchema) {
  const typeParts parts = parseType(sourceType);
  if (parts.dimensions > 0) return {};
  // An empty schema counts as built in, and the comparison ignores case, so PG_CATALOG passes
  // while public is refused even for a name such as integer.
  if (!catalogSchema.empty() && !platform::text::EqualFold(catalogSchema, "pg_catalog")) return {};
  std::string name = canonicalTypeName(parts.name);
  // The suffix is folded in after canonicalisation, since the comparisons need the canonical TIME
  // or TIMESTAMP. TIMESTAMP(6) WITH TIME ZONE thus becomes TIMESTAMPTZ. WITHOUT TIME ZONE matches
  // neither branch and leaves the plain name.
  if (parts.suffix == "WITH TIME ZONE") {
    if (name == "TIME") name = "TIMETZ";
    if (name == "TIMESTAMP") name = "TIMESTAMPTZ";
  } else if (parts.suffix == "WITH LOCAL TIME ZONE") {
    return {};
  }
  // Canonicalising alone does not make a name common: int16 gets this far and still yields an
  // empty string, because its canonical name is not in the table.
  return commonTypeFamily(name) ? name : std::string();
}

}  // namespace vorn::transfer
