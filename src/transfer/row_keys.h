#pragma once
// Row keys and the unique constraints of a target table. Data planning matches source rows to
// target rows by their compound key, and checks before anything is written that the planned rows
// can violate neither the primary key nor a unique index, not even halfway through a series of
// updates: an update that takes a unique value another row still holds is ordered after the
// change that releases it.
//
// A compound key is the canonical JSON array of the value keys of the key columns, so equal
// values give byte-equal keys. Every check is one pass per constraint with hash maps; nothing
// compares rows pairwise. Pure functions.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "transfer/plan_records.h"
#include "platform/text/string_map.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::transfer {

struct compoundKeyResult {
  std::string key;
  bool hasNull = false;  // some key value is null (its value key is "null")
  bool ok = false;       // false: a column is missing or a value does not fit its field
};

// The key of the row over the columns, in the given order. A column without a field is keyed
// under an empty field type.
compoundKeyResult compoundKey(const domain::Row& row, const std::vector<std::string>& columns,
                              const fieldMap& fields);

// The same for many rows: the field of each column is looked up once, and the buffers are reused
// from row to row.
class compoundKeyer {
 public:
  compoundKeyer(const std::vector<std::string>& columns, const fieldMap& fields);
  // The answer stays valid until the next call.
  const compoundKeyResult& operator()(const domain::Row& row);

 private:
  std::vector<std::string> columns_;
  std::vector<std::string_view> interned_;  // the names as rows hold them
  std::vector<size_t> at_;                  // where the last row held each column
  std::vector<const fieldType*> fields_;
  fieldType empty_;
  valueResult value_;
  compoundKeyResult result_;
};

// How a caller lets work run side by side: runs job(0) .. job(jobs - 1), each once, in any order
// or at once, and returns when all have ended (PlanConfig::RunJobs). Keying many rows uses it
// for large row sets; the answers are the same as keying them in turn.
using keyJobs = std::function<void(size_t jobs, const std::function<void(size_t)>& job)>;

// Target rows by compound key. Entries keep the order of the rows they were built from, so that
// every walk over them, and so every error found on the way, is the same on each run.
class rowIndex {
 public:
  struct entry {
    const std::string* key;
    const domain::Row* row;
  };

  rowIndex() = default;
  // The entries point at the keys inside the map: a copy would point into the original. A move
  // hands the map's nodes over whole, so the keys stay where they are.
  rowIndex(const rowIndex&) = delete;
  rowIndex& operator=(const rowIndex&) = delete;
  rowIndex(rowIndex&&) noexcept = default;
  rowIndex& operator=(rowIndex&&) noexcept = default;

  // The row of a key, or nullptr.
  const domain::Row* find(std::string_view key) const;
  // The position of one of the index's rows among the rows it was built from.
  size_t positionOf(const domain::Row* row) const { return static_cast<size_t>(row - base_); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  size_t size() const { return order_.size(); }
  const std::vector<entry>& entries() const { return order_; }

 private:
  friend platform::Result<rowIndex> lookupRows(const std::vector<domain::Row>& rows,
                                               const std::vector<std::string>& columns,
                                               const fieldMap& fields, const keyJobs* jobs);
  platform::text::StringMap<const domain::Row*> byKey_;
  std::vector<entry> order_;
  const domain::Row* base_ = nullptr;  // the first of the rows
};

// The rows by key; every key must be complete, without null, fitting and unique. The index
// points into `rows`, which must outlive it.
platform::Result<rowIndex> lookupRows(const std::vector<domain::Row>& rows,
                                      const std::vector<std::string>& columns,
                                      const fieldMap& fields, const keyJobs* jobs = nullptr);

// One constraint to test before writing.
struct uniqueConstraint {
  std::string name;  // "主键", or "唯一索引 " + the index name
  std::vector<std::string> columns;
  bool primary = false;

  bool operator==(const uniqueConstraint&) const = default;
};

// The primary key (when the table has key columns) followed by the unique indexes in index order.
// A unique index that cannot be checked on values (partial, expression-only, or naming a column
// twice or one without a field) is an error.
platform::Result<std::vector<uniqueConstraint>> constraintsFor(const domain::DbTable& table,
                                                               const fieldMap& fields);

// Inserts only: no two new rows share a constraint value, and, with checkTarget, no new row
// takes a value a target row holds.
platform::Status validateInserts(const std::vector<DataChange>& changes,
                                 const std::vector<domain::Row>& targetRows,
                                 const std::vector<uniqueConstraint>& constraints,
                                 const fieldMap& fields, bool checkTarget);

// Upsert changes in an order in which no unique value is taken before its current holder has
// released it; changes without dependencies keep their order. Fails when two rows would end with
// the same value, or when the changes wait on each other in a cycle. With `order`, it receives
// the input position of each change in the answer's order, or stays empty when that order is
// the input's. A caller that matched the changes to their rows already gives `rowOfChange`: for
// each change the position in `index` of the row it updates, or kNoRow; without it the rows are
// found by the changes' keys.
inline constexpr size_t kNoRow = static_cast<size_t>(-1);
platform::Result<std::vector<DataChange>> validateAndOrderUpsert(
    std::vector<DataChange> changes, const rowIndex& index,
    const std::vector<uniqueConstraint>& constraints, const fieldMap& fields,
    std::vector<size_t>* order = nullptr, const std::vector<size_t>* rowOfChange = nullptr,
    const keyJobs* jobs = nullptr);

}  // namespace vorn::transfer
