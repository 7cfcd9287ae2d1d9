#pragma once
// The KingbaseES native types: compatibility types for other dialects (unsigned and one-byte
// integers, MySQL-style BLOB and TEXT sizes, PL/SQL subtypes, byte-counted character types),
// namespace references and the like. One read-only table, keyed by the upper-case type name as
// parseType leaves it, built once before first use.
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::transfer {

struct kingbaseNativeSpec {
  std::string_view sql;       // the type as target SQL (schema-qualified, quoted where needed)
  bool binary = false;        // values are byte strings: the field kind becomes "binary"
  int32_t binarySize = 0;     // largest byte length of a binary type; 0 = no limit
  bool parameter = false;     // the declaration may carry parameters ("n" or "n,m")
  int32_t integerBits = 0;    // width of an integer type (8, 24, 32 or 64); 0 = not an integer
  bool isUnsigned = false;    // the integer type is unsigned
  std::string_view oceanSQL;  // the OceanBase type standing for it; empty when none
};

struct kingbaseNativeEntry {
  std::string_view key;  // upper-case name; "CHAR" and "NATURAL" keep their double quotes
  kingbaseNativeSpec spec;
};

// All 50 entries, in the table's fixed order.
std::span<const kingbaseNativeEntry> kingbaseNativeTable();
// The entry of an upper-case name (exact, case-sensitive), or nullptr.
const kingbaseNativeSpec* findKingbaseNative(std::string_view name);

struct kingbaseNativeMatch {
  const kingbaseNativeSpec* spec = nullptr;  // the entry, when found
  bool found = false;
  // No suffix, no length unit, at most 6 dimensions, and no parameters or, for an entry that
  // takes them, parameters of the form n or n,m (1 to 9 digits each).
  bool usable = false;
};
// True for a parameter list of the form n or n,m (1 to 9 decimal digits each), as native
// entries and the type SQL accept them.
bool numericParameterList(std::string_view parameters);

kingbaseNativeMatch kingbaseNativeType(std::string_view name, std::string_view parameters,
                                       std::string_view suffix, std::string_view lengthUnit,
                                       int32_t dimensions);

}  // namespace vorn::transfer
