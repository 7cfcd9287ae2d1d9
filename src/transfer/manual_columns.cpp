#include "transfer/manual_columns.h"

#include <algorithm>
#include <set>
#include <string>

#include "domain/pg_baselines.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/data_plan.h"
#include "transfer/kingbase_types.h"
#include "transfer/opengauss_native.h"

namespace vorn::transfer {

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

platform::Error pgDependencyDDLFailure(const domain::Column& column) {
  return platform::Error(
      platform::Sprintf("字段 %s 引用类型 %s.%s，需先在目标库建立并核对该类型及其依赖",
                        column.Name, column.PGType->Namespace, column.PGType->Name));
}

platform::Status ManualDataSourceIssue(const std::vector<domain::Column>& columns, std::string_view engine) {
  const auto check = engineDataPlanSuppliers().manualDataSourceIssueExcept;
  if (check == nullptr) return {};
  return check(columns, engine, std::set<std::string>{});
}

}  // namespace vorn::transfer
