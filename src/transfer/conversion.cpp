#include "transfer/conversion.h"

#include "domain/catalog_reference.h"
#include "domain/pg_baselines.h"
#include "domain/records.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/builtin_mapping.h"
#include "transfer/helpers.h"
#include "transfer/kingbase_native.h"
#include "transfer/manual_columns.h"
#include "transfer/opengauss_native.h"
#include "transfer/type_sql.h"

namespace vorn::transfer {

namespace text = platform::text;
using domain::EngineKingbaseES;
using domain::EngineOceanBase;
using domain::EngineOpenGauss;
using platform::Sprintf;

namespace {

using conversion = std::expected<domain::Column, columnConversionFailure>;

std::unexpected<columnConversionFailure> refuse(std::string message) {
  return std::unexpected(columnConversionFailure{std::move(message), std::nullopt});
}
std::unexpected<columnConversionFailure> refuse(DecimalPrecisionIssue issue) {
  std::string message = issue.Error();
  return std::unexpected(columnConversionFailure{std::move(message), std::move(issue)});
}

bool catalogReference(std::string_view type) {
  return !domain::PGCatalogReferenceKind(parseType(type).name).empty();
}
bool sparseVector(std::string_view type) { return openGaussSparseType(parseType(type)).has_value(); }

// The three checks of text lengths: byte limits, unit mismatch and narrowing.
std::string textRefusal(const fieldType& s, const fieldType& t, std::string_view name,
                        std::string_view sourceType, std::string_view target) {
  const std::string& sourceUnit = s.parts.lengthUnit;
  const std::string& targetUnit = t.parts.lengthUnit;
  if (t.size >= 0 && sourceUnit != "BYTE" && targetUnit == "BYTE")
    return Sprintf("字段 %s 的目标类型 %s 按字节限制长度，不能保证保留来源字符；请使用 CHAR 长度语义",
                   name, target);
  if (sourceUnit == "BYTE" && targetUnit == "CHAR")
    return Sprintf("字段 %s 的来源类型 %s 按字节限制长度，目标类型 %s 按字符限制，无法保留相同的长度约束",
                   name, sourceType, target);
  if (t.size >= 0 && (s.size < 0 || s.size > t.size))
    return Sprintf("%s 的 %s 会缩小来源字段的范围", name, target);
  return "";
}

}  // namespace

bool sharedPGNativeText(std::string_view name) {
  return name == "NAME" || name == "HASH16" || name == "INT2VECTOR";
}

bool compatiblePGNativeText(const fieldType& source, const fieldType& target) {
  return source.engine != EngineOceanBase && target.engine != EngineOceanBase &&
         source.parts == target.parts && source.parts.parameters.empty() &&
         source.parts.suffix.empty() && sharedPGNativeText(source.parts.name);
}

conversion convertColumnWithTrial(const domain::Column& column, std::string_view table,
                                  std::string_view sourceEngine, std::string_view sourceMode,
                                  const PlanConfig& settings, RuleTrialResult* trial) {
  const std::string& name = column.Name;
  const std::string& source = column.Type;
  const std::string_view engine = settings.TargetEngine;
  const std::string sourceName = parseType(source).name;

  // 1-5: columns that never convert.
  if (column.PGType) return refuse(pgDependencyDDLFailure(column).message());
  if (std::string reason = pgManualFieldReason(source, sourceEngine); !reason.empty())
    return refuse(Sprintf("字段 %s（%s）%s", name, source, reason));
  if (sourceEngine == EngineOpenGauss && sparseVector(source))
    return refuse(Sprintf("字段 %s 的原生稀疏向量当前仅支持 openGauss 同库同步", name));
  if (!column.Identity.empty())
    return refuse(Sprintf("标识字段 %s 的跨库生成方式需要手工处理", name));
  if (catalogReference(source))
    return refuse(Sprintf("字段 %s 的数据库目录引用不能直接跨引擎转换", name));

  // 6: a protected column keeps its exact type between two baseline instances.
  if (domain::PGProtectedScalarType(source)) {
    if (auto issue = pgProtectedColumnIssue(column, sourceEngine, sourceMode,
                                            settings.SourceVersion, "来源");
        !issue)
      return refuse(issue.error().message());
    if (!domain::PGProtectedBaseline(engine, settings.TargetMode, settings.TargetVersion))
      return refuse(Sprintf("字段 %s 的密态类型不能直接跨数据库引擎转换", name));
    if (!settings.Rule || settings.Rule->BuiltIn) return column;
    auto match = matchedRuleMapping(source, table, name, &*settings.Rule);
    if (!match || (match->mapping != nullptr &&
                   !text::EqualFold(text::TrimSpace(match->targetType), source)))
      return refuse(Sprintf("字段 %s 的裸密态列必须保留完全相同的原生类型", name));
    return column;
  }

  // 7.
  if (sourceEngine == EngineKingbaseES && sourceName == "BIT")
    return refuse(Sprintf("字段 %s 的金仓 BIT 缺少原生目录类型，请重新采集来源结构", name));

  // 8, 9: the user's rule, and what its target may not be.
  auto mapped = mappedType(source, table, name, settings);
  if (!mapped) return refuse(mapped.error().message());
  const bool ruled = mapped->mapping != nullptr;
  if (ruled) {
    const std::string& ruleTarget = mapped->targetType;
    if (trial != nullptr) {
      trial->TargetType = ruleTarget;
      trial->Mapping = *mapped->mapping;
      trial->Match = std::string(matchLevelName(mapped->level));
    }
    if (std::string reason = pgManualFieldReason(ruleTarget, engine); !reason.empty())
      return refuse(Sprintf("字段 %s 的目标类型 %s %s", name, ruleTarget, reason));
    if (engine == EngineOpenGauss && sparseVector(ruleTarget))
      return refuse(Sprintf("字段 %s 的原生稀疏向量当前仅支持 openGauss 同库同步", name));
    if (catalogReference(ruleTarget))
      return refuse(Sprintf("字段 %s 的目标目录引用需要手工核对", name));
    if (domain::PGProtectedScalarType(ruleTarget))
      return refuse(Sprintf("字段 %s 的密态类型不能作为跨数据库引擎的转换目标", name));
  }

  // 10, 11: the source as its own engine sees it.
  PlanConfig sourceSettings;
  sourceSettings.TargetEngine = std::string(sourceEngine);
  sourceSettings.TargetMode = std::string(sourceMode);
  fieldType s = classifyTarget(source, sourceSettings);
  if (s.engine == EngineKingbaseES && s.parts.name == "SYS.TIME" && engine == EngineOpenGauss)
    return refuse(Sprintf(
        "字段 %s 的金仓 TIME 可以保存负时长及超过 24 小时的值，目标 TIME 是时钟时间", name));

  // 12: the target type.
  std::string target;
  bool available = false;
  if (ruled) {
    target = mapped->targetType;
    available = true;
  } else if (s.engine == EngineKingbaseES && s.parts.name == "SYS.TIMESTAMP") {
    typeParts p = s.parts;
    p.name = "TIMESTAMP";
    if (engine != EngineOceanBase) p.suffix = "WITH TIME ZONE";
    target = formatTypeParts(p);
    available = safeTypeSQL(target, engine).accepted;
  } else if (s.engine == EngineKingbaseES && s.parts.name == "DATE" && engine == EngineOpenGauss) {
    target = "pg_catalog.date";
    for (int32_t i = 0; i < s.parts.dimensions; ++i) target += "[]";
    available = safeTypeSQL(target, engine).accepted;
  } else {
    defaultTarget d = defaultMapping(source, sourceEngine, settings, trial);
    target = std::move(d.type);
    available = d.available;
  }

  // 13: character targets count characters unless the source counted bytes.
  const bool aCompatibility = openGaussACompatibility(settings);
  if (available && (engine == EngineKingbaseES || aCompatibility)) {
    typeParts p = parseType(target);
    if (!p.parameters.empty() && p.lengthUnit.empty() && (p.name == "VARCHAR" || p.name == "CHAR")) {
      if (s.parts.lengthUnit == "BYTE") p.lengthUnit = "BYTE";
      else if (aCompatibility && sourceEngine != EngineOpenGauss) p.lengthUnit = "CHAR";
      if (!p.lengthUnit.empty()) target = formatTypeParts(p);
    }
  }

  // 14: no target at all.
  if (!available) {
    const std::string reason = missingDefaultMapping(s, engine);
    if (s.kind == FieldKind::Decimal && s.size == -1 && engine == EngineOceanBase)
      return refuse(DecimalPrecisionIssue{std::string(table), name, source, "",
                                          std::string(engine), reason});
    return refuse(Sprintf("字段 %s（%s）%s", name, source, reason));
  }

  // 15, 16: the target as the target engine sees it.
  fieldType t = classifyTarget(target, settings);
  if (s.kind == FieldKind::Decimal && t.kind == FieldKind::Decimal && engine == EngineOceanBase &&
      parseType(target).parameters.empty()) {
    typeParts p = parseType(target);
    p.parameters = "10,0";
    target = formatTypeParts(p);
    t = classifyTarget(target, settings);
  }
  if (trial != nullptr) {
    trial->TargetType = target;
    if (trial->Match.empty()) trial->Match = "builtin";
    trial->SourceShape = decimalShapeOf(s);
    trial->TargetShape = decimalShapeOf(t);
  }

  // 17: KingbaseES native targets from another engine.
  if (engine == EngineKingbaseES && sourceEngine != engine &&
      findKingbaseNative(parseType(target).name) != nullptr &&
      !compatiblePGNativeText(s, t) && !(s.parts.name == "INT16" && s.parts == t.parts))
    return refuse(Sprintf("字段 %s 的金仓原生类型 %s 需要核对跨库约束", name, target));

  // 18, 19: the target must reach SQL and fit the engine's decimal limits.
  const typeSQLAnswer sql = safeTypeSQL(target, engine);
  if (!sql.accepted) return refuse(Sprintf("%s 的目标类型 %s 需要手工核对", name, target));
  if (std::string limit = decimalTargetLimitIssue(t.parts, engine); !limit.empty())
    return refuse(DecimalPrecisionIssue{std::string(table), name, source, target,
                                        std::string(engine), std::move(limit)});

  // 20, 21.
  if (engine != EngineOceanBase && parseType(target).name == "BIT") {
    target = sql.sql;
    t = classifyTarget(target, settings);
  }
  if (s.kind == FieldKind::Array && t.kind == FieldKind::Array) {
    typeParts se = s.parts, te = t.parts;
    se.dimensions = 0;
    te.dimensions = 0;
    s = classifyParts(se, sourceEngine);
    t = classifyParts(te, engine);
  }

  // 22-25: nothing the source can hold may be lost.
  if (s.parts.name == "SYS.TIMESTAMP" && (t.kind != FieldKind::TimestampZone || t.size < s.size))
    return refuse(Sprintf("字段 %s 的目标类型 %s 无法保留金仓 TIMESTAMP 的绝对时间和秒精度", name,
                          target));
  if (s.kind == FieldKind::Text && t.kind == FieldKind::Text) {
    if (std::string why = textRefusal(s, t, name, source, target); !why.empty())
      return refuse(std::move(why));
  }
  const std::string narrowing = Sprintf("%s 的 %s 会缩小来源字段的范围", name, target);
  if (s.kind == FieldKind::Decimal && t.kind == FieldKind::Decimal && t.size >= 0 &&
      (s.size == -1 || s.scale > t.scale || s.size - s.scale > t.size - t.scale))
    return refuse(narrowing);
  if (s.kind == FieldKind::Integer && t.kind == FieldKind::Integer &&
      (t.size < s.size || (t.size == s.size && t.isUnsigned != s.isUnsigned)))
    return refuse(narrowing);

  // 26.
  domain::Column converted = column;
  converted.Type = std::move(target);
  return converted;
}

conversion convertColumn(const domain::Column& column, std::string_view table,
                         std::string_view sourceEngine, std::string_view sourceMode,
                         const PlanConfig& settings) {
  return convertColumnWithTrial(column, table, sourceEngine, sourceMode, settings, nullptr);
}

}  // namespace vorn::transfer
