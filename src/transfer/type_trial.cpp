/*
 * Tries out one declaration by wrapping it in a one-column conversion and reporting the outcome.
 * The text is trimmed, its zero-fill form completed, and the set's mode split into a source and a
 * target half. The source side is checked first, for a known type and then for decimal limits, so
 * the conversion sees nothing the source engine would refuse. Failure messages are then reworded,
 * because they name a column that the user never entered.
 */
#include "transfer/type_trial.h"

#include "platform/text/unicode.h"
#include "transfer/conversion.h"
#include "transfer/helpers.h"
#include "transfer/profiles.h"
#include "transfer/type_sql.h"
#include "transfer/types.h"

namespace vorn::transfer {

namespace text = platform::text;

namespace {

// Conversion messages carry this name and trialFailureReason looks for it, so both must use the
// same constant.
constexpr std::string_view kTrialColumn = "试算字段";

// The profile's mode for an empty one.
std::string modeOr(std::string_view mode, std::string_view engine) {
  if (!mode.empty()) return std::string(mode);
  // The first profile of the engine wins; an engine without one gets an empty mode.
  for (const auto& profile : ruleCatalogProfiles())
    if (profile.engine == engine) return std::string(profile.mode);
  return "";
}

}  // namespace

std::string trialSourceDeclaration(std::string_view declaration, std::string_view engine) {
  if (engine != domain::EngineOceanBase) return std::string(declaration);
  typeParts parts = parseType(declaration);
  constexpr std::string_view zerofill = " ZEROFILL";
  // parseType knows no bare ZEROFILL phrase, so "int zerofill" arrives as the name INT ZEROFILL
  // with no suffix. Cutting 9 of its 12 characters leaves INT.
  if (parts.suffix.empty() && declaration.find('(') == std::string_view::npos &&
      parts.name.ends_with(zerofill)) {
    parts.name.resize(parts.name.size() - zerofill.size());
    parts.suffix = "ZEROFILL";
  }
  if (parts.suffix != "ZEROFILL") return std::string(declaration);
  return formatTypeParts(parts.name, parts.parameters, "UNSIGNED ZEROFILL", parts.lengthUnit,
                         parts.dimensions);
}

std::string trialFailureReason(std::string_view message, std::string_view declaration) {
  const std::string typed = "字段 " + std::string(kTrialColumn) + "（" + std::string(declaration) + "）";
  // Must be tried before the shorter prefixes, which would match too and leave the bracketed type
  // in the text.
  if (message.starts_with(typed)) return "该类型" + std::string(message.substr(typed.size()));
  const std::string field = "字段 " + std::string(kTrialColumn);
  for (std::string_view prefix : {std::string_view(field), kTrialColumn}) {
    if (message.starts_with(prefix))
      return "该字段" + std::string(text::TrimSpace(message.substr(prefix.size())));
  }
  return std::string(message);
}

RuleTrialResult TrialRuleType(std::string_view declaration, const domain::RuleSet& rules) {
  RuleTrialResult result;
  result.SourceType = std::string(text::TrimSpace(declaration));
  const std::string source = trialSourceDeclaration(result.SourceType, rules.SourceEngine);

  std::string_view sourceMode, targetMode;
  // Without an arrow both halves stay empty and the profiles' modes apply. The arrow takes several
  // bytes in UTF-8, hence the skip by its size.
  if (const size_t arrow = rules.Mode.find("→"); arrow != std::string::npos) {
    const std::string_view mode = rules.Mode;
    sourceMode = text::TrimSpace(mode.substr(0, arrow));
    targetMode = text::TrimSpace(mode.substr(arrow + std::string_view("→").size()));
  }
  const std::string fromMode = modeOr(sourceMode, rules.SourceEngine);
  const std::string toMode = modeOr(targetMode, rules.TargetEngine);

  if (!safeTypeSQL(source, rules.SourceEngine).accepted) {
    result.Reason = "请填写该来源库支持的类型声明。";
    return result;
  }
  // The source is classified as if it were a target, which applies its mode and gives the
  // canonical NUMERIC that the limit check needs.
  PlanConfig sourceSettings;
  sourceSettings.TargetEngine = rules.SourceEngine;
  sourceSettings.TargetMode = fromMode;
  const fieldType field = classifyTarget(source, sourceSettings);
  if (std::string limit = decimalTargetLimitIssue(field.parts, rules.SourceEngine); !limit.empty()) {
    result.Reason = "来源类型的精度超出范围（" + limit + "）。";
    return result;
  }

  PlanConfig settings;
  settings.SourceVersion = rules.SourceVersion;
  settings.TargetEngine = rules.TargetEngine;
  settings.TargetMode = toMode;
  settings.TargetVersion = rules.TargetVersion;
  settings.Rule = rules;
  domain::Column column;
  column.Name = std::string(kTrialColumn);
  column.Type = source;
  column.Nullable = true;
  // The conversion records the deciding match and mapping through the result pointer.
  auto converted =
      convertColumnWithTrial(column, "", rules.SourceEngine, fromMode, settings, &result);
  if (!converted) {
    result.Reason = trialFailureReason(converted.error().message, source);
    return result;
  }
  result.Available = true;
  result.TargetType = converted->Type;

  // A built-in set converts by the built-in conversion; name the catalog mapping that describes
  // the result, when one does.
  if (rules.BuiltIn && !result.TargetType.empty()) {
    // Parts are compared instead of text, so DECIMAL(10) and NUMERIC(10,0) count as the same
    // target.
    auto match = matchedRuleMapping(source, "", kTrialColumn, &rules);
    if (match && match->mapping != nullptr &&
        targetTypeParts(match->targetType, settings) == targetTypeParts(result.TargetType, settings)) {
      result.Mapping = *match->mapping;
      result.Match = std::string(matchLevelName(match->level));
    }
  }
  return result;
}

}  // namespace vorn::transfer
