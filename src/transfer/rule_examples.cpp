/*
 * Tries sample declarations against a rule set and judges type pairs learned from real databases.
 * For the examples, ruleExamplesFrom feeds declarations from the catalog profiles, the coverage
 * inventory and the rule set's own mappings into a collector, which runs the type trial and keeps
 * one example per distinct outcome, grouped by family. For learned pairs, assessLearningBaseline
 * first asks the default conversion for its result and, where that differs from the learned
 * target, tests a one-mapping rule set made from the pair. The order of the sources matters, as
 * the first declaration with a given outcome is the one shown.
 */
#include "transfer/rule_examples.h"

#include <unordered_map>
#include <unordered_set>

#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/builtin_rule_sets.h"
#include "transfer/conversion.h"
#include "transfer/helpers.h"
#include "transfer/profiles.h"
#include "transfer/type_sql.h"
#include "transfer/type_trial.h"
#include "transfer/value.h"

namespace vorn::transfer {

namespace text = platform::text;
using domain::EngineOceanBase;
using platform::Fail;

namespace {

// The conversion works on a column, not on a bare type, so both the default conversion and the
// check of a learned rule use a column of this name.
constexpr std::string_view kSampleColumn = "样本字段";
// Upper bound for a probed length or precision. With a condition limit of exactly this value, N+1
// falls outside and is left out.
constexpr int64_t kProbeLimit = 999999999;

// The outcome that makes two examples the same.
std::string exampleOutcome(std::string_view family, std::string_view source, const RuleTrialResult& trial) {
  // The target is parsed so that its pieces can be compared one by one. VARCHAR(10) to VARCHAR(10)
  // and VARCHAR(20) to VARCHAR(20) lose their parameters below and can share an outcome, while
  // VARCHAR(10) to VARCHAR(40) keeps its 40 and stays apart.
  typeParts target = parseType(trial.TargetType);
  const typeParts from = parseType(source);
  // A length or precision carried over unchanged says nothing new about the rule.
  if (target.parameters == from.parameters && target.lengthUnit == from.lengthUnit) target.parameters.clear();
  // Each piece is closed by a NUL, so that neighbours can't run together: "AB" and "C" would
  // otherwise give the same key as "A" and "BC".
  std::string key;
  for (std::string_view piece :
       {family, std::string_view(target.name), std::string_view(target.parameters), std::string_view(target.suffix),
        std::string_view(target.lengthUnit)}) {
    key.append(piece);
    key.push_back('\0');
  }
  key.append(std::to_string(target.dimensions)).push_back('\0');
  key.push_back(trial.Available ? '1' : '0');
  key.push_back('\0');
  const std::string_view mappingID = trial.Mapping ? std::string_view(trial.Mapping->ID) : std::string_view();
  for (std::string_view piece : {std::string_view(trial.Match), mappingID, std::string_view(trial.Basis),
                                 std::string_view(trial.Reason)}) {
    key.append(piece);
    key.push_back('\0');
  }
  return key;
}

// Holds the examples of one rule set while they are gathered. Groups appear in the order their
// first example arrived, and examples within a group likewise.
class exampleCollector {
 public:
  explicit exampleCollector(const domain::RuleSet& rules) : rules_(rules) {}

  void add(std::string_view declaration) {
    const std::string source(text::TrimSpace(declaration));
    // Drops a repeated declaration before the trial is run for it. The second filter, on the
    // outcome, can only work after the trial.
    if (source.empty() || !declarations_.insert(source).second) return;
    const std::string family = ruleExampleFamily(source, rules_.SourceEngine);
    RuleTrialResult trial = TrialRuleType(source, rules_);
    // The family is part of the key, so a dropped outcome means that its group already exists with
    // an equal example in it.
    if (!outcomes_.insert(exampleOutcome(family, source, trial)).second) return;
    // The index is taken before the group is appended and so names the slot the new group will
    // get. An index stays valid when the vector grows, which a pointer to the group would not.
    auto [at, created] = groupIndex_.try_emplace(family, groups_.size());
    if (created) groups_.push_back(RuleExampleGroup{.SourceType = family});
    groups_[at->second].Examples.push_back(std::move(trial));
  }

  bool hasGroup(const std::string& family) const { return groupIndex_.contains(family); }
  // Empties the collector's groups while the index still refers to them, so it has to be the last
  // call.
  std::vector<RuleExampleGroup> take() { return std::move(groups_); }

 private:
  // A reference, not a copy: the rule set must outlive the collector.
  const domain::RuleSet& rules_;
  std::unordered_set<std::string> declarations_;
  std::unordered_set<std::string> outcomes_;
  std::unordered_map<std::string, size_t> groupIndex_;
  std::vector<RuleExampleGroup> groups_;
};

// The settings of both sides of one assessment.
struct learningSides {
  std::string sourceEngine;
  std::string sourceMode;
  PlanConfig source;  // the source declaration read on its own engine
  PlanConfig target;  // conversions into the target engine
};

// Plays the pair through as a rule and returns the first objection, or an empty string if there is
// none. The source declaration is checked before the conversion, so that a problem with the sample
// itself is not reported as a fault of the mapping.
std::string learningOverrideIssue(const LearningTypePair& pair, const learningSides& sides) {
  const std::string source(text::TrimSpace(pair.SourceType));
  const std::string target(text::TrimSpace(pair.TargetType));
  if (!safeTypeSQL(source, sides.sourceEngine).accepted) return "样本源类型需要手工核对。";
  const fieldType sourceField = classifyTarget(source, sides.source);
  if (std::string limit = decimalTargetLimitIssue(sourceField.parts, sides.sourceEngine); !limit.empty())
    return "样本源类型的精度超出范围（" + limit + "）。";

  // Works on a copy, in which the built-in rules give way to a set holding only the learned pair.
  // The result then shows what this one mapping does, without help from any built-in mapping.
  PlanConfig settings = sides.target;
  domain::RuleSet rules;
  rules.SourceEngine = sides.sourceEngine;
  rules.TargetEngine = sides.target.TargetEngine;
  rules.Mappings = {domain::RuleMapping{.SourceType = source, .TargetType = target, .Parameters = "fixed"}};
  settings.Rule = std::move(rules);
  domain::Column column{.Name = std::string(kSampleColumn), .Type = source, .Nullable = true};
  auto converted = convertColumn(column, "", sides.sourceEngine, sides.sourceMode, settings);
  if (!converted) return converted.error().message;
  // Compares the normalised parts instead of the text, so two spellings of the same target type do
  // not count as a difference.
  if (targetTypeParts(converted->Type, settings) != targetTypeParts(target, settings))
    return "学习映射生成的实际类型与样本目标不同，请核对目标声明。";
  if (!learningNumericRangeFits(sourceField, classifyTarget(converted->Type, settings)))
    return "样本目标类型无法保留源字段的完整数值范围。";
  return "";
}

bool numberFits(const std::string& number, const fieldType& field) {
  return numericValue(inputValue::number(number), field).ok;
}

}  // namespace

std::string ruleExampleFamily(std::string_view declaration, std::string_view engine) {
  const typeParts parts = parseType(declaration);
  std::string_view name = parts.name;
  // Without a parenthesis find returns npos and the whole name is kept.
  name = name.substr(0, name.find('('));
  constexpr std::string_view zerofill = " ZEROFILL";
  if (name.ends_with(zerofill)) name.remove_suffix(zerofill.size());
  std::string family = canonicalTypeName(name);
  // NUMERIC and DECIMAL share a group on OceanBase only; on the other engines NUMERIC keeps its
  // own name.
  if (engine == EngineOceanBase && family == "NUMERIC") family = "DECIMAL";
  for (int32_t d = 0; d < parts.dimensions; ++d) family += "[]";
  return family;
}

std::vector<std::string> ruleExampleProbes(const domain::RuleMapping& mapping, bool userSet) {
  const typeParts parts = parseType(mapping.SourceType);
  // Such a declaration is already specific enough to show the mapping at work, in built-in and
  // user sets alike. The cases after the next line are for user sets only.
  if (!parts.parameters.empty() || !parts.suffix.empty()) return {mapping.SourceType};
  if (!userSet) return {};
  const std::string condition = text::ToLower(text::TrimSpace(mapping.Condition));
  // Both signs give the same two probes, because the rule is best seen with one declaration that
  // meets the condition and one that does not.
  if (condition == "unsigned" || condition == "无符号" || condition == "signed" || condition == "有符号")
    return {mapping.SourceType, formatTypeParts(parts.name, "", "UNSIGNED", "", parts.dimensions)};
  const auto limit = conditionLimit(condition);
  if (!limit) return {};
  std::vector<std::string> probes;
  bool held = false, failed = false;
  // The limit is tried first, then its neighbours, which finds both sides of the boundary
  // whichever way the condition points. For "at most 10", 10 holds, 9 is skipped as a second hit
  // and 11 fails; for "less than 10", 10 fails, 9 holds and 11 is skipped.
  for (int64_t value : {*limit, *limit - 1, *limit + 1}) {
    // For a limit of 0 this removes -1, which is no length.
    if (value < 0 || value > kProbeLimit) continue;
    std::string probe = formatTypeParts(parts.name, std::to_string(value), "", "", parts.dimensions);
    const bool holds = conditionMatches(mapping, mappingParts(probe));
    // Refers to the flag of the side this probe falls on, so setting it below marks that side as
    // shown.
    bool& seen = holds ? held : failed;
    if (seen) continue;
    seen = true;
    probes.push_back(std::move(probe));
  }
  return probes;
}

platform::Result<std::vector<RuleExampleGroup>> ruleExamplesFrom(const domain::RuleSet& rules,
                                                                 const ruleCoverageLookup& lookup) {
  // A user's rule set borrows the inventory of the built-in set for the same two engines, whatever
  // its own ID is.
  auto inventory = lookup(builtInRuleID(rules.SourceEngine, rules.TargetEngine));
  if (!inventory) return Fail(inventory.error());
  // The lookup worked but knows no such direction. This becomes an error here, since the examples
  // can't be built without the inventory.
  if (!inventory->has_value())
    return Fail(text::Sprintf("no source inventory for %s → %s", rules.SourceEngine, rules.TargetEngine));

  exampleCollector examples(rules);
  for (const auto& profile : ruleCatalogProfiles()) {
    if (profile.engine != rules.SourceEngine) continue;
    for (std::string_view sample : profile.samples) {
      std::string declaration(sample);
      // Shows samples with the shape (18,4) in place of (26,8), for example DECIMAL(26,8) as
      // DECIMAL(18,4). The 6 is the length of the replaced text.
      if (size_t at = declaration.find("(26,8)"); at != std::string::npos) declaration.replace(at, 6, "(18,4)");
      examples.add(declaration);
    }
  }
  for (const auto& entry : (*inventory)->Entries) {
    if (entry.SourceStatus == "catalog-only" || entry.SourceStatus == "declaration-rejected") continue;
    examples.add(entry.SourceType);
  }
  for (const auto& mapping : rules.Mappings) {
    // The trial is given a declaration only, no table or column, so mappings bound to one are not
    // probed.
    if (!mapping.Table.empty() || !mapping.Column.empty()) continue;
    for (const auto& probe : ruleExampleProbes(mapping, !rules.BuiltIn)) examples.add(probe);
    // Asked after the probes were added: the plain source type is tried only if neither they nor
    // the earlier sources produced an example of its family. This gives a mapping of an otherwise
    // absent type its group.
    if (!examples.hasGroup(ruleExampleFamily(mapping.SourceType, rules.SourceEngine)))
      examples.add(mapping.SourceType);
  }
  return examples.take();
}

platform::Result<std::vector<RuleExampleGroup>> RuleExamples(const domain::RuleSet& rules) {
  return ruleExamplesFrom(rules, BuiltInRuleCoverage);
}

std::string learningCompatibilityMode(std::string_view mode) {
  std::string_view m = text::TrimSpace(mode);
  // The order matters for stacked suffixes: "X 模式 兼容" loses both and becomes "X", whereas "X 兼容
  // 模式" loses only the last and stays "X 兼容".
  for (std::string_view suffix : {" 兼容", " 语义", " 模式"})
    if (m.ends_with(suffix)) m.remove_suffix(suffix.size());
  return std::string(m);
}

// Modes and versions given by the caller win; empty ones are filled from the first built-in set of
// the same direction. Without such a set they stay empty and the conversion runs without a rule
// set.
std::vector<LearningTypeAssessment> assessLearningBaseline(const LearningBaselineInput& input,
                                                           learningConversion defaultConversion) {
  learningSides sides;
  sides.sourceEngine = input.SourceEngine;
  sides.sourceMode = learningCompatibilityMode(input.SourceMode);
  std::string targetMode = learningCompatibilityMode(input.TargetMode);
  std::string sourceVersion(text::TrimSpace(input.SourceVersion));
  std::string targetVersion(text::TrimSpace(input.TargetVersion));
  std::optional<domain::RuleSet> builtIn;
  for (auto& set : BuiltInRuleSets()) {
    if (set.SourceEngine != input.SourceEngine || set.TargetEngine != input.TargetEngine) continue;
    auto [fromMode, toMode] = ruleSetModes(set.Mode);
    if (sides.sourceMode.empty()) sides.sourceMode = fromMode;
    if (targetMode.empty()) targetMode = toMode;
    if (sourceVersion.empty()) sourceVersion = set.SourceVersion;
    if (targetVersion.empty()) targetVersion = set.TargetVersion;
    // Moved only after its mode and versions have been read, since the move may leave them empty.
    builtIn = std::move(set);
    break;
  }
  // The source engine is entered as the target here, because the functions that read a declaration
  // take engine and mode from the target side of the settings.
  sides.source.TargetEngine = input.SourceEngine;
  sides.source.TargetMode = sides.sourceMode;
  sides.target.SourceVersion = sourceVersion;
  sides.target.TargetEngine = input.TargetEngine;
  sides.target.TargetMode = targetMode;
  sides.target.TargetVersion = targetVersion;
  sides.target.Rule = std::move(builtIn);

  // Default results by trimmed source declaration, so pairs that share a source type convert it
  // once.
  std::unordered_map<std::string, std::string> defaults;
  std::vector<LearningTypeAssessment> out;
  out.reserve(input.Pairs.size());
  for (const auto& pair : input.Pairs) {
    LearningTypeAssessment a;
    a.Pair = pair;
    a.SourceKey = formatTypeParts(targetTypeParts(pair.SourceType, sides.source));
    a.TargetKey = formatTypeParts(targetTypeParts(pair.TargetType, sides.target));
    const std::string source(text::TrimSpace(pair.SourceType));
    // No declaration can be checked on an engine the system does not know.
    if (!supportedEngine(input.SourceEngine) || !supportedEngine(input.TargetEngine)) {
      // Reached when at least one engine is unknown. If the source engine is known it must be the
      // target's that is not; if both are unknown the source is named.
      a.Issue = supportedEngine(input.SourceEngine) ? "样本目标类型需要手工核对。" : "样本源类型需要手工核对。";
      out.push_back(std::move(a));
      continue;
    }
    auto [known, fresh] = defaults.try_emplace(source);
    if (fresh) {
      domain::Column column{.Name = std::string(kSampleColumn), .Type = source, .Nullable = true};
      // A refused conversion leaves the empty string in the cache, so it is not tried again, and
      // DefaultTarget stays empty for each pair with this source.
      if (auto converted = defaultConversion(column, "", input.SourceEngine, sides.sourceMode, sides.target))
        known->second = converted->Type;
    }
    a.DefaultTarget = known->second;
    const std::string target(text::TrimSpace(pair.TargetType));
    // An unacceptable target is reported first. Next, a target equal to the default counts as
    // covered and needs no further check, and only a pair that differs is tested as a rule of its
    // own.
    if (!safeTypeSQL(target, input.TargetEngine).accepted) {
      a.Issue = "样本目标类型需要手工核对。";
    } else if (!a.DefaultTarget.empty() &&
               targetTypeParts(a.DefaultTarget, sides.target) == targetTypeParts(target, sides.target)) {
      a.Covered = true;
    } else {
      a.Issue = learningOverrideIssue(pair, sides);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<LearningTypeAssessment> AssessLearningBaseline(
    std::string_view sourceEngine, std::string_view targetEngine, std::string_view sourceMode,
    std::string_view targetMode, std::string_view sourceVersion, std::string_view targetVersion,
    const std::vector<LearningTypePair>& pairs) {
  LearningBaselineInput input{.SourceEngine = std::string(sourceEngine),
                              .TargetEngine = std::string(targetEngine),
                              .SourceMode = std::string(sourceMode),
                              .TargetMode = std::string(targetMode),
                              .SourceVersion = std::string(sourceVersion),
                              .TargetVersion = std::string(targetVersion),
                              .Pairs = pairs};
  return assessLearningBaseline(input, convertColumn);
}

// Where the target is an integer, the largest and smallest source values are written out as text
// and tried on the target field. If both ends fit, so do the whole numbers between them.
bool learningNumericRangeFits(const fieldType& source, const fieldType& target) {
  if (target.kind != FieldKind::Integer && target.kind != FieldKind::Decimal) return true;
  fieldType into = target;
  // An OceanBase DECIMAL without precision is DECIMAL(10).
  if (into.kind == FieldKind::Decimal && into.engine == EngineOceanBase && into.size < 0) into.size = 10;
  if (source.kind != FieldKind::Integer && source.kind != FieldKind::Decimal) return true;

  std::string maximum, minimum;
  if (source.kind == FieldKind::Decimal) {
    if (into.kind == FieldKind::Decimal) return !(!source.isUnsigned && into.isUnsigned);
    // Only a whole-number decimal can go into an integer type, so a nonzero scale or an unknown
    // precision is refused. On OceanBase a missing precision counts as 10 digits: 9999999999 is
    // too large for a 32-bit integer but fits a 64-bit one.
    int32_t precision = source.size;
    if (source.engine == EngineOceanBase && precision < 0) precision = 10;
    if (precision < 1 || source.scale != 0) return false;
    // Precision 5 gives 99999, and -99999 if the field is signed; a 16-bit integer, which ends at
    // 32767, is therefore refused.
    maximum.assign(static_cast<size_t>(precision), '9');
    if (!source.isUnsigned) minimum = "-" + maximum;
  } else {
    // The limit is one above the maximum, and for signed fields its negative is the minimum: 128
    // gives -128 to 127. Big integers keep the arithmetic exact for 64-bit types as well.
    const boost::multiprecision::cpp_int limit = integerMagnitudeLimit(source);
    maximum = boost::multiprecision::cpp_int(limit - 1).str();
    if (!source.isUnsigned) minimum = boost::multiprecision::cpp_int(-limit).str();
  }
  // An empty minimum stands for an unsigned source, for which only the upper end is tried.
  return numberFits(maximum, into) && (minimum.empty() || numberFits(minimum, into));
}

}  // namespace vorn::transfer
