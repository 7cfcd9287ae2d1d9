#include "transfer/manual_columns.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "domain/pg_baselines.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/kingbase_types.h"
#include "transfer/opengauss_native.h"

namespace vorn::transfer {

fieldType pgDependencyField(const fieldType& field, const domain::PGTypeDependency& dependency,
                            const PlanConfig& settings) {
  auto attached = std::make_shared<const domain::PGTypeDependency>(dependency);
  fieldType out = field;
  out.pgType = attached;
  out.kind = FieldKind::Unsupported;
  if (dependency.Array) return out;
  if (dependency.Kind == "enum") {
    out.kind = FieldKind::PGEnum;
    return out;
  }
  if (dependency.Kind == "domain" && !dependency.PlainBase.empty()) {
    fieldType base = classifyTarget(dependency.PlainBase, settings);
    if (base.kind == FieldKind::Boolean || base.kind == FieldKind::Decimal ||
        base.kind == FieldKind::Integer) {
      base.pgType = std::move(attached);
      return base;
    }
  }
  return out;
}

fieldType pgDependencyColumnField(const domain::Column& column, const PlanConfig& settings) {
  fieldType f = classifyTarget(column.Type, settings);
  if (column.PGType && settings.TargetEngine != domain::EngineOceanBase)
    return pgDependencyField(f, *column.PGType, settings);
  return f;
}

reusedColumn existingPGDependencyColumn(const domain::Column& column, const domain::DbTable* target,
                                        const PlanConfig& sourceSettings, const PlanConfig& config) {
  if (!column.PGType || target == nullptr) return {column, false};
  const fieldType a = pgDependencyColumnField(column, sourceSettings);
  for (const domain::Column& candidate : target->Columns) {
    if (candidate.Name != column.Name) continue;
    if (!compatiblePGDependency(a, pgDependencyColumnField(candidate, config))) continue;
    domain::Column reused = column;
    reused.Type = candidate.Type;
    reused.PGType = candidate.PGType;
    return {std::move(reused), true};
  }
  return {column, false};
}

bool compatiblePGDependency(const fieldType& a, const fieldType& b) {
  if (!a.pgType || !b.pgType) return false;
  const domain::PGTypeDependency& da = *a.pgType;
  const domain::PGTypeDependency& db = *b.pgType;
  if (da.Kind == "enum" && db.Kind == "enum")
    return !da.Array && !db.Array && da.Labels == db.Labels;
  if (da.Kind == "domain" && db.Kind == "domain")
    return a.kind != FieldKind::Unsupported && a.kind == b.kind && a.parts == b.parts &&
           a.isUnsigned == b.isUnsigned;
  return false;
}

bool UsesPGProtectedStorage(const PlanTable& plan) {
  auto anyProtected = [](const std::vector<domain::Column>& columns) {
    return std::any_of(columns.begin(), columns.end(),
                       [](const domain::Column& c) { return domain::PGProtectedScalarType(c.Type); });
  };
  return anyProtected(plan.Desired.Columns) || (plan.Target && anyProtected(plan.Target->Columns));
}

std::string pgManualFieldReason(std::string_view type, std::string_view engine) {
  const bool kingbase = engine == domain::EngineKingbaseES;
  const bool opengauss = engine == domain::EngineOpenGauss;
  if (!kingbase && !opengauss) return "";
  if (kingbase) {
    std::string optimizer = kingbaseOptimizerFieldReason(type);
    if (!optimizer.empty()) return optimizer;
  }
  const typeParts parts = parseType(type);
  std::string_view name = parts.name;
  if (name.starts_with("PG_CATALOG.")) name.remove_prefix(11);
  else if (name.starts_with(R"("PG_CATALOG".)")) name.remove_prefix(13);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  if (name == "TID") return "引用来源表中的物理行位置，需要按业务主键重新定位目标行";
  if (name == "CID") return "保存来源事务中的命令编号，目标需要按本地命令顺序生成";
  if (name == "XID" || name == "XID32" || name == "TXID_SNAPSHOT")
    return "依赖来源库的事务和可见性，目标需要使用本地事务状态";
  if (name == "OID" || name == "OIDVECTOR" || name == "OIDVECTOR_EXTEND")
    return "引用来源库的对象编号，需要核对目标对象，直接复制编号可能指向其他对象";
  if (name == "BFILE") return "引用数据库服务器上的外部文件，需要在目标环境手工配置目录并核对文件内容";
  if (name == "REFCURSOR") return "引用来源会话的游标，需要在目标会话中重新打开";
  if (name == "SPARSEVEC" && opengauss && !openGaussSparseType(effectiveParts(type, engine)))
    return "缺少可核验的稀疏向量原生定义，请重新采集来源结构或数据";
  if (name == "TDIGESTDATA" && opengauss && parts.dimensions == 0)
    return "保存分位统计质心，文本读回会舍入，当前无法无损写入";
  return "";
}

platform::Status pgProtectedColumnIssue(const domain::Column& column, std::string_view engine,
                                        std::string_view mode, std::string_view version,
                                        std::string_view prefix) {
  namespace text = platform::text;
  if (!domain::PGProtectedScalarType(column.Type)) return {};
  if (column.PGProtectedStorage != "bare" || !domain::PGProtectedBaseline(engine, mode, version))
    return platform::Fail(platform::Sprintf(
        "%s字段 %s 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理", prefix, column.Name));
  const bool definedDefault =
      column.DefaultValue && !text::EqualFold(text::TrimSpace(*column.DefaultValue), "NULL");
  if (column.Generated || !column.Identity.empty() || column.PrimaryKey || definedDefault)
    return platform::Fail(platform::Sprintf(
        "%s字段 %s 的密态列带有生成、默认值或主键定义，需要手工处理", prefix, column.Name));
  return {};
}

platform::Status checkPGProtectedPlan(const PlanTable& plan, const PlanConfig& config) {
  // 1.
  for (const domain::Column& c : plan.Source.Columns) {
    if (auto st = pgProtectedColumnIssue(c, config.SourceEngine, config.SourceMode,
                                         config.SourceVersion, "来源");
        !st)
      return st;
  }
  // 2.
  for (const domain::Column& c : plan.Desired.Columns) {
    if (auto st = pgProtectedColumnIssue(c, config.TargetEngine, config.TargetMode,
                                         config.TargetVersion, "拟写入的目标");
        !st)
      return st;
  }
  // 3. Emptying the table would lose ciphertexts that no key here can write back.
  if (!plan.Target) return {};
  const bool emptied = config.Kind == "data" && plan.WriteMode == "truncate-insert";
  for (const domain::Column& c : plan.Target->Columns) {
    if (auto st = pgProtectedColumnIssue(c, config.TargetEngine, config.TargetMode,
                                         config.TargetVersion, "目标");
        !st)
      return st;
    if (emptied && domain::PGProtectedScalarType(c.Type))
      return platform::Fail(platform::Sprintf("字段 %s 是密态字段，不能清空目标表", c.Name));
  }
  return {};
}

platform::Error pgDependencyDDLFailure(const domain::Column& column) {
  return platform::Error(
      platform::Sprintf("字段 %s 引用类型 %s.%s，需先在目标库建立并核对该类型及其依赖",
                        column.Name, column.PGType->Namespace, column.PGType->Name));
}

platform::Status pgManualColumnIssue(const domain::Column& column, std::string_view engine,
                                     std::string_view prefix) {
  // A user-defined type is judged by its definition, whatever its name.
  if (column.PGType) return {};
  const std::string reason = pgManualFieldReason(column.Type, engine);
  if (reason.empty()) return {};
  return platform::Fail(
      platform::Sprintf("%s字段 %s（%s）%s", prefix, column.Name, column.Type, reason));
}

platform::Status manualDataSourceIssueExcept(const std::vector<domain::Column>& columns,
                                             std::string_view engine,
                                             const std::set<std::string>& except) {
  for (const domain::Column& column : columns) {
    if (except.contains(column.Name)) continue;
    if (auto st = pgManualColumnIssue(column, engine, "来源"); !st) return st;
  }
  return {};
}

platform::Status ManualDataSourceIssue(const std::vector<domain::Column>& columns, std::string_view engine) {
  return manualDataSourceIssueExcept(columns, engine, {});
}

}  // namespace vorn::transfer
