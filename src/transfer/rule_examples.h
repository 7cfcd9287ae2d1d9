#pragma once
// Two tools that help the user write and check type-mapping rule sets: the examples, which run
// the type trial over a representative set of declarations and group the distinct outcomes by
// type family, and the learning assessment, which tells for type pairs learned from two real
// databases whether the built-in conversion already yields them and whether a rule for them
// would be sound.
//
// Pure functions of their arguments and of the built-in catalogs (built once, only read).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "transfer/plan.h"
#include "transfer/rule_coverage.h"
#include "transfer/rule_matching.h"
#include "transfer/types.h"

namespace vorn::transfer {

// The distinct trials of one type family, in the order they were made.
struct RuleExampleGroup {
  std::string SourceType{};  // the family
  std::vector<RuleTrialResult> Examples{};
};

// One learned correspondence of a source column's and the target column's declarations.
struct LearningTypePair {
  std::string SourceType{};
  std::string TargetType{};
};

// The request of the learning assessment; modes and versions may be empty.
struct LearningBaselineInput {
  std::string SourceEngine{};
  std::string TargetEngine{};
  std::string SourceMode{};
  std::string TargetMode{};
  std::string SourceVersion{};
  std::string TargetVersion{};
  std::vector<LearningTypePair> Pairs{};
};

// The assessment of one pair.
struct LearningTypeAssessment {
  LearningTypePair Pair{};    // its keys stand at this record's level
  bool Covered = false;       // the built-in conversion already yields the learned target
  std::string DefaultTarget{};  // the built-in result; empty when it refuses
  std::string SourceKey{};      // the source declaration normalised on the source engine
  std::string TargetKey{};      // the target declaration normalised on the target engine
  std::string Issue{};          // why a rule for the pair would not be sound; empty when it would be
};

// The examples of a rule set, over the coverage inventory of its direction's built-in set.
platform::Result<std::vector<RuleExampleGroup>> RuleExamples(const domain::RuleSet& rules);

// The inventory of a built-in set by ID (BuiltInRuleCoverage's answer).
using ruleCoverageLookup =
    std::function<platform::Result<std::optional<RuleCoverage>>(std::string_view ruleSetID)>;
// RuleExamples over the given lookup.
platform::Result<std::vector<RuleExampleGroup>> ruleExamplesFrom(const domain::RuleSet& rules,
                                                                 const ruleCoverageLookup& lookup);

// The family an example falls into: the canonical name without ZEROFILL (DECIMAL for NUMERIC on
// OceanBase), with "[]" per array dimension.
std::string ruleExampleFamily(std::string_view declaration, std::string_view engine);

// The declarations that show a mapping of a user set at work: the declaration itself when it has
// parameters or a suffix; for a sign condition the declaration with and without UNSIGNED; for a
// length or precision condition N the first of N, N-1, N+1 that holds and the first that does not.
std::vector<std::string> ruleExampleProbes(const domain::RuleMapping& mapping, bool userSet);

// The assessment of each pair, in pair order. Never fails: every problem is a pair's Issue.
std::vector<LearningTypeAssessment> AssessLearningBaseline(
    std::string_view sourceEngine, std::string_view targetEngine, std::string_view sourceMode,
    std::string_view targetMode, std::string_view sourceVersion, std::string_view targetVersion,
    const std::vector<LearningTypePair>& pairs);

// The conversion the assessment asks for a pair's default target.
using learningConversion = std::expected<domain::Column, columnConversionFailure> (*)(
    const domain::Column& column, std::string_view table, std::string_view sourceEngine,
    std::string_view sourceMode, const PlanConfig& settings);
// AssessLearningBaseline with the default conversion given.
std::vector<LearningTypeAssessment> assessLearningBaseline(const LearningBaselineInput& input,
                                                           learningConversion defaultConversion);

// "MySQL 兼容" -> "MySQL": trimmed, then " 兼容", " 语义" and " 模式" removed from the end, each
// at most once and in this order.
std::string learningCompatibilityMode(std::string_view mode);

// Whether every value of the source field is a value of the target field, for integer and
// decimal targets; any other pair fits.
bool learningNumericRangeFits(const fieldType& source, const fieldType& target);

}  // namespace vorn::transfer

template <>
struct vorn::platform::json::Record<vorn::transfer::RuleExampleGroup> {
  using T = vorn::transfer::RuleExampleGroup;
  static constexpr std::string_view name = "RuleExampleGroup";
  static constexpr auto fields =
      std::make_tuple(Field("sourceType", &T::SourceType), Field("examples", &T::Examples));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::LearningTypePair> {
  using T = vorn::transfer::LearningTypePair;
  static constexpr std::string_view name = "LearningTypePair";
  static constexpr auto fields =
      std::make_tuple(Field("sourceType", &T::SourceType), Field("targetType", &T::TargetType));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::LearningBaselineInput> {
  using T = vorn::transfer::LearningBaselineInput;
  static constexpr std::string_view name = "LearningBaselineInput";
  static constexpr auto fields = std::make_tuple(
      Field("sourceEngine", &T::SourceEngine), Field("targetEngine", &T::TargetEngine),
      Field("sourceMode", &T::SourceMode), Field("targetMode", &T::TargetMode),
      Field("sourceVersion", &T::SourceVersion), Field("targetVersion", &T::TargetVersion),
      Field("pairs", &T::Pairs));
};

template <>
struct vorn::platform::json::Record<vorn::transfer::LearningTypeAssessment> {
  using T = vorn::transfer::LearningTypeAssessment;
  static constexpr std::string_view name = "LearningTypeAssessment";
  static constexpr auto fields = std::make_tuple(
      Embedded(&T::Pair), Field("covered", &T::Covered),
      Field("defaultTarget", &T::DefaultTarget, OmitEmpty), Field("sourceKey", &T::SourceKey),
      Field("targetKey", &T::TargetKey), Field("issue", &T::Issue, OmitEmpty));
};
