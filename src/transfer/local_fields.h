#pragma once
// Preserved target-local fields. Columns of instance-bound types (row locations, transaction,
// command and object identifiers, cursors, external files) cannot be copied to another instance.
// Between two instances of the same engine and mode on a verified build, a table may instead
// keep the target's own values of such columns: it is then written by key-matched updates only,
// the kept columns are never written, and the write is proven not to have touched them.
//
// Pure functions over values; safe on any thread.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "transfer/plan_records.h"
#include "transfer/types.h"

namespace vorn::transfer {

// The instance-bound columns whose target values the table may keep, sorted; empty when the
// table cannot keep any (other engines or modes, a protected byte column on either side, or an
// instance-bound column that does not qualify on both sides).
std::vector<std::string> PreservableLocalFields(const std::vector<domain::Column>& sourceColumns,
                                                const std::vector<domain::Column>& targetColumns,
                                                std::string_view sourceEngine, std::string_view sourceMode,
                                                std::string_view targetEngine, std::string_view targetMode);

// A plain, non-key column of a local type (at most one array dimension) whose catalog type name
// (PGLocalType) confirms the declaration.
bool verifiedLocalColumn(const domain::Column& column);

// An array of a protected byte type on a PostgreSQL-family engine.
bool isProtectedPGArray(std::string_view type, std::string_view engine);

// The fields the plan table may keep: PreservableLocalFields when the table is an upsert of data
// into an existing table that the workbench allowed to keep fields, both sides are on a verified
// build and both have the same key columns; empty otherwise.
std::vector<std::string> localPreservationCandidates(const PlanTable& plan, const PlanConfig& config);

// The fields the plan keeps (empty: none); an error when the plan asks to keep fields that no
// longer qualify, or carries the marks of kept fields without having asked.
platform::Result<std::set<std::string>> preservedLocalFieldsForExecution(const PlanTable& plan,
                                                                         const PlanConfig& config);

// The JSON text a kept value is compared by: for a string, an integer number or null; none for
// any other value (booleans, fractions, lists, objects).
std::optional<std::string> localWireValue(const platform::json::Value& value);

// Each field is in both rows with the same wire value.
platform::Status verifyPreservedLocalWires(const std::vector<std::string>& fields,
                                           const domain::Row& before, const domain::Row& after);

// The re-check of a plan that keeps fields, against the rows the plan table carries, made each
// time its statements are built: every change an update of an unchanged, key-matched row that
// writes no read-only column and leads to its planned row; the changes in write order.
platform::Result<std::vector<DataChange>> validatePreservedChanges(const PlanTable& plan,
                                                                   const fieldMap& fields);

}  // namespace vorn::transfer
