#pragma once
// The structure diff: one desired target table (the source table after type conversion) against the
// table the target has now, or none. It fills the plan table's labelled DDL actions in apply order,
// the issues that block the whole table and the issues of single columns that are left alone.
//
// The diff is additive and conservative: it creates missing tables, owned sequences, columns and
// indexes and widens columns in place; shortening and dropping a column are only offered as
// optional actions; foreign keys are never created and views never changed. Whatever it cannot
// express safely becomes an issue telling the user what to do by hand.
//
// It runs when a plan is made and again right before the plan is applied, so its result is a
// function of its inputs only: same plan table and settings, same actions, byte for byte.
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "transfer/ddl.h"
#include "transfer/plan_records.h"
#include "transfer/types.h"

namespace vorn::transfer {

// The topics the diff consults for special columns. An empty entry means the topic is not part of
// the engine yet: a plan table that needs it is refused with a "not supported" issue, or its
// columns are compared as unequal, so that nothing is written for a column no rule covers.
struct structureSuppliers {
  const ddlSuppliers* ddl = nullptr;  // required
  // Protected (client-encrypted) byte columns: the error that blocks the table, if any. When empty,
  // a plan table with a protected column is refused.
  platform::Status (*checkPGProtectedPlan)(const PlanTable& plan,
                                           const PlanConfig& config) = nullptr;
  // openGauss sparse vectors: the error that blocks the table, if any. When empty, a plan table
  // with a sparse-vector column is refused.
  platform::Status (*checkOpenGaussSparsePlan)(const PlanTable& plan,
                                               const PlanConfig& config) = nullptr;
  // Instance-bound PostgreSQL-family types ("%s字段 %s（%s）%s"). When empty, no column gets one
  // and such types stand or fall by the type SQL alone.
  platform::Status (*pgManualColumnIssue)(const domain::Column& column, std::string_view engine,
                                          std::string_view prefix) = nullptr;
  // Columns of user-defined types: their field type, and whether two of them are compatible. When
  // empty, a column with a type dependency never equals another.
  fieldType (*pgDependencyColumnField)(const domain::Column& column,
                                       const PlanConfig& config) = nullptr;
  bool (*compatiblePGDependency)(const fieldType& a, const fieldType& b) = nullptr;
};

// The suppliers of this build of the engine.
const structureSuppliers& engineStructureSuppliers();

// Fills Structure, StructureIssues and StructureFieldIssues of the plan table, which the caller
// hands over with them empty. Reads Name, Target and Desired.
void planStructure(PlanTable& plan, const PlanConfig& config);
void planStructure(PlanTable& plan, const PlanConfig& config, const structureSuppliers& suppliers);

// The drop step: every target column the desired table lacks becomes an optional drop action or a
// field issue. Does nothing without a target.
void planColumnDrops(PlanTable& plan, const PlanConfig& config);
void planColumnDrops(PlanTable& plan, const PlanConfig& config,
                     const structureSuppliers& suppliers);

// Whether two columns have the same definition on the target (comment and read-only facts aside).
bool columnsEqual(const domain::Column& a, const domain::Column& b, const PlanConfig& config);
bool columnsEqual(const domain::Column& a, const domain::Column& b, const PlanConfig& config,
                  const structureSuppliers& suppliers);
// Same uniqueness, partiality and columns in the same order; names are not compared.
bool indexesEqual(const domain::DbIndex& a, const domain::DbIndex& b);
// Every wanted foreign key is present with the same name, columns and referenced columns.
bool foreignKeysCovered(const std::vector<domain::ForeignKey>& wanted,
                        const std::vector<domain::ForeignKey>& present);

// A KingbaseES-to-KingbaseES integer column whose default draws from a sequence it owns.
bool kingbaseOwnedSequence(const domain::Column& column, const PlanConfig& config);
bool kingbaseOwnedSequence(const domain::Column& column, const PlanConfig& config,
                           const typeSuppliers& types);
// "vorn_seq_" + the first 16 bytes of SHA-256(table NUL column) in lower-case hex: the same name
// for the same table and column on every run.
std::string ownedSequenceName(std::string_view table, std::string_view column);

// The comparison the diff uses (a desired, b current): two owned-sequence columns compare without
// their defaults, since each draws from its own sequence.
bool structureColumnsEqual(const domain::Column& a, const domain::Column& b,
                           const PlanConfig& config);
bool structureColumnsEqual(const domain::Column& a, const domain::Column& b,
                           const PlanConfig& config, const structureSuppliers& suppliers);
// The comparison of read-back verification for a table the plan creates (a desired, b read back): a
// desired owned-sequence column must come back as one.
bool newStructureColumnsEqual(const domain::Column& a, const domain::Column& b,
                              const PlanConfig& config);
bool newStructureColumnsEqual(const domain::Column& a, const domain::Column& b,
                              const PlanConfig& config, const structureSuppliers& suppliers);

// A structure plan that creates the table with at least one owned-sequence column.
bool UsesNewOwnedSequences(const PlanTable& plan, const PlanConfig& config);

// The special-column checks the diff and the statement builder share, through their suppliers or,
// without them, refusing a plan table whose source, desired or target table has such a column.
platform::Status protectedColumnsCheck(const PlanTable& plan, const PlanConfig& config,
                                       const structureSuppliers& suppliers);
platform::Status sparseVectorCheck(const PlanTable& plan, const PlanConfig& config,
                                   const structureSuppliers& suppliers);

}  // namespace vorn::transfer
