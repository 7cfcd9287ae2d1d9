/*
 * Picks the mapping of a rule set that decides a source type and builds the target declaration
 * from it. mappedType chooses the set, and matchedRuleMapping normalises the source once, drops
 * mappings that fail a filter and keeps the strongest of the rest, with ruleTarget spelling out
 * its target. Source types are compared in the form mappingParts gives them, so both sides must
 * pass through it. A result points into the rule set's Mappings and is valid only as long as that
 * vector is alive and unchanged.
 */
#include "transfer/rule_matching.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/helpers.h"

namespace vorn::transfer {

namespace text = platform::text;
using platform::Error;

namespace {

// Conditions that hold for every source type.
constexpr std::array<std::string_view, 10> alwaysConditions{
    "", "*", "-", "n/a", "—", "无", "全部", "普通", "不限", "任意",
};

// Target names that take the source's parameters when the rule's target declares none.
constexpr std::array<std::string_view, 10> inheritingNames{
    "BIT",      "CHAR",      "TIME",      "BINARY",    "NUMERIC",
    "VARCHAR",  "DATETIME",  "TIMESTAMP", "VARBINARY", "BIT VARYING",
};

// Compares exact bytes, so the caller must first bring the name to the table's form: lower case
// for conditions, canonical upper case for type names.
template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Length and precision comparisons; one compiled pattern for every call.
const RE2& comparisonPattern() {
  // Matches lower case only, so callers fold the condition first. At most nine digits are
  // accepted, which keeps the limit well inside int64_t; a ten-digit number makes the whole
  // condition unknown.
  static const RE2 pattern(R"(^(?:长度|精度|length|precision)\s*(<=|>=|=|<|>|≤|≥)\s*(\d{1,9})$)");
  return pattern;
}

// A prefix test, so that UNSIGNED ZEROFILL counts as unsigned too.
bool unsignedSuffix(const typeParts& parts) { return parts.suffix.starts_with("UNSIGNED"); }

// The first source parameter as a decimal integer; nullopt when empty or not a number.
std::optional<int64_t> firstParameter(const typeParts& parts) {
  std::string_view first = parts.parameters;
  // "10,2" becomes "10"; without a comma, find gives npos and the whole text stays.
  first = first.substr(0, first.find(','));
  // The digit test comes before from_chars, which would accept a leading minus sign.
  if (first.empty() || !std::all_of(first.begin(), first.end(),
                                    [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  // Catches a run of digits too long for int64_t, which then counts as no number.
  if (ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
  return value;
}

// Expects the condition trimmed and lower-cased. A source without a numeric first parameter fails
// every comparison: a bare VARCHAR does not even satisfy 长度>0.
bool comparisonHolds(std::string_view condition, const typeParts& source) {
  std::string op;
  int64_t limit = 0;
  if (!RE2::FullMatch(re2::StringPiece(condition.data(), condition.size()), comparisonPattern(),
                      &op, &limit))
    return false;
  const auto p = firstParameter(source);
  if (!p) return false;
  if (op == "<") return *p < limit;
  if (op == ">") return *p > limit;
  if (op == "<=" || op == "≤") return *p <= limit;
  if (op == ">=" || op == "≥") return *p >= limit;
  // Only "=" is left, as the pattern admits no other operator.
  return *p == limit;
}

// "( 38,0 )" -> "38,0": white space first, then every surrounding parenthesis.
std::string cutFixedParameters(std::string_view fixed) {
  std::string_view s = text::TrimSpace(fixed);
  const size_t begin = s.find_first_not_of("()");
  // Nothing but parentheses, or nothing at all, means no parameters.
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of("()");
  return std::string(s.substr(begin, end - begin + 1));
}

// A "fixed" mapping takes its own fixed parameters, or keeps those of the target type when it has
// none. Any other mapping passes on the source's parameters, but only to a bare target whose name
// is in the list: NUMBER(10) into NUMERIC gives NUMERIC(10,0), into TEXT just TEXT.
std::string ruleTarget(const domain::RuleMapping& mapping, const typeParts& source) {
  typeParts target = parseType(mapping.TargetType);
  if (mapping.Parameters == "fixed") {
    if (!mapping.FixedParameters.empty()) target.parameters = cutFixedParameters(mapping.FixedParameters);
  } else if (target.parameters.empty() && among(inheritingNames, canonicalTypeName(target.name))) {
    // Only the parameters are copied, not the length unit, so VARCHAR(20 BYTE) into VARCHAR
    // becomes VARCHAR(20).
    target.parameters = source.parameters;
  }
  return formatTypeParts(target.name, target.parameters, target.suffix, target.lengthUnit,
                         target.dimensions);
}

}  // namespace

// A negative size marks an unknown precision. Precision 12 with scale 4 gives 8 integer and 4
// fractional digits.
std::optional<decimalShape> decimalShapeOf(const fieldType& field) {
  if (field.kind != FieldKind::Decimal || field.size < 0) return std::nullopt;
  return decimalShape{field.size - field.scale, field.scale};
}

std::string_view matchLevelName(matchLevel level) {
  switch (level) {
    case matchLevel::General: return "general";
    case matchLevel::Special: return "special";
    case matchLevel::Field: return "field";
    case matchLevel::None: break;
  }
  return "";
}

typeParts mappingParts(std::string_view declaration) {
  typeParts parts = parseType(declaration);
  // Must come before the NUMERIC test below, so that DECIMAL(10) and NUMBER(10) also get their
  // ",0".
  parts.name = canonicalTypeName(parts.name);
  if (parts.suffix == "WITHOUT TIME ZONE") parts.suffix.clear();
  if (parts.name == "NUMERIC" && !parts.parameters.empty() &&
      parts.parameters.find(',') == std::string::npos)
    parts.parameters += ",0";
  return parts;
}

// Drops the operator, so "<10" and ">=10" both answer 10; the caller has to find out which side
// holds.
std::optional<int64_t> conditionLimit(std::string_view condition) {
  const std::string normal = text::ToLower(text::TrimSpace(condition));
  std::string op;
  int64_t limit = 0;
  if (!RE2::FullMatch(re2::StringPiece(normal.data(), normal.size()), comparisonPattern(), &op, &limit))
    return std::nullopt;
  return limit;
}

bool conditionMatches(const domain::RuleMapping& mapping, const typeParts& source) {
  const std::string condition = text::ToLower(text::TrimSpace(mapping.Condition));
  if (among(alwaysConditions, condition)) return true;
  if (condition == "unsigned" || condition == "无符号") return unsignedSuffix(source);
  // Holds for anything without the unsigned suffix, types that are no numbers included.
  if (condition == "signed" || condition == "有符号") return !unsignedSuffix(source);
  return comparisonHolds(condition, source);
}

platform::Result<ruleMatch> matchedRuleMapping(std::string_view sourceType, std::string_view table,
                                               std::string_view column,
                                               const domain::RuleSet* rules) {
  // Starts at level None, below every real match, so the first mapping that passes the filters
  // replaces it.
  ruleMatch best;
  if (rules == nullptr) return best;
  const typeParts source = mappingParts(sourceType);
  bool conflict = false;
  // By reference, because the result keeps the address of the mapping.
  for (const domain::RuleMapping& mapping : rules->Mappings) {
    // An empty table or column admits any; otherwise the names must be equal, case included.
    if ((!mapping.Table.empty() && mapping.Table != table) ||
        (!mapping.Column.empty() && mapping.Column != column) ||
        !conditionMatches(mapping, source))
      continue;
    const typeParts from = mappingParts(mapping.SourceType);
    if (from.name != source.name || from.dimensions != source.dimensions) continue;
    matchLevel level = matchLevel::General;
    if (!from.parameters.empty() || !from.suffix.empty()) {
      // A mapping with parameters or a suffix must agree in full: VARCHAR(20) does not match
      // VARCHAR(30).
      if (from.parameters != source.parameters || from.suffix != source.suffix ||
          from.lengthUnit != source.lengthUnit)
        continue;
      level = matchLevel::Special;
    } else if (!source.suffix.empty()) {
      // The untrimmed condition, unlike conditionMatches: " unsigned " does not open a plain
      // mapping to a source with a suffix.
      if (mapping.Condition != "无符号" && !text::EqualFold(mapping.Condition, "unsigned")) continue;
    }
    // Comes after the type tests, so naming a column raises the level but does not excuse a
    // differing type.
    if (!mapping.Table.empty() || !mapping.Column.empty()) level = matchLevel::Field;
    if (level < best.level) continue;
    std::string target = ruleTarget(mapping, source);
    if (level > best.level) {
      best = ruleMatch{std::move(target), &mapping, level};
      // A conflict among weaker mappings no longer matters once a stronger one decides.
      conflict = false;
    } else if (effectiveParts(best.targetType, rules->TargetEngine) !=
               effectiveParts(target, rules->TargetEngine)) {
      // Targets are compared as the target engine understands them, so INT8 and BIGINT agree. The
      // first mapping stays the best one.
      conflict = true;
    }
  }
  // Reported only after the loop, since a later, stronger mapping could still settle it.
  if (conflict)
    return std::unexpected(Error(platform::Sprintf("%s 的 %s 命中多个冲突规则", column, sourceType)));
  return best;
}

platform::Result<ruleMatch> mappedType(std::string_view sourceType, std::string_view table,
                                       std::string_view column, const PlanConfig& settings) {
  // Points into settings, so the mapping in the result must not be used after settings is gone.
  const domain::RuleSet* rules =
      settings.Rule && !settings.Rule->BuiltIn ? &*settings.Rule : nullptr;
  return matchedRuleMapping(sourceType, table, column, rules);
}

}  // namespace vorn::transfer
