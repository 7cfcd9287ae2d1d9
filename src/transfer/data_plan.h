#pragma once
// Data change planning: for one table of a data plan, the write mode, the checks that the
// target can be written at all, and the source rows turned into inserts and updates (never
// deletes), each with the columns to write and the row the target should hold afterwards. Last,
// the preview SQL of the changes. A refusal is one error; MakePlan records its text as the
// table's data issue and writes nothing of the table.
//
// Columns of a row are examined in ascending byte order of their names, so the column an error
// names is always the same one. Column types are classified and their compatibility decided
// once per table; the per-row work is hash look-ups and value keys.
//
// The topics whose column kinds need more than this (preserved target-local fields, catalog
// references, arrays, native binary wires, user rule sets, preview SQL) are reached through
// dataPlanSuppliers; an empty entry refuses what only that topic could allow.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "transfer/diff.h"
#include "transfer/plan_records.h"
#include "transfer/row_keys.h"
#include "transfer/statements.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

// A value converted to the target column's type; not ok when it cannot be.
struct convertedValue {
  platform::json::Value value;
  bool ok = false;
};

struct dataPlanSuppliers {
  // Protected and sparse-vector plan checks and the manual-type issues of columns; required.
  const structureSuppliers* structure = nullptr;
  // Preserved target-local fields: the columns the table may keep (empty: none), and the set a
  // plan keeps. Without them no table keeps local fields.
  std::vector<std::string> (*localPreservationCandidates)(const PlanTable& plan,
                                                          const PlanConfig& config) = nullptr;
  platform::Result<std::set<std::string>> (*preservedLocalFieldsForExecution)(
      const PlanTable& plan, const PlanConfig& config) = nullptr;
  // Source columns whose types need manual handling, except the given ones.
  platform::Status (*manualDataSourceIssueExcept)(const std::vector<domain::Column>& columns,
                                                  std::string_view engine,
                                                  const std::set<std::string>& except) = nullptr;
  // Catalog references: whether the two modes agree, and the check of one value. Without them a
  // source column of references is refused.
  bool (*pgCatalogReferenceModesMatch)(std::string_view sourceMode,
                                       std::string_view targetMode) = nullptr;
  platform::Status (*validatePGCatalogReference)(std::string_view column,
                                                 const platform::json::Value& value,
                                                 const fieldType& source, const fieldType& target,
                                                 const PlanConfig& config) = nullptr;
  // An array text read under the source type, written as the target's canonical array text.
  valueResult (*pgArrayValueFor)(std::string_view text, const fieldType& source,
                                 const fieldType& target) = nullptr;
  // Byte values between a KingbaseES BINARY/VARBINARY or an openGauss RAW and another binary type.
  convertedValue (*convertKingbaseBinaryWire)(const platform::json::Value& value,
                                              const fieldType& source,
                                              const fieldType& target) = nullptr;
  convertedValue (*convertOpenGaussRawWire)(const platform::json::Value& value,
                                            const fieldType& source) = nullptr;
  // The user rule that maps a source type for the column, if any.
  platform::Result<std::optional<domain::RuleMapping>> (*matchedRuleMapping)(
      std::string_view sourceType, std::string_view table, std::string_view column,
      const domain::RuleSet& rules) = nullptr;
  // The statements of the planned changes; with preview, as literal SQL. Without it no table
  // gets changes, since a table never has changes without their preview.
  platform::Result<std::vector<Statement>> (*buildDataStatements)(const PlanTable& plan,
                                                                  const PlanConfig& config,
                                                                  bool preview) = nullptr;
};

// The suppliers of this build of the engine.
const dataPlanSuppliers& engineDataPlanSuppliers();

// Fills the data fields of the plan table (WriteMode, RequiredStructure, PreservableFields,
// PreservedFields, NonTransactional, Data, UnmatchedSourceRows, DataSQL), which MakePlan hands
// over with Data, DataIssues and DataSQL empty. On error the fields set before the failing step
// keep their values and Data stays empty.
platform::Status planData(PlanTable& plan, std::string_view sourceEngine,
                          std::string_view sourceMode, const PlanConfig& config);
platform::Status planData(PlanTable& plan, std::string_view sourceEngine,
                          std::string_view sourceMode, const PlanConfig& config,
                          const dataPlanSuppliers& suppliers);

// What an INSERT without the column stores, for the target columns where that is known without
// the database: null for a NULL default or a nullable column without default, the text of a
// constant default that fits the column; no entry for defaults that call a function or read the
// clock.
domain::Row projectedDefaults(const std::vector<domain::Column>& columns, const fieldMap& fields,
                              std::string_view engine);

struct preparedRow {
  domain::Row write;  // the columns to write
  domain::Row after;  // the row the target should hold afterwards
};

// One source row against its target row, or, with none, as an insert over the defaults. An
// update writes only the columns whose value keys differ, never a key or preserved column.
platform::Result<preparedRow> prepareRow(const PlanTable& plan, const domain::Row& source,
                                         const domain::Row* target, const domain::Row& defaults,
                                         const fieldMap& sourceFields, const fieldMap& targetFields,
                                         const PlanConfig& config,
                                         const std::set<std::string>& preserved);
platform::Result<preparedRow> prepareRow(const PlanTable& plan, const domain::Row& source,
                                         const domain::Row* target, const domain::Row& defaults,
                                         const fieldMap& sourceFields, const fieldMap& targetFields,
                                         const PlanConfig& config,
                                         const std::set<std::string>& preserved,
                                         const dataPlanSuppliers& suppliers);

// One value from the source column's type to the target column's type.
convertedValue convertDataValue(const platform::json::Value& value, const fieldType& source,
                                const fieldType& target, std::string_view table,
                                std::string_view column, const PlanConfig& config);
convertedValue convertDataValue(const platform::json::Value& value, const fieldType& source,
                                const fieldType& target, std::string_view table,
                                std::string_view column, const PlanConfig& config,
                                const dataPlanSuppliers& suppliers);

}  // namespace vorn::transfer
