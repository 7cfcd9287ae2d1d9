/*
 * Turns one table of a plan into the statements to run on the target. Names, schema and engine are
 * checked first, then sparse vectors, and only then does config.Kind pick a path: "data" goes on
 * to the row statements, any other kind to the structure actions. A failed check returns its error
 * in place of a list.
 */
#include "transfer/statements.h"

#include "transfer/data_statements.h"
#include "transfer/helpers.h"
#include "transfer/plan.h"

namespace vorn::transfer {

using platform::Fail;

platform::Result<std::vector<Statement>> BuildChanges(const PlanTable& plan,
                                                      const PlanConfig& config) {
  return BuildChanges(plan, config, engineStructureSuppliers());
}

platform::Result<std::vector<Statement>> BuildChanges(const PlanTable& plan,
                                                      const PlanConfig& config,
                                                      const structureSuppliers& suppliers) {
  // 1. and 2.
  if (plan.Name != plan.Source.Name || !validIdentifier(plan.Name) ||
      !validIdentifier(config.TargetSchema) || !supportedEngine(config.TargetEngine))
    return Fail("同步对象或目标范围无效");
  // 3.
  if (auto st = sparseVectorCheck(plan, config, suppliers); !st) return Fail(st.error());

  // 4. Structure: the selected actions, derived again.
  if (config.Kind != "data") {
    auto actions = SelectedStructureActions(plan, config, suppliers);
    if (!actions) return Fail(actions.error());
    // One engine test settles the flag for the whole list, because DDL on OceanBase commits
    // implicitly.
    const bool ocean = config.TargetEngine == domain::EngineOceanBase;
    std::vector<Statement> statements;
    statements.reserve(actions->size());
    for (auto& action : *actions) {
      statements.push_back(Statement{.SQL = std::move(action.SQL),
                                     .Args = {},
                                     .ExpectAffected = std::nullopt,
                                     .NonTransactional = ocean});
    }
    return statements;
  }

  // 5.
  if (plan.DataIssues && !plan.DataIssues->empty()) return Fail(joinIssues(*plan.DataIssues));
  // 6.
  dataStatementSuppliers data = engineDataStatementSuppliers();
  // Only the address is stored, so suppliers has to outlive the buildDataStatements call; the
  // caller's reference does.
  data.structure = &suppliers;
  return buildDataStatements(plan, config, false, data);
}

}  // namespace vorn::transfer
