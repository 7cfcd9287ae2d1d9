/*
 * Builds the text of a decimal precision failure, choosing its wording by whether a target type is
 * known, and stores per-column reasons in a table's plan.
 */
#include "transfer/plan_records.h"

#include "platform/text/format.h"

namespace vorn::transfer {

std::string DecimalPrecisionIssue::Error() const {
  if (!TargetType.empty()) {
    return platform::Sprintf("字段 %s 的目标类型 %s 超出 %s 支持的范围（%s）", Column, TargetType,
                             TargetEngine, Reason);
  }
  return platform::Sprintf("字段 %s（%s）%s", Column, SourceType, Reason);
}

void PlanTable::addStructureFieldIssue(const std::string& column, std::string text) {
  StructureFieldIssues.insert_or_assign(column, std::move(text));
}

}  // namespace vorn::transfer
