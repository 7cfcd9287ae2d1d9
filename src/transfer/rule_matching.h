#pragma once
// The user's type-mapping rules: which mapping of a rule set decides a source column type, and
// the record a type trial (or a conversion with a trial) writes what decided into.
//
// Pure functions over values; the condition pattern is compiled once and only read, so every
// function here is safe from any number of threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/records.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "transfer/plan_records.h"
#include "transfer/types.h"

namespace vorn::transfer {

// The digits of a decimal type with a known precision.
struct decimalShape {
  int32_t IntegerDigits = 0;     // precision minus scale
  int32_t FractionalDigits = 0;  // the scale

  bool operator==(const decimalShape&) const = default;
};

// The outcome of one type trial; a conversion given one writes what decided into it.
struct RuleTrialResult {
  std::string SourceType{};  // the requested source declaration, trimmed
  std::string TargetType{};
  std::string Match{};  // "field", "special", "general" or "builtin"
  std::optional<domain::RuleMapping> Mapping{};
  std::string Basis{};  // why a built-in result was chosen, where there is a reason
  bool Available = false;
  std::string Reason{};
  std::optional<decimalShape> SourceShape{};
  std::optional<decimalShape> TargetShape{};
};

// The shape of a "decimal" field with a known precision; nullopt otherwise.
std::optional<decimalShape> decimalShapeOf(const fieldType& field);

// How strongly a mapping matched: none, a plain mapping, a mapping with parameters or suffix,
// a mapping that names a table or column.
enum class matchLevel : uint8_t { None = 0, General = 1, Special = 2, Field = 3 };
// "general", "special", "field"; "" for None.
std::string_view matchLevelName(matchLevel level);

// parseType with the canonical name, "WITHOUT TIME ZONE" dropped and NUMERIC(p) read as
// NUMERIC(p,0), so that the spellings of one type match one mapping.
typeParts mappingParts(std::string_view declaration);

// Whether the mapping's condition holds for a source type in mapping form. An unknown condition
// never holds.
bool conditionMatches(const domain::RuleMapping& mapping, const typeParts& source);

// The number N of a length or precision condition ("长度<=N", "precision > N", ...), read as
// conditionMatches reads it; nullopt for any other condition.
std::optional<int64_t> conditionLimit(std::string_view condition);

// The rule set's answer for one column.
struct ruleMatch {
  std::string targetType;
  const domain::RuleMapping* mapping = nullptr;  // the entry in the set's Mappings
  matchLevel level = matchLevel::None;
};

// The mapping of the highest level that matches the source type for the table and column; on a
// tie the first. Tied mappings with different targets are a conflict, reported as an error. No
// set answers no match.
platform::Result<ruleMatch> matchedRuleMapping(std::string_view sourceType, std::string_view table,
                                               std::string_view column,
                                               const domain::RuleSet* rules);

// matchedRuleMapping with the settings' rule set, which counts only when present and not built-in.
platform::Result<ruleMatch> mappedType(std::string_view sourceType, std::string_view table,
                                       std::string_view column, const PlanConfig& settings);

}  // namespace vorn::transfer

template <>
struct vorn::platform::json::Record<vorn::transfer::decimalShape> {
  using T = vorn::transfer::decimalShape;
  static constexpr std::string_view name = "decimalShape";
  static constexpr auto fields = std::make_tuple(Field("integerDigits", &T::IntegerDigits),
                                                 Field("fractionalDigits", &T::FractionalDigits));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::RuleTrialResult> {
  using T = vorn::transfer::RuleTrialResult;
  static constexpr std::string_view name = "RuleTrialResult";
  static constexpr auto fields = std::make_tuple(
      Field("sourceType", &T::SourceType), Field("targetType", &T::TargetType, OmitEmpty),
      Field("match", &T::Match, OmitEmpty), Field("mapping", &T::Mapping, OmitEmpty),
      Field("basis", &T::Basis, OmitEmpty), Field("available", &T::Available),
      Field("reason", &T::Reason, OmitEmpty), Field("sourceShape", &T::SourceShape, OmitEmpty),
      Field("targetShape", &T::TargetShape, OmitEmpty));
};
