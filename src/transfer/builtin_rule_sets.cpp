/*
 * Builds the built-in rule sets, one for each ordered pair of different engine profiles. Sample
 * declarations are converted first and become mappings; then completeCommonTypeCatalog adds
 * recommendations drawn from the coverage evidence, and type families still undecided get a policy
 * listing possible targets with a note. The order matters because each step reads the mappings the
 * earlier ones left in the set. BuiltInRuleSets does this once for the process and hands out
 * copies.
 */
#include "transfer/builtin_rule_sets.h"

#include <algorithm>
#include <set>

#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/conversion.h"
#include "transfer/helpers.h"
#include "transfer/type_trial.h"
#include "transfer/types.h"

namespace vorn::transfer {

namespace text = platform::text;
using domain::EngineOceanBase;
using domain::EngineOpenGauss;

namespace {

// convertColumn works on a column, so each sample gets this name; the mapping takes just the
// converted type from it.
constexpr std::string_view kSampleColumn = "示例字段";
// The largest precision and number of decimal places a DECIMAL may have on OceanBase. Both go into
// the note of an inherited mapping, and the precision also into its condition.
constexpr int kOceanDecimalPrecision = 65;
constexpr int kOceanDecimalScale = 30;

constexpr std::string_view kDescription =
    "通用规则覆盖来源库的常用类型。结构预览按实际声明和目标库能力校验，无法保留原有含义的字段标记为"
    "待处理。";

bool among(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// Fills in everything but the mappings and policies. The ID must be set before samples are added,
// since mapping IDs start with it, and the arrow in Mode is what ruleSetModes later splits on.
domain::RuleSet emptySet(const ruleCatalogProfile& source, const ruleCatalogProfile& target) {
  domain::RuleSet set;
  set.ID = builtInRuleID(source.engine, target.engine);
  set.Name = "内置规则";
  set.SourceEngine = std::string(source.engine);
  set.TargetEngine = std::string(target.engine);
  set.BuiltIn = true;
  set.SourceVersion = std::string(source.version);
  set.TargetVersion = std::string(target.version);
  set.Mode = std::string(source.mode) + " → " + std::string(target.mode);
  set.Description = std::string(kDescription);
  return set;
}

// The sample mappings of one direction, in sample order; samples that do not convert or whose
// mapping is too broad are left out.
void addSampleMappings(domain::RuleSet& set, const ruleCatalogProfile& source,
                       const ruleCatalogProfile& target) {
  // PlanConfig describes the target side; the source engine and mode go to convertColumn as
  // arguments.
  PlanConfig settings;
  settings.TargetEngine = std::string(target.engine);
  settings.TargetMode = std::string(target.mode);
  for (size_t p = 0; p < source.samples.size(); ++p) {
    domain::Column column;
    column.Name = std::string(kSampleColumn);
    column.Type = std::string(source.samples[p]);
    auto converted = convertColumn(column, "", source.engine, source.mode, settings);
    // A sample without a conversion is no failure of the catalog. Its family may still get a
    // recommendation or a policy later.
    if (!converted) continue;
    // The ID uses the sample's position, not the number of mappings so far: if sample 1 is
    // dropped, the IDs end in -0 and -2. Inserting a sample in the middle therefore renumbers
    // those after it.
    domain::RuleMapping mapping = catalogMapping(set.ID + "-" + std::to_string(p), source.samples[p],
                                                 converted->Type, source, target.engine);
    if (coverageBroadFloat(mapping, source.engine)) continue;
    set.Mappings.push_back(std::move(mapping));
  }
}

}  // namespace

std::string builtInRuleID(std::string_view sourceEngine, std::string_view targetEngine) {
  return "built-in-" + std::string(sourceEngine) + "-" + std::string(targetEngine);
}

// Splits "MySQL → A" into "MySQL" and "A". Without an arrow both halves are empty, so a caller
// cannot tell that case from an arrow with nothing around it.
std::pair<std::string, std::string> ruleSetModes(std::string_view mode) {
  constexpr std::string_view arrow = "→";
  const size_t at = mode.find(arrow);
  if (at == std::string_view::npos) return {};
  // The arrow takes several bytes in UTF-8, so the second half starts after its full length and
  // not one byte on.
  return {std::string(text::TrimSpace(mode.substr(0, at))),
          std::string(text::TrimSpace(mode.substr(at + arrow.size())))};
}

// Flattens the evidence for one direction, keeping its order. A source type with several targets
// on the same engine yields several entries, and an absent catalog schema becomes an empty string.
std::vector<RuleCoverageEntry> coverageDirectionEntries(
    const std::vector<ruleCoverageSourceEvidence>& evidence, std::string_view sourceEngine,
    std::string_view targetEngine) {
  std::vector<RuleCoverageEntry> entries;
  for (const auto& source : evidence) {
    if (source.SourceEngine != sourceEngine) continue;
    for (const auto& target : source.Targets) {
      if (target.Engine != targetEngine) continue;
      RuleCoverageEntry entry;
      entry.SourceType = source.SourceType;
      entry.SourceStatus = source.SourceStatus;
      entry.CatalogSchema = source.CatalogSchema.value_or("");
      entry.Status = target.Status;
      entry.TargetType = target.TargetType;
      entry.Reason = target.Reason;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::vector<domain::RuleSet> buildRuleCatalogs(const std::vector<ruleCoverageSourceEvidence>& evidence) {
  std::vector<domain::RuleSet> sets;
  for (const auto& source : ruleCatalogProfiles()) {
    for (const auto& target : ruleCatalogProfiles()) {
      // Direction counts, so a pair of engines appears twice with the roles swapped; three
      // profiles would give six sets.
      if (target.engine == source.engine) continue;
      domain::RuleSet set = emptySet(source, target);
      addSampleMappings(set, source, target);
      // Has to follow the samples: it looks at the mappings already present to see which families
      // still need an answer.
      completeCommonTypeCatalog(set, coverageDirectionEntries(evidence, source.engine, target.engine));
      sets.push_back(std::move(set));
    }
  }
  return sets;
}

// The static is initialized once, even when threads call at the same time. Returning by value lets
// a caller change its sets without touching the shared ones.
std::vector<domain::RuleSet> BuiltInRuleSets() {
  // Built from the evidence alone: a decoding error leaves the sets with their samples only.
  static const std::vector<domain::RuleSet> sets = [] {
    ruleCoverageData data;
    (void)decodeRuleCoverageEvidence(ruleCoverageEvidenceDocument(), data);
    return buildRuleCatalogs(data.Entries);
  }();
  return sets;
}

// Produces one of two shapes. NUMERIC(12,4) converted to NUMERIC(12,4) becomes a mapping from
// NUMERIC to NUMERIC that inherits its parameters, so one sample speaks for other precisions too.
// Anything else, including numerics whose parameters differ or that carry a suffix, becomes a
// fixed mapping between the two full declarations.
domain::RuleMapping catalogMapping(std::string mappingID, std::string_view sample,
                                   std::string_view converted, const ruleCatalogProfile& source,
                                   std::string_view targetEngine) {
  const typeParts from = parseType(sample);
  const typeParts to = parseType(converted);
  domain::RuleMapping mapping;
  mapping.ID = std::move(mappingID);
  if (canonicalTypeName(from.name) == "NUMERIC" && canonicalTypeName(to.name) == "NUMERIC" &&
      from.suffix.empty() && to.suffix.empty() && !from.parameters.empty() &&
      from.parameters == to.parameters) {
    mapping.SourceType = from.name;
    mapping.TargetType = to.name;
    mapping.Parameters = "inherit";
    mapping.Note = "继承总精度和小数位。例如 (10,4) 允许 6 位整数和 4 位小数。";
    if (targetEngine == EngineOceanBase) {
      // An inherited precision may exceed what OceanBase accepts, so the mapping applies up to 65
      // digits.
      mapping.Condition = text::Sprintf("精度<=%d", kOceanDecimalPrecision);
      mapping.Note += text::Sprintf("目标允许的总精度为 1 到 %d，小数位为 0 到 %d，且不能超过总精度。",
                                    kOceanDecimalPrecision, kOceanDecimalScale);
    }
    return mapping;
  }
  mapping.SourceType = std::string(sample);
  mapping.TargetType = std::string(converted);
  mapping.Parameters = "fixed";
  mapping.Note = catalogMappingNote(sample, converted, source, targetEngine);
  return mapping;
}

// Picks the explanation by the kind of the source sample and then by details of the converted
// type. Within a kind the first match wins, so the specific sentences stand before the general
// one.
std::string catalogMappingNote(std::string_view sample, std::string_view converted,
                               const ruleCatalogProfile& source, std::string_view targetEngine) {
  // The source profile goes into the target fields on purpose: classifyTarget then reads the
  // sample with the source's engine and compatibility mode.
  PlanConfig sourceSettings;
  sourceSettings.TargetEngine = std::string(source.engine);
  sourceSettings.TargetMode = std::string(source.mode);
  const fieldType field = classifyTarget(sample, sourceSettings);
  const typeParts to = parseType(converted);
  const bool fromOcean = source.engine == EngineOceanBase;
  const bool toOcean = targetEngine == EngineOceanBase;
  switch (field.kind) {
    case FieldKind::Bit:
      return "保留位串内容及声明中的位数限制。";
    case FieldKind::Text:
      // Tested before the length units, so the warning that openGauss stores empty strings as NULL
      // takes precedence over a remark on length.
      if (fromOcean && targetEngine == EngineOpenGauss)
        return "目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。";
      if (to.lengthUnit == "BYTE")
        return text::Sprintf("目标长度上限为 %s 字节。结构预览核对来源长度单位。", to.parameters);
      if (to.lengthUnit == "CHAR")
        return text::Sprintf("目标长度上限为 %s 个字符。结构预览核对来源长度单位。", to.parameters);
      if (!to.parameters.empty()) return "保留声明长度。实际转换按两端兼容模式核对字符和字节单位。";
      return "使用目标文本类型保存字符内容，数据预览校验目标字段可写入性。";
    case FieldKind::UUID:
      return toOcean ? "用 36 字符的标准文本格式保存 UUID。" : "保留 UUID 类型及其值。";
    case FieldKind::Date:
      return to.name == "PG_CATALOG.DATE" ? "显式使用目标原生日期类型，保留仅包含年月日的定义。"
                                          : "保留年月日。";
    case FieldKind::JSON:
      return "按目标 JSON 类型保存结构化内容，数据预览校验目标类型可表示性。";
    case FieldKind::Float:
      return text::Sprintf("保留来源的 %d 位近似数值表示。", field.size);
    case FieldKind::Binary:
      return "按原始字节保存二进制值，字段容量由目标类型定义。";
    case FieldKind::Boolean:
      return toOcean ? "使用目标布尔类型的整数表示，真值为 1，假值为 0。" : "保留布尔类型的真值和假值。";
    case FieldKind::Integer:
      // Shows the precision alone: for NUMERIC(20,0) the text up to the comma is "20". Without a
      // comma the whole parameter text is used.
      if (field.isUnsigned && !to.parameters.empty() && canonicalTypeName(to.name) == "NUMERIC")
        return text::Sprintf("使用 %s 位精确整数容纳来源的完整无符号值域。",
                             to.parameters.substr(0, to.parameters.find(',')));
      return text::Sprintf("目标类型覆盖来源 %d 位整数的值域。", field.size);
    case FieldKind::Timestamp:
      return "保留本地日期时间和秒的小数位，按无时区声明处理。";
    case FieldKind::TimestampZone:
      return "保留同一绝对时间点和秒的小数位。";
    case FieldKind::Time:
    case FieldKind::TimeZone:
      // SYS.TIME holds durations although its kind is the same as for a clock time, so its name
      // has to be checked as well.
      if (fromOcean || parseType(sample).name == "SYS.TIME")
        return "按时长类型保留秒的小数位，覆盖负时长和超过 24 小时的值。";
      return "按时钟时间类型保留秒的小数位。";
    default:
      return "结构预览按字段声明和两端兼容模式核对目标类型。";
  }
}

// Finds float mappings whose bare source name would also speak for declarations with parameters,
// such as DOUBLE(10,2), which the default mapping refuses. FLOAT counts for every engine; other
// float names count for OceanBase alone. With parameters or a suffix the mapping is narrow enough
// and stays.
bool coverageBroadFloat(const domain::RuleMapping& mapping, std::string_view sourceEngine) {
  const typeParts parts = parseType(mapping.SourceType);
  if (!parts.parameters.empty() || !parts.suffix.empty()) return false;
  if (parts.name == "FLOAT") return true;
  return sourceEngine == EngineOceanBase && classify(parts.name, EngineOceanBase).kind == FieldKind::Float;
}

coverageFamilies commonTypesByFamily(const std::vector<RuleCoverageEntry>& entries) {
  coverageFamilies families;
  for (const auto& entry : entries) {
    // Types seen just in the catalog, or whose declaration was rejected, cannot be used for a
    // column and must not create a family.
    if (entry.SourceStatus == "catalog-only" || entry.SourceStatus == "declaration-rejected") continue;
    // An empty family name means the type is not among the common ones, so its entry is dropped.
    std::string family = commonRuleTypeName(entry.SourceType, entry.CatalogSchema);
    if (!family.empty()) families[std::move(family)].push_back(entry);
  }
  return families;
}

std::vector<std::string> commonTypeNames(const coverageFamilies& families) {
  // std::string orders by unsigned bytes, so the map's order is the byte order.
  std::vector<std::string> names;
  names.reserve(families.size());
  for (const auto& [name, _] : families) names.push_back(name);
  return names;
}

// Afterwards each family from the evidence is either covered by a mapping or has one policy. The
// covered set carries that state through the three passes.
void completeCommonTypeCatalog(domain::RuleSet& rules, const std::vector<RuleCoverageEntry>& entries) {
  const coverageFamilies families = commonTypesByFamily(entries);
  std::set<std::string> covered;
  // Only a mapping of the bare name decides every declaration of its family.
  for (const auto& mapping : rules.Mappings) {
    // A mapping from VARCHAR(20) leaves VARCHAR open, whereas an inherited NUMERIC mapping has a
    // bare source name and closes its family.
    const typeParts parts = parseType(mapping.SourceType);
    if (!parts.parameters.empty() || !parts.suffix.empty()) continue;
    if (std::string family = commonRuleTypeName(mapping.SourceType, ""); !family.empty())
      covered.insert(std::move(family));
  }
  // The recommendations are computed once, before this loop appends to the same rule set. When two
  // share a family, the first is kept.
  for (auto& recommendation : coverageRecommendations(entries, rules)) {
    std::string family = commonRuleTypeName(recommendation.SourceType, "");
    if (!families.contains(family) || covered.contains(family)) continue;
    rules.Mappings.push_back(std::move(recommendation));
    covered.insert(std::move(family));
  }
  for (const auto& [family, members] : families) {
    if (covered.contains(family)) continue;
    domain::BuiltInTypePolicy policy;
    policy.SourceType = family;
    // Runs after the mappings are complete, because each member is tried against the rules as they
    // now stand.
    policy.TargetTypes = commonTypeTargets(members, rules);
    // Needs the targets from the line before, as the note reads differently when there are none.
    policy.Note = commonTypePolicyNote(family, rules, !policy.TargetTypes.empty());
    rules.CommonTypePolicies.push_back(std::move(policy));
  }
}

std::vector<std::string> commonTypeTargets(const std::vector<RuleCoverageEntry>& entries,
                                           const domain::RuleSet& rules) {
  std::set<std::string> targets;
  for (const auto& entry : entries) {
    // What the rules really produce comes before the evidence. If the trial finds nothing, a
    // target with status "verified" is used, and other entries add no target.
    const RuleTrialResult trial = TrialRuleType(entry.SourceType, rules);
    std::string declaration;
    if (trial.Available) {
      declaration = trial.TargetType;
    } else if (entry.Status == "verified") {
      declaration = entry.TargetType;
    } else {
      continue;
    }
    const typeParts parts = parseType(declaration);
    if (parts.name.empty()) continue;
    // A qualified name stays as written, so PG_CATALOG.DATE is not merged with DATE; unqualified
    // names are reduced to their canonical form.
    const std::string name =
        parts.name.find('.') == std::string::npos ? canonicalTypeName(parts.name) : parts.name;
    // Keeps name, suffix and dimensions. VARCHAR(20) and VARCHAR(50) thus fall together as
    // VARCHAR, and the set removes the duplicate and sorts the rest.
    targets.insert(formatTypeParts(name, "", parts.suffix, "", parts.dimensions));
  }
  return {targets.begin(), targets.end()};
}

std::string commonTypePolicyNote(std::string_view family, const domain::RuleSet& rules,
                                 bool hasTargets) {
  const bool oceanToOpenGauss =
      rules.SourceEngine == EngineOceanBase && rules.TargetEngine == EngineOpenGauss;
  // Without targets the note explains why the family has no equivalent, ending in a general
  // sentence. With targets, the tests below describe what the conversion keeps.
  if (!hasTargets) {
    if (among(family, {"CHAR", "VARCHAR"}))
      return "在当前兼容模式下，目标尚无可保留源端长度和计量单位的等价声明。";
    // The reason about negative and long durations holds for OceanBase alone; TIME from another
    // engine gets the general sentence.
    if (family == "TIME" && rules.SourceEngine == EngineOceanBase)
      return "源 TIME 支持负时长以及超过 24 小时的值，目标 TIME 表示时钟时间。";
    if (family == "YEAR") return "目标库没有能保留零年及完整 YEAR 值域的等价声明。";
    if (family == "STRING") return "目标库缺少能保留键长度和空字符串语义的等价声明。";
    if (family == "TIMETZ") return "目标库没有同时保留时钟时间和时区偏移的等价声明。";
    if (family == "BIT VARYING") return "目标库只支持最长 64 位的定长位串。";
    if (family == "TIMESTAMPTZ") return "目标带时区时间点的范围无法覆盖源类型。";
    return "当前转换方向缺少已验证的等价声明，请根据实际字段确认替代类型。";
  }
  if (among(family, {"BIT", "BIT VARYING"}))
    return "按字段声明保留位数与定长或变长属性，超出目标限制的字段标记为待处理。";
  if (among(family, {"INT1", "INT3", "FIXED", "LONG VARBINARY"}))
    return "按来源库采集到的原生字段类型和参数转换。";
  if (among(family, {"REAL", "FLOAT", "DOUBLE PRECISION"}))
    return "按源声明和兼容模式选择等价浮点表示。需要指定舍入策略的声明交由用户确认。";
  if (among(family, {"TIME", "TIMETZ", "DATETIME", "SMALLDATETIME", "TIMESTAMP", "TIMESTAMPTZ"}))
    return "按源声明保留秒的小数位，并核对时长、时钟时间和绝对时间点的语义。";
  // The warning about empty strings turning into NULL is specific to this direction, so the same
  // families get the closing general sentence elsewhere.
  if (oceanToOpenGauss && among(family, {"TEXT", "TINYTEXT", "MEDIUMTEXT", "LONGTEXT"}))
    return "结构使用目标文本类型。目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。";
  if (among(family, {"CHAR", "NCHAR", "VARCHAR", "NVARCHAR", "NVARCHAR2"})) {
    if (oceanToOpenGauss) return "按字符长度转换。目标 A 模式会将空字符串写成 NULL，数据预览会拦截受影响的值。";
    return "按字段声明继承长度，结构预览核对字符或字节单位以及目标长度范围。";
  }
  return "目标类型按实际字段声明和两端兼容模式选定，预览时校验参数及值域。";
}

}  // namespace vorn::transfer
