/*
 * Answers questions about KingbaseES types from a classified field, a raw declaration or the plan
 * settings, keeping no state between calls.
 */
#include "transfer/kingbase_types.h"

#include "domain/records.h"
#include "platform/text/unicode.h"

namespace vorn::transfer {

bool kingbaseBinaryField(const fieldType& field) {
  return field.engine == domain::EngineKingbaseES && !kingbaseBinaryName(field.parts.name).empty();
}

std::string kingbaseOptimizerFieldReason(std::string_view declaration) {
  // name is a view into parsed, so the parsed text needs a variable of its own that outlives it.
  const std::string parsed = parseType(declaration).name;
  std::string_view name = parsed;
  // 11 is the length of "PG_CATALOG.", so qualified and bare spellings meet the same comparisons.
  if (name.starts_with("PG_CATALOG.")) name.remove_prefix(11);
  if (name == "PG_MCV_LIST" || name == "PG_NDISTINCT" || name == "PG_DEPENDENCIES")
    return "金仓优化器统计值由数据库根据表数据生成，不能作为普通字段值同步";
  if (name == "PG_NODE_TREE")
    return "金仓内部表达式树由数据库根据对象定义生成，不能作为普通字段值同步";
  return "";
}

bool kingbaseMySQLMode(const PlanConfig& config) {
  return config.TargetEngine == domain::EngineKingbaseES &&
         platform::text::EqualFold(platform::text::TrimSpace(config.TargetMode), "mysql");
}

}  // namespace vorn::transfer
