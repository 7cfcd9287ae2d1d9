#include "transfer/row_keys.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "domain/row.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "transfer/helpers.h"

namespace vorn::transfer {

using platform::Fail;
using platform::Sprintf;

namespace {

template <class V>
using keyMap = platform::text::StringMap<V>;
using keySet = platform::text::StringSet;

// Rows are keyed in stretches of about this many when the caller lets the work run side by side.
constexpr size_t kStretchRows = 4096;

// The keys of rowAt(0) .. rowAt(count - 1), in order.
template <class RowAt>
std::vector<compoundKeyResult> keysOf(size_t count, const RowAt& rowAt,
                                      const std::vector<std::string>& columns,
                                      const fieldMap& fields, const keyJobs* jobs) {
  std::vector<compoundKeyResult> keys(count);
  const bool apart = jobs != nullptr && *jobs && count >= 2 * kStretchRows;
  const size_t stretches = apart ? (count + kStretchRows - 1) / kStretchRows : 1;
  auto keyStretch = [&](size_t s) {
    compoundKeyer keyer(columns, fields);
    for (size_t i = count * s / stretches, end = count * (s + 1) / stretches; i < end; ++i) {
      const compoundKeyResult& k = keyer(rowAt(i));
      keys[i].key.assign(k.key);
      keys[i].hasNull = k.hasNull;
      keys[i].ok = k.ok;
    }
  };
  if (stretches > 1) {
    (*jobs)(stretches, keyStretch);
  } else {
    keyStretch(0);
  }
  return keys;
}

}  // namespace

// ---- compound keys ----

compoundKeyer::compoundKeyer(const std::vector<std::string>& columns, const fieldMap& fields) {
  columns_.reserve(columns.size());
  fields_.reserve(columns.size());
  size_t i = 0;
  for (const auto& column : columns) {
    columns_.emplace_back(column);
    interned_.push_back(domain::InternName(column));
    at_.push_back(i++);
    const auto found = fields.find(column);
    fields_.push_back(found == fields.end() ? &empty_ : &found->second);
  }
}

const compoundKeyResult& compoundKeyer::operator()(const domain::Row& row) {
  compoundKeyResult& r = result_;
  r.key.clear();
  r.hasNull = false;
  r.ok = false;
  r.key.push_back('[');
  for (size_t i = 0; i < columns_.size(); ++i) {
    // Rows of one table hold their columns alike: the column is mostly where it was last time,
    // told by its interned name's address.
    auto found = row.end();
    if (at_[i] < row.size() && (row.begin() + at_[i])->first.data() == interned_[i].data() &&
        (row.begin() + at_[i])->first.size() == interned_[i].size()) {
      found = row.begin() + at_[i];
    } else {
      found = row.find(columns_[i]);
      if (found == row.end()) return r;
      at_[i] = static_cast<size_t>(found - row.begin());
    }
    if (!valueInto(inputValue(found->second), *fields_[i], value_)) return r;
    if (found->second.isNull()) r.hasNull = true;
    if (i > 0) r.key.push_back(',');
    platform::json::AppendString(r.key, value_.key, true);
  }
  r.key.push_back(']');
  r.ok = true;
  return r;
}

compoundKeyResult compoundKey(const domain::Row& row, const std::vector<std::string>& columns,
                              const fieldMap& fields) {
  compoundKeyer keyer(columns, fields);
  compoundKeyResult r = keyer(row);
  if (!r.ok) return compoundKeyResult{};
  return r;
}

// ---- target index ----

const domain::Row* rowIndex::find(std::string_view key) const {
  const auto found = byKey_.find(key);
  return found == byKey_.end() ? nullptr : found->second;
}

platform::Result<rowIndex> lookupRows(const std::vector<domain::Row>& rows,
                                      const std::vector<std::string>& columns,
                                      const fieldMap& fields, const keyJobs* jobs) {
  rowIndex index;
  index.base_ = rows.data();
  std::vector<compoundKeyResult> keys =
      keysOf(rows.size(), [&](size_t i) -> const domain::Row& { return rows[i]; }, columns, fields,
             jobs);
  index.byKey_.reserve(rows.size());
  index.order_.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    compoundKeyResult& k = keys[i];
    if (!k.ok || k.hasNull) return Fail("存在空主键、重复主键或主键值不符合目标字段类型");
    const auto [at, inserted] = index.byKey_.try_emplace(std::move(k.key), &rows[i]);
    if (!inserted) return Fail("存在空主键、重复主键或主键值不符合目标字段类型");
    // Map nodes never move, so the key text stays where it is.
    index.order_.push_back(rowIndex::entry{&at->first, &rows[i]});
  }
  return index;
}

// ---- constraints ----

platform::Result<std::vector<uniqueConstraint>> constraintsFor(const domain::DbTable& table,
                                                               const fieldMap& fields) {
  std::vector<uniqueConstraint> constraints;
  std::vector<std::string> keys = primaryColumnNames(table);
  if (!keys.empty())
    constraints.push_back(uniqueConstraint{.name = "主键", .columns = std::move(keys), .primary = true});
  for (const auto& index : table.Indexes) {
    if (!index.Unique || index.Primary) continue;
    if (index.Partial || index.Columns.empty())
      return Fail(Sprintf("唯一索引 %s 使用无法预检的筛选条件或表达式", index.Name));
    for (size_t i = 0; i < index.Columns.size(); ++i) {
      const std::string& column = index.Columns[i];
      if (!fields.contains(column) ||
          std::find(index.Columns.begin(), index.Columns.begin() + static_cast<ptrdiff_t>(i),
                    column) != index.Columns.begin() + static_cast<ptrdiff_t>(i))
        return Fail(Sprintf("唯一索引 %s 的字段定义无效", index.Name));
    }
    constraints.push_back(
        uniqueConstraint{.name = "唯一索引 " + index.Name, .columns = index.Columns, .primary = false});
  }
  return constraints;
}

// ---- inserts ----

platform::Status validateInserts(const std::vector<DataChange>& changes,
                                 const std::vector<domain::Row>& targetRows,
                                 const std::vector<uniqueConstraint>& constraints,
                                 const fieldMap& fields, bool checkTarget) {
  static const domain::Row noRow;
  for (const auto& constraint : constraints) {
    compoundKeyer keyer(constraint.columns, fields);
    keySet seen;
    seen.reserve(changes.size());
    for (const auto& change : changes) {
      const compoundKeyResult& k = keyer(change.After ? *change.After : noRow);
      if (!k.ok || (k.hasNull && constraint.primary))
        return Fail(Sprintf("无法核对来源数据的%s", constraint.name));
      // Any number of rows may hold a null in a unique index.
      if (k.hasNull) continue;
      if (!seen.insert(k.key).second) return Fail(Sprintf("来源数据的%s有重复值", constraint.name));
    }
    if (!checkTarget || seen.empty()) continue;
    for (const auto& row : targetRows) {
      const compoundKeyResult& k = keyer(row);
      if (!k.ok) return Fail(Sprintf("无法核对目标数据的%s", constraint.name));
      if (!k.hasNull && seen.contains(k.key))
        return Fail(Sprintf("%s与目标表已有记录冲突", constraint.name));
    }
  }
  return {};
}

// ---- upsert order ----

platform::Result<std::vector<DataChange>> validateAndOrderUpsert(
    std::vector<DataChange> changes, const rowIndex& index,
    const std::vector<uniqueConstraint>& constraints, const fieldMap& fields,
    std::vector<size_t>* order, const std::vector<size_t>* matched, const keyJobs* jobs) {
  static const domain::Row noRow;
  if (order != nullptr) order->clear();
  const size_t n = changes.size();
  if (n == 0) return changes;
  // The primary key was settled when the rows were matched by it; with no other unique
  // constraint nothing waits for anything, and the order stays as it is.
  if (std::all_of(constraints.begin(), constraints.end(),
                  [](const uniqueConstraint& c) { return c.primary; }))
    return changes;

  // The change of each target row (by its position in the index), or none: a change keyed like
  // a target row updates it. Found once per change, then the rows are told apart by position.
  constexpr size_t kNone = kNoRow;
  if (matched != nullptr && matched->size() != n) matched = nullptr;
  std::vector<size_t> changeOfRow(index.size(), kNone);
  std::vector<size_t> rowOfChange(n, kNone);
  for (size_t i = 0; i < n; ++i) {
    size_t at = kNone;
    if (matched != nullptr) {
      at = (*matched)[i];
      if (at >= index.size()) continue;
    } else {
      const domain::Row* row = index.find(changes[i].Key);
      if (row == nullptr) continue;
      at = index.positionOf(row);
    }
    // A key given twice counts for its first change, as a lookup by key would find it.
    if (changeOfRow[at] == kNone) changeOfRow[at] = i;
    rowOfChange[i] = at;
  }
  // waitsFor[j]: the changes that must run before j; freed[f]: the changes waiting for f.
  std::vector<std::vector<size_t>> waitsFor(n);
  std::vector<std::vector<size_t>> freed(n);

  for (const auto& constraint : constraints) {
    // The primary key was settled when the rows were matched by it.
    if (constraint.primary) continue;
    keyMap<size_t> current;  // unique value -> position of the target row holding it now
    keySet finalHolder;      // unique values held after the changes
    current.reserve(index.size());
    finalHolder.reserve(index.size() + n);
    const auto& entries = index.entries();
    {
      std::vector<compoundKeyResult> keys = keysOf(
          entries.size(), [&](size_t e) -> const domain::Row& { return *entries[e].row; },
          constraint.columns, fields, jobs);
      for (size_t e = 0; e < entries.size(); ++e) {
        compoundKeyResult& k = keys[e];
        if (!k.ok) return Fail(Sprintf("无法核对目标表的%s", constraint.name));
        if (k.hasNull) continue;
        const size_t at = index.positionOf(entries[e].row);
        // A row without a change keeps its value.
        if (changeOfRow[at] == kNone) finalHolder.insert(k.key);
        if (!current.try_emplace(std::move(k.key), at).second)
          return Fail(Sprintf("目标表的%s存在重复值", constraint.name));
      }
    }
    std::vector<compoundKeyResult> keys = keysOf(
        n,
        [&](size_t j) -> const domain::Row& {
          return changes[j].After ? *changes[j].After : noRow;
        },
        constraint.columns, fields, jobs);
    for (size_t j = 0; j < n; ++j) {
      const compoundKeyResult& k = keys[j];
      if (!k.ok) return Fail(Sprintf("无法核对%s写入之后的值", constraint.name));
      if (k.hasNull) continue;
      if (!finalHolder.insert(k.key).second)
        return Fail(Sprintf("%s写入后会有重复值", constraint.name));
      const auto holder = current.find(k.key);
      if (holder == current.end() || holder->second == rowOfChange[j]) continue;
      const size_t f = changeOfRow[holder->second];
      if (f == kNone) return Fail(Sprintf("%s写入后会有重复值", constraint.name));
      // Change j takes a value that row f holds now, so f runs first.
      auto& waits = waitsFor[j];
      if (std::find(waits.begin(), waits.end(), f) == waits.end()) {
        waits.push_back(f);
        freed[f].push_back(j);
      }
    }
  }

  // Kahn's method over positions: stable, so changes without dependencies keep their order.
  std::vector<size_t> remaining(n);
  std::vector<size_t> queue;
  queue.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    remaining[j] = waitsFor[j].size();
    if (remaining[j] == 0) queue.push_back(j);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    for (const size_t j : freed[queue[head]]) {
      if (--remaining[j] == 0) queue.push_back(j);
    }
  }
  if (queue.size() != n) return Fail("唯一索引键值存在循环依赖，需要手工处理");
  std::vector<DataChange> ordered;
  ordered.reserve(n);
  for (const size_t p : queue) ordered.push_back(std::move(changes[p]));
  if (order != nullptr) *order = std::move(queue);
  return ordered;
}

}  // namespace vorn::transfer
