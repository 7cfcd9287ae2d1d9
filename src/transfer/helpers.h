#pragma once
// What every topic of the transfer engine shares: identifier and literal quoting for SQL text,
// the checks of names and engine names, the writing of parsed type parts back as text, and the
// key columns of a table. Pure functions; safe on any thread.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "domain/records.h"
#include "transfer/plan_records.h"
#include "transfer/types.h"

namespace vorn::transfer {

// A name as an SQL identifier: `name` with backquotes doubled on OceanBase, "name" with double
// quotes doubled elsewhere. Names from catalogs and snapshots reach SQL only through this.
std::string quoteIdentifier(std::string_view name, std::string_view engine);
// quoteIdentifier(TargetSchema) + "." + quoteIdentifier(table), on the config's target engine.
std::string qualify(std::string_view table, const PlanConfig& config);
// A text as an SQL literal: 'O''Brien' everywhere; a text holding a backslash becomes
// E'a\\b' on KingbaseES and openGauss and CONVERT(X'615c62' USING utf8mb4) on OceanBase.
std::string quoteLiteral(std::string_view text, std::string_view engine);
// The same, appended to `out`.
void appendQuotedLiteral(std::string& out, std::string_view text, std::string_view engine);

// openGauss in A compatibility (mode "A", "ORA" or "ORACLE" after trimming, any case).
bool openGaussACompatibility(const PlanConfig& config);
// Whether the target stores an empty string as NULL (the same test).
bool emptyTextBecomesNull(const PlanConfig& config);

// The keys of a map with string keys, ascending by byte value.
template <class Map>
std::vector<std::string> sortedKeys(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.emplace_back(entry.first);
  // std::string compares its bytes as unsigned char, which is byte order.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  return keys;
}

// A schema, table, column or index name the engine may use: not empty after trimming white
// space, and without NUL. Quoting makes every other character safe.
bool validIdentifier(std::string_view name);
// Exactly "OceanBase", "KingbaseES" or "openGauss" (case counts).
bool supportedEngine(std::string_view engine);

// The parameter piece of a declaration: "", "(" + parameters + ")" or
// "(" + parameters + " " + lengthUnit + ")".
std::string typeParametersSQL(const typeParts& parts);
// Parsed parts as declaration text again: name, parameter piece, " " + suffix, "[]" per
// dimension. No case change, no quoting; a length unit without parameters is dropped.
std::string formatTypeParts(std::string_view name, std::string_view parameters,
                            std::string_view suffix, std::string_view lengthUnit,
                            int32_t dimensions);
std::string formatTypeParts(const typeParts& parts);

// A decimal integer with an optional sign and at least one digit, within [min, max]; min < 0.
std::optional<int64_t> parseSignedDecimal(std::string_view s, int64_t min, int64_t max);
// v in decimal, zero-padded on the left to `width` digits.
void appendPadded(std::string& out, int64_t v, int width);

// The key columns of a table: those of the first primary index that lists any, else the
// columns marked PrimaryKey in column order; possibly none.
std::vector<std::string> primaryColumnNames(const domain::DbTable& table);

}  // namespace vorn::transfer
