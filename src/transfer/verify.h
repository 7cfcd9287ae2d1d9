#pragma once
// Fingerprints and read-back verification, for the apply and verify flows of the workbench
// server.
//
// Fingerprint condenses a table as read from a database (structure and, when read, its rows)
// into one SHA-256 text, so that the server can tell whether a target changed since its plan
// was made, and settle an uncertain write later. VerifyTable checks a target table read back
// after writing against what the plan table promised: the structure after the selected
// structure actions, or the unchanged structure, the preserved local fields and every row.
//
// A guard must never pass because it compared nothing: a document the JSON writer refuses is
// an error of Fingerprint and hashJSON, never an empty text, and a value that cannot be encoded
// has no verification value, so it matches nothing (not even an equally broken value).
//
// Pure functions over values the caller supplies; safe on any thread.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/catalog_reference.h"
#include "domain/records.h"
#include "platform/crypto/hash.h"
#include "platform/error/error.h"
#include "platform/json/value.h"
#include "transfer/diff.h"
#include "transfer/local_fields.h"
#include "transfer/plan_records.h"
#include "transfer/row_keys.h"
#include "transfer/types.h"

namespace vorn::transfer {

// Lower-case hex SHA-256 of the canonical JSON text of the value; the writer's error when it
// refuses the value (a number text that is no number, a non-finite float).
template <class T>
platform::Result<std::string> hashJSON(const T& value) {
  auto text = domain::CanonicalJSON(value);
  if (!text) return platform::Fail(std::move(text.error()));
  return platform::crypto::SHA256Hex(*text);
}

// hashJSON of the fingerprint document {"Table": the table with its indexes and foreign keys
// sorted by name and its rows cleared, "Rows": null when the rows were not read, else the
// sorted hashes of the rows}. Fails when the table or one of its rows cannot be encoded.
platform::Result<std::string> Fingerprint(const domain::DbTable& table);

// The topics verification consults beyond the diff. The preservation entries belong to the
// preserved target-local fields; while they are empty, a plan table that asks to keep such
// fields, or carries the marks of it, cannot be verified.
struct verifySuppliers {
  const structureSuppliers* structure = nullptr;  // required
  // The preserved target-local fields of the plan table (empty when none are kept).
  platform::Result<std::set<std::string>> (*preservedLocalFieldsForExecution)(
      const PlanTable& plan, const PlanConfig& config) = nullptr;
  // The target-local fields two column lists allow to keep, sorted.
  std::vector<std::string> (*preservableLocalFields)(
      const std::vector<domain::Column>& sourceColumns,
      const std::vector<domain::Column>& targetColumns, std::string_view sourceEngine,
      std::string_view sourceMode, std::string_view targetEngine,
      std::string_view targetMode) = nullptr;
  // Each field holds the same wire value in both rows.
  platform::Status (*verifyPreservedLocalWires)(const std::vector<std::string>& fields,
                                                const domain::Row& before,
                                                const domain::Row& after) = nullptr;
};

// The suppliers of this build of the engine.
const verifySuppliers& engineVerifySuppliers();

// Whether the target table read back after writing (with its rows, for data plans) is what the
// plan table promised; the first difference as an error.
platform::Status VerifyTable(const PlanTable& plan, const PlanConfig& config,
                             const domain::DbTable& actual);
platform::Status VerifyTable(const PlanTable& plan, const PlanConfig& config,
                             const domain::DbTable& actual, const verifySuppliers& suppliers);

// How two columns are compared: expected, read back, settings.
using sameColumnFunc =
    std::function<bool(const domain::Column&, const domain::Column&, const PlanConfig&)>;

// Key columns, expected columns, expected non-primary indexes, foreign keys and a view's
// definition; what the read-back table has beyond the expected is ignored.
platform::Status verifyMetadata(const domain::DbTable& expected, const domain::DbTable& actual,
                                const PlanConfig& config, const sameColumnFunc& sameColumn);

// The read-back rows against the rows the plan table's write mode leads to: by key when every
// expected row has a complete key, else as a multiset.
platform::Status verifyDataRows(const PlanTable& plan, const PlanConfig& config,
                                const std::vector<domain::Row>& actualRows);
platform::Status verifyDataRows(const PlanTable& plan, const PlanConfig& config,
                                const std::vector<domain::Row>& actualRows,
                                const verifySuppliers& suppliers);

// The text two values are compared by: the value key when the field accepts the value, else
// "raw-json:" and the hash of its JSON text; none when the value cannot even be encoded.
std::optional<std::string> verificationValue(const platform::json::Value& value,
                                             const fieldType& field);

// Every column of the expected row is in the read-back row with an equal verification value
// (a column without a field counts under an empty field type); false without a read-back row.
bool rowMatches(const domain::Row& expected, const domain::Row* actual, const fieldMap& fields);

// The expected rows of one column set during keyless verification.
struct rowProjection {
  std::vector<std::string> columns;                 // ascending
  std::unordered_map<std::string, int64_t> counts;  // projection key -> expected rows
};

// The canonical JSON array of the verification values of the listed columns of the row, in
// list order; none when a column is missing or a value cannot be encoded.
std::optional<std::string> projectionKey(const domain::Row& row,
                                         const std::vector<std::string>& columns,
                                         const fieldMap& fields);

// A multiset comparison for rows without a usable key: each read-back row serves at most one
// expected row that it matches on that row's columns, and every expected row must be served.
platform::Status verifyUnkeyedRows(const std::vector<domain::Row>& expected,
                                   const std::vector<domain::Row>& actual, const fieldMap& fields);

}  // namespace vorn::transfer
