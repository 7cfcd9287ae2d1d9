/*
 * Decides whether a table read back after a write is what the plan should have produced, and
 * returns the first difference found as a failed Status. VerifyTable checks the name and kind,
 * then takes one of two paths: a structure plan compares metadata only, while a data plan checks
 * that the metadata is unchanged and passes the rows to verifyDataRows. That function rebuilds the
 * expected rows from the plan's target snapshot and its changes, then pairs them with the
 * read-back rows by primary key, or as a multiset when keys cannot be used. Cells are compared
 * through text keys built by valueKeyer. Fingerprint stands apart and hashes a whole table.
 */
#include "transfer/verify.h"

#include <algorithm>
#include <limits>
#include <queue>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "transfer/helpers.h"
#include "transfer/plan.h"
#include "transfer/value.h"

namespace vorn::transfer {

using domain::Row;
using platform::Fail;
using platform::Result;
using platform::Sprintf;
using platform::Status;

namespace {

// Marks a key that was built by hashing the value's JSON, to tell it from a key that valueInto
// produced.
constexpr std::string_view kRawPrefix = "raw-json:";
constexpr std::string_view kIncomplete = "未读到完整的目标数据，无法核验";
constexpr std::string_view kKeyedMismatch = "目标表回读数据与预期不一致，请核对主键对应的字段值";
constexpr std::string_view kUnkeyedMismatch = "目标表回读数据与预期不一致，请核对字段值和重复记录";
constexpr std::string_view kNoLocalKey = "目标本地字段缺少可核验的主键";
// Without the preservation topic nothing may be kept, and a plan that says otherwise must not
// be verified as if it did not.
constexpr std::string_view kPreservationUnsupported = "保留目标本地字段当前版本暂不支持";
// A change without the row it should leave would be checked against nothing.
constexpr std::string_view kChangeWithoutAfter = "同步计划的行变更缺少预期结果，无法核验";

// Sorted keys make two objects that differ only in member order hash alike. Both raw value keys
// and Fingerprint hash text written with these options, so changing one changes stored or compared
// fingerprints.
const platform::json::WriteOptions kCanonical{.escapeHTML = true, .sortKeys = true};

const Row& emptyRow() {
  static const Row row;
  return row;
}

// Static storage matters here: fieldOf hands out a reference to this object and projectionKeyer
// keeps its address.
const fieldType& emptyField() {
  static const fieldType field;
  return field;
}

const fieldType& fieldOf(const fieldMap& fields, std::string_view column) {
  const auto found = fields.find(column);
  return found == fields.end() ? emptyField() : found->second;
}

// Verification values written into reused buffers, so that comparing many cells allocates
// little.
class valueKeyer {
 public:
  // Replaces `out` with the verification value; false when the value cannot be encoded.
  bool into(const platform::json::Value& value, const fieldType& field, std::string& out) {
    // The typed form is tried first. Only when valueInto rejects the value does the key fall back
    // to a hash of its JSON.
    if (valueInto(inputValue(value), field, scratch_)) {
      out.assign(scratch_.key);
      return true;
    }
    return raw(value, out);
  }

  // Appends the verification value as a JSON string.
  bool append(const platform::json::Value& value, const fieldType& field, std::string& out) {
    if (valueInto(inputValue(value), field, scratch_)) {
      // Quoting keeps neighbouring cells apart: the texts "a,b" and "c" give a different key from
      // "a" and "b,c", which plain joining with commas would merge.
      platform::json::AppendString(out, scratch_.key, true);
      return true;
    }
    if (!raw(value, text_)) return false;
    platform::json::AppendString(out, text_, true);
    return true;
  }

  // A value that cannot be encoded equals nothing, not even itself, so such a cell counts as a
  // mismatch.
  bool equal(const platform::json::Value& a, const platform::json::Value& b,
             const fieldType& field) {
    const std::string* left = keyOf(a, field, scratch_, left_);
    if (left == nullptr) return false;
    // The right side needs its own buffers. The left pointer still refers to scratch_ or left_,
    // and reusing either would overwrite the left key before the comparison.
    const std::string* right = keyOf(b, field, other_, right_);
    return right != nullptr && *left == *right;
  }

 private:
  // The verification value, in `scratch` or in `raw`; nullptr when there is none.
  const std::string* keyOf(const platform::json::Value& value, const fieldType& field,
                           valueResult& scratch, std::string& rawOut) {
    if (valueInto(inputValue(value), field, scratch)) return &scratch.key;
    return raw(value, rawOut) ? &rawOut : nullptr;
  }

  // Hashing keeps the key at a fixed length however large the value is. It fails only when the
  // value cannot be written as JSON, and then leaves `out` untouched.
  bool raw(const platform::json::Value& value, std::string& out) {
    json_.clear();
    if (!platform::json::Write(value, json_, kCanonical)) return false;
    out.assign(kRawPrefix);
    out += platform::crypto::SHA256Hex(json_);
    return true;
  }

  valueResult scratch_, other_;
  std::string json_, text_, left_, right_;
};

// Only the columns named in the expected row are compared, so further columns in the read-back row
// do not matter. An absent row or an absent column is a mismatch.
bool matches(const Row& expected, const Row* actual, const fieldMap& fields, valueKeyer& keyer) {
  if (actual == nullptr) return false;
  for (const auto& [column, value] : expected) {
    const auto found = actual->find(column);
    if (found == actual->end()) return false;
    if (!keyer.equal(value, found->second, fieldOf(fields, column))) return false;
  }
  return true;
}

// Projection keys of one column list, with the fields looked up once.
class projectionKeyer {
 public:
  // The column list is copied, but the fields are kept as pointers into `fields`, so that map must
  // outlive this object and stay unmodified.
  projectionKeyer(const std::vector<std::string>& columns, const fieldMap& fields)
      : columns_(columns) {
    fields_.reserve(columns.size());
    for (const auto& column : columns) fields_.push_back(&fieldOf(fields, column));
  }

  // The key of the row, valid until the next call; nullptr when the row has none.
  const std::string* operator()(const Row& row, valueKeyer& keyer) {
    // One buffer serves all calls. A caller that needs a key for longer than one step must copy
    // it, as the counts map does when it inserts one.
    key_.clear();
    key_.push_back('[');
    for (size_t i = 0; i < columns_.size(); ++i) {
      const auto found = row.find(columns_[i]);
      // A missing column gives no key at all instead of a null cell, so a row lacking the column
      // cannot pass for one that holds null there.
      if (found == row.end()) return nullptr;
      if (i > 0) key_.push_back(',');
      if (!keyer.append(found->second, *fields_[i], key_)) return nullptr;
    }
    key_.push_back(']');
    return &key_;
  }

 private:
  std::vector<std::string> columns_;
  std::vector<const fieldType*> fields_;
  std::string key_;
};

// Maximum flow on a small residual graph (Dinic): used only when the greedy multiset pass
// cannot be trusted.
class flowGraph {
 public:
  explicit flowGraph(size_t nodes) : head_(nodes, -1), level_(nodes), next_(nodes) {}

  // Each edge is stored directly before its reverse, which starts with no capacity. The pair
  // therefore sits at indexes 2k and 2k+1, and `e ^ 1` gives the partner: 6 ^ 1 is 7 and 7 ^ 1 is
  // 6. Adding a single edge on its own would break this. The edges leaving a node form a linked
  // list that starts at head_ and ends at -1.
  void add(int32_t from, int32_t to, int64_t capacity) {
    edges_.push_back(edge{to, head_[from], capacity});
    head_[from] = static_cast<int32_t>(edges_.size() - 1);
    edges_.push_back(edge{from, head_[to], 0});
    head_[to] = static_cast<int32_t>(edges_.size() - 1);
  }

  int64_t maxFlow(int32_t source, int32_t sink) {
    int64_t total = 0;
    while (levels(source, sink)) {
      // The cursors restart for each new layering, because an edge skipped under the old levels
      // may be usable under the new ones.
      next_ = head_;
      while (int64_t pushed = push(source, sink, std::numeric_limits<int64_t>::max()))
        total += pushed;
    }
    return total;
  }

 private:
  struct edge {
    int32_t to;
    int32_t next;
    int64_t capacity;
  };

  // Breadth-first search over edges with capacity left. It returns false once the sink is out of
  // reach, which is the sign that the flow is maximal.
  bool levels(int32_t source, int32_t sink) {
    std::fill(level_.begin(), level_.end(), -1);
    std::queue<int32_t> queue;
    level_[source] = 0;
    queue.push(source);
    while (!queue.empty()) {
      const int32_t node = queue.front();
      queue.pop();
      for (int32_t e = head_[node]; e >= 0; e = edges_[e].next) {
        if (edges_[e].capacity > 0 && level_[edges_[e].to] < 0) {
          level_[edges_[e].to] = level_[node] + 1;
          queue.push(edges_[e].to);
        }
      }
    }
    return level_[sink] >= 0;
  }

  // The layered graph is at most four levels deep, so the recursion stays shallow.
  int64_t push(int32_t node, int32_t sink, int64_t limit) {
    if (node == sink) return limit;
    // `e` is a reference into next_, so advancing it also moves the node's cursor. Edges that led
    // nowhere are not tried again in this round. On success the function returns before advancing,
    // since the same edge may still have capacity.
    for (int32_t& e = next_[node]; e >= 0; e = edges_[e].next) {
      edge& forward = edges_[e];
      if (forward.capacity <= 0 || level_[forward.to] != level_[node] + 1) continue;
      const int64_t pushed = push(forward.to, sink, std::min(limit, forward.capacity));
      if (pushed > 0) {
        forward.capacity -= pushed;
        // Capacity given back on the reverse edge lets a later path undo this choice, which is how
        // a row assigned to one key can be moved to another.
        edges_[e ^ 1].capacity += pushed;
        return pushed;
      }
    }
    return 0;
  }

  std::vector<edge> edges_;
  std::vector<int32_t> head_;
  std::vector<int32_t> level_;
  std::vector<int32_t> next_;
};

// One distinct column set among the expected rows. The greedy pass draws projection.counts down,
// so the exact matching needs the untouched copy in `planned`.
struct projectionGroup {
  rowProjection projection;
  std::unordered_map<std::string, int64_t> planned;  // the counts before any row was claimed
};

// Whether every expected row can be served by its own read-back row: a maximum matching
// between the expected projection keys (with their counts) and the read-back rows.
bool exactMultisetMatch(const std::vector<projectionGroup>& groups,
                        const std::vector<const Row*>& actual, const fieldMap& fields,
                        valueKeyer& keyer) {
  std::vector<std::unordered_map<std::string, int32_t>> nodes(groups.size());
  // Nodes are numbered source, sink, then one per projection key, then one per read-back row. With
  // two keys and two rows the keys are 2 and 3, firstRow is 4, the rows are 4 and 5, and the graph
  // has six nodes.
  int32_t next = 2;  // 0 source, 1 sink
  int64_t wanted = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (const auto& [key, count] : groups[g].planned) {
      nodes[g].emplace(key, next++);
      wanted += count;
    }
  }
  const int32_t firstRow = next;
  flowGraph graph(static_cast<size_t>(firstRow) + actual.size());
  for (size_t g = 0; g < groups.size(); ++g)
    for (const auto& [key, count] : groups[g].planned) graph.add(0, nodes[g].at(key), count);
  for (size_t g = 0; g < groups.size(); ++g) {
    projectionKeyer projector(groups[g].projection.columns, fields);
    for (size_t r = 0; r < actual.size(); ++r) {
      const std::string* key = projector(*actual[r], keyer);
      if (key == nullptr) continue;
      const auto found = nodes[g].find(*key);
      // A key is linked to each row it could be served by. The edge from the source carries the
      // key's count, so a key planned twice needs two different rows.
      if (found != nodes[g].end()) graph.add(found->second, firstRow + static_cast<int32_t>(r), 1);
    }
  }
  // Capacity 1 into the sink is what stops one read-back row from serving two expected rows.
  for (size_t r = 0; r < actual.size(); ++r) graph.add(firstRow + static_cast<int32_t>(r), 1, 1);
  // The flow can never exceed `wanted`, the sum of the capacities leaving the source; reaching it
  // means that every expected row has a row of its own.
  return graph.maxFlow(0, 1) == wanted;
}

// Whether each column set holds the next: then a read-back row claimed by a wider set is
// interchangeable, for every narrower set, with any other row it could have claimed, and the
// greedy pass decides exactly.
bool nested(const std::vector<projectionGroup>& groups) {
  // Relies on the groups being sorted widest first. Comparing neighbours is enough because
  // inclusion is transitive. std::includes also needs each column list sorted, so it depends on a
  // Row being iterated in column order.
  for (size_t i = 1; i < groups.size(); ++i) {
    const auto& wider = groups[i - 1].projection.columns;
    const auto& narrower = groups[i].projection.columns;
    if (!std::includes(wider.begin(), wider.end(), narrower.begin(), narrower.end())) return false;
  }
  return true;
}

// Succeeds when each expected row gets a read-back row of its own. Surplus read-back rows do not
// make it fail; verifyDataRows rules those out by comparing the row counts first.
Status unkeyedRows(const std::vector<const Row*>& expected, const std::vector<const Row*>& actual,
                   const fieldMap& fields) {
  valueKeyer keyer;
  // 1. One group per column set, in order of first appearance.
  std::vector<projectionGroup> groups;
  std::vector<projectionKeyer> projectors;  // by order of appearance
  std::unordered_map<std::string, size_t> groupOf;
  std::string signature;
  for (const Row* row : expected) {
    signature.clear();
    for (const auto& [column, value] : *row) {
      signature += column;
      // The terminator keeps column sets apart: without it {ab, c} and {a, bc} would both give the
      // signature "abc" and share a group.
      signature.push_back('\0');
    }
    auto [at, added] = groupOf.try_emplace(signature, groups.size());
    if (added) {
      projectionGroup group;
      group.projection.columns.reserve(row->size());
      for (const auto& [column, value] : *row) group.projection.columns.emplace_back(column);
      // The projector takes its own copy of the column list, so moving `group` on the next step
      // does not affect it.
      projectors.emplace_back(group.projection.columns, fields);
      groups.push_back(std::move(group));
    }
    // Taken only after the possible push_back, which may reallocate `groups` and would leave an
    // earlier reference dangling.
    projectionGroup& group = groups[at->second];
    const std::string* key = projectors[at->second](*row, keyer);
    // An expected value that cannot be encoded can be matched by nothing.
    if (key == nullptr) return Fail(std::string(kUnkeyedMismatch));
    // Duplicates are counted, not merged: two identical expected rows require two matching
    // read-back rows.
    ++group.projection.counts[*key];
  }
  for (auto& group : groups) group.planned = group.projection.counts;
  // 2. Widest first, keeping the order of appearance among equals.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return a.projection.columns.size() > b.projection.columns.size();
  });
  // 3. and 4.
  std::vector<bool> used(actual.size(), false);
  bool greedyFailed = false;
  for (auto& group : groups) {
    // A new projector is built because sorting has moved the groups, while `projectors` still
    // follows the order of first appearance.
    projectionKeyer projector(group.projection.columns, fields);
    auto& counts = group.projection.counts;
    for (size_t r = 0; r < actual.size(); ++r) {
      if (used[r]) continue;
      const std::string* key = projector(*actual[r], keyer);
      if (key == nullptr) continue;
      const auto found = counts.find(*key);
      // Once a key's count is used up, further rows with that key stay unclaimed and remain
      // available to the narrower groups.
      if (found == counts.end() || found->second <= 0) continue;
      --found->second;
      used[r] = true;
    }
    if (std::any_of(counts.begin(), counts.end(), [](const auto& c) { return c.second != 0; })) {
      greedyFailed = true;
      break;
    }
  }
  // Success of the greedy pass is conclusive, but failure may not be. Take expected rows {a:1} and
  // {b:1} and read-back rows {a:1, b:1} and {a:1, b:2}. Group {a} claims the first row, and
  // nothing is left with b = 1. The matching gives the second row to {a} and the first to {b}, for
  // a flow of 2 out of 2 wanted.
  if (!greedyFailed) return {};
  // Column sets that do not nest: a wider set may have claimed a row that only a narrower one
  // could use, while an equally good row was left. Decide by a full matching instead.
  if (!nested(groups) && exactMultisetMatch(groups, actual, fields, keyer)) return {};
  return Fail(std::string(kUnkeyedMismatch));
}

Result<std::set<std::string>> preservedFields(const PlanTable& plan, const PlanConfig& config,
                                              const verifySuppliers& suppliers) {
  // All three functions must be present before preservation is attempted. With any of them
  // missing, a plan that shows any sign of preservation is refused, and the rest continue with an
  // empty set.
  if (suppliers.preservedLocalFieldsForExecution != nullptr &&
      suppliers.preservableLocalFields != nullptr && suppliers.verifyPreservedLocalWires != nullptr)
    return suppliers.preservedLocalFieldsForExecution(plan, config);
  const auto asked = config.PreserveLocalFields.find(plan.Name);
  if ((asked != config.PreserveLocalFields.end() && asked->second) ||
      !plan.PreservedFields.empty() || plan.UnmatchedSourceRows != 0)
    return Fail(std::string(kPreservationUnsupported));
  return std::set<std::string>{};
}

// Every expected row holds a non-null value in each key column.
bool canMatchAllRowsByPrimary(const std::vector<const Row*>& rows,
                              const std::vector<std::string>& keys) {
  // Without key columns nothing can be paired by key. An empty list of rows does pass when there
  // are key columns, and the keyed path then has no expected row to compare.
  if (keys.empty()) return false;
  for (const Row* row : rows) {
    for (const auto& key : keys) {
      const auto found = row->find(key);
      if (found == row->end() || found->second.isNull()) return false;
    }
  }
  return true;
}

}  // namespace

// ---- fingerprints ----

Result<std::string> Fingerprint(const domain::DbTable& table) {
  // Rows are left out of the copy and enter the document as hashes instead. Columns keep their
  // given order, so reordering them changes the fingerprint, whereas reordering indexes or foreign
  // keys does not.
  domain::DbTable copy;
  copy.Name = table.Name;
  copy.Comment = table.Comment;
  copy.Kind = table.Kind;
  copy.Columns = table.Columns;
  copy.Definition = table.Definition;
  // By name; equal names (which catalogs do not produce) by their whole definition, so that
  // the order a reader listed them in never shows.
  const auto sortByName = [](auto& list) -> Status {
    using item = typename std::remove_reference_t<decltype(list)>::value_type;
    std::vector<std::pair<std::string, item>> keyed;
    keyed.reserve(list.size());
    for (auto& entry : list) {
      auto text = domain::CanonicalJSON(entry);
      // The canonical text must be taken before the entry is moved from, and keeping it beside the
      // entry saves encoding again on each comparison of equal names.
      if (!text) return Fail(std::move(text.error()));
      keyed.emplace_back(std::move(*text), std::move(entry));
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.second.Name != b.second.Name) return a.second.Name < b.second.Name;
      return a.first < b.first;
    });
    list.clear();
    for (auto& [text, entry] : keyed) list.push_back(std::move(entry));
    return {};
  };
  copy.Indexes = table.Indexes;
  copy.ForeignKeys = table.ForeignKeys;
  if (auto st = sortByName(copy.Indexes); !st) return Fail(std::move(st.error()));
  if (auto st = sortByName(copy.ForeignKeys); !st) return Fail(std::move(st.error()));

  // Keeps rows that were not read apart from a table without rows: the first is written as null,
  // the second as an empty array.
  std::optional<std::vector<std::string>> hashes;
  if (table.Rows) {
    hashes.emplace();
    hashes->reserve(table.Rows->size());
    std::string text;
    for (const auto& row : *table.Rows) {
      text.clear();
      if (auto st = platform::json::Marshal(row, text, kCanonical); !st)
        return Fail(std::move(st.error()));
      hashes->push_back(platform::crypto::SHA256Hex(text));
    }
    // Sorting makes the row order irrelevant, while duplicates still count because each row keeps
    // its own hash in the list.
    std::sort(hashes->begin(), hashes->end());
  }

  std::string document;
  platform::json::Writer w(document, kCanonical);
  w.beginObject();
  w.key("Table");
  platform::json::Encode(w, copy);
  w.key("Rows");
  if (hashes) {
    w.beginArray();
    for (const auto& hash : *hashes) w.string(hash);
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
  // The writer's status is checked once at the end, before hashing, so a document that failed to
  // encode yields an error and not a fingerprint.
  if (auto st = w.status(); !st) return Fail(std::move(st.error()));
  return platform::crypto::SHA256Hex(document);
}

// ---- values and rows ----

std::optional<std::string> verificationValue(const platform::json::Value& value,
                                             const fieldType& field) {
  valueKeyer keyer;
  std::string out;
  if (!keyer.into(value, field, out)) return std::nullopt;
  return out;
}

bool rowMatches(const Row& expected, const Row* actual, const fieldMap& fields) {
  valueKeyer keyer;
  return matches(expected, actual, fields, keyer);
}

std::optional<std::string> projectionKey(const Row& row, const std::vector<std::string>& columns,
                                         const fieldMap& fields) {
  valueKeyer keyer;
  projectionKeyer projector(columns, fields);
  const std::string* key = projector(row, keyer);
  if (key == nullptr) return std::nullopt;
  // Returns a copy, since the pointer refers to a buffer inside the local projector.
  return *key;
}

Status verifyUnkeyedRows(const std::vector<Row>& expected, const std::vector<Row>& actual,
                         const fieldMap& fields) {
  std::vector<const Row*> e, a;
  e.reserve(expected.size());
  a.reserve(actual.size());
  for (const auto& row : expected) e.push_back(&row);
  for (const auto& row : actual) a.push_back(&row);
  return unkeyedRows(e, a, fields);
}

// ---- metadata ----

Status verifyMetadata(const domain::DbTable& expected, const domain::DbTable& actual,
                      const PlanConfig& config, const sameColumnFunc& sameColumn) {
  // 1.
  if (primaryColumnNames(expected) != primaryColumnNames(actual))
    return Fail("目标表主键定义与预期不一致");
  // 2.
  for (const auto& column : expected.Columns) {
    // The check runs one way: each expected column must exist in the actual table, but additional
    // actual columns are accepted. Indexes are treated alike. The meaning of "same" comes from the
    // caller, which passes a different comparison for newly created tables.
    const bool found = std::any_of(
        actual.Columns.begin(), actual.Columns.end(),
        [&](const auto& c) { return c.Name == column.Name && sameColumn(column, c, config); });
    if (!found) return Fail(Sprintf("目标字段 %s 的定义与预期不一致", column.Name));
  }
  // 3.
  for (const auto& index : expected.Indexes) {
    // Primary indexes are skipped, as the key columns and their order were already compared in
    // step 1.
    if (index.Primary) continue;
    const bool found =
        std::any_of(actual.Indexes.begin(), actual.Indexes.end(),
                    [&](const auto& i) { return i.Name == index.Name && indexesEqual(index, i); });
    if (!found) return Fail(Sprintf("目标索引 %s 的定义与预期不一致", index.Name));
  }
  // 4.
  if (!foreignKeysCovered(expected.ForeignKeys, actual.ForeignKeys))
    return Fail("目标外键定义与预期不一致");
  // 5.
  if (expected.Kind == "view" && expected.Definition != actual.Definition)
    return Fail("目标视图定义与预期不一致");
  return {};
}

// ---- rows ----

Status verifyDataRows(const PlanTable& plan, const PlanConfig& config,
                      const std::vector<Row>& actualRows) {
  return verifyDataRows(plan, config, actualRows, engineVerifySuppliers());
}

Status verifyDataRows(const PlanTable& plan, const PlanConfig& config,
                      const std::vector<Row>& actualRows, const verifySuppliers& suppliers) {
  if (!plan.Target) return Fail(std::string(kIncomplete));
  const domain::DbTable& target = *plan.Target;
  // 1.
  const fieldMap fields = dataColumns(target.Columns, config.TargetEngine, config.TargetMode);
  const std::vector<std::string> keys = primaryColumnNames(target);
  static const std::vector<Row> noRows;
  static const std::vector<DataChange> noChanges;
  // Binds to the plan's rows or to a static empty list without copying, because pointers to these
  // rows are kept in `expected`. VerifyTable lets the snapshot be absent only for truncate-insert,
  // where the old rows play no part.
  const std::vector<Row>& targetRows = target.Rows ? *target.Rows : noRows;
  const std::vector<DataChange>& changes = plan.Data ? *plan.Data : noChanges;
  // Checked for every change up front, since the steps below dereference After unconditionally.
  for (const auto& change : changes)
    if (!change.After) return Fail(std::string(kChangeWithoutAfter));

  // 2.
  std::vector<const Row*> expected;
  if (plan.WriteMode == "insert" || plan.WriteMode == "truncate-insert") {
    // A plain insert keeps the old rows, so 3 snapshot rows and 2 changes make 5 expected rows;
    // truncate-insert expects only the 2.
    if (plan.WriteMode == "insert") {
      expected.reserve(targetRows.size() + changes.size());
      for (const auto& row : targetRows) expected.push_back(&row);
    }
    for (const auto& change : changes) expected.push_back(&*change.After);
  } else if (plan.WriteMode == "upsert") {
    auto index = lookupRows(targetRows, keys, fields);
    if (!index) return Fail(std::move(index.error()));
    // Maps a key to its slot in `expected`. The views own no text, so the key text behind them
    // must outlive this map.
    std::unordered_map<std::string_view, size_t> position;
    expected.reserve(index->size() + changes.size());
    for (const auto& entry : index->entries()) {
      position.emplace(*entry.key, expected.size());
      expected.push_back(entry.row);
    }
    for (const auto& change : changes) {
      // A change whose key is known replaces that row in place; otherwise it is appended. Snapshot
      // keys A and B with changes to B and C give A, the new B and C, so 3 rows. If two changes
      // share a key, the later one wins.
      const auto [at, added] = position.try_emplace(change.Key, expected.size());
      if (added)
        expected.push_back(&*change.After);
      else
        expected[at->second] = &*change.After;
    }
  } else {
    return Fail("写入方式无效，无法核验");
  }

  // 3.
  if (actualRows.size() != expected.size())
    return Fail(Sprintf("目标表回读得到 %d 行，预期为 %d 行", actualRows.size(), expected.size()));

  const bool preserving = !plan.PreservedFields.empty();
  if (preserving && suppliers.verifyPreservedLocalWires == nullptr)
    return Fail(std::string(kPreservationUnsupported));

  // 4.
  if (canMatchAllRowsByPrimary(expected, keys)) {
    auto index = lookupRows(actualRows, keys, fields);
    if (!index) return Fail(std::move(index.error()));
    compoundKeyer keyer(keys, fields);
    if (preserving) {
      // Walks the snapshot rows, not the expected ones, because the preserved values to compare
      // with are those held before the write. A row that was not read back is passed on as an
      // empty row, leaving the verdict to the supplier.
      for (const auto& row : targetRows) {
        const compoundKeyResult& key = keyer(row);
        if (!key.ok || key.hasNull) return Fail(std::string(kNoLocalKey));
        const Row* readBack = index->find(key.key);
        if (auto st = suppliers.verifyPreservedLocalWires(plan.PreservedFields, row,
                                                          readBack ? *readBack : emptyRow());
            !st)
          return st;
      }
    }
    valueKeyer values;
    std::unordered_set<std::string> seen;
    seen.reserve(expected.size());
    for (const Row* row : expected) {
      const compoundKeyResult& key = keyer(*row);
      // Recording seen keys stops two expected rows from matching the same read-back row. With
      // expected keys 1, 2, 2 and read-back keys 1, 2, 3 the counts agree, and without this test
      // row 3 would go unnoticed.
      if (!key.ok || !seen.insert(key.key).second ||
          !matches(*row, index->find(key.key), fields, values))
        return Fail(std::string(kKeyedMismatch));
    }
    return {};
  }
  // 5.
  if (preserving) return Fail(std::string(kNoLocalKey));
  // 6.
  std::vector<const Row*> actual;
  // The counts are known to be equal by now, so once each expected row is served no read-back row
  // is left over.
  actual.reserve(actualRows.size());
  for (const auto& row : actualRows) actual.push_back(&row);
  return unkeyedRows(expected, actual, fields);
}

// ---- the table ----

const verifySuppliers& engineVerifySuppliers() {
  static const verifySuppliers s{.structure = &engineStructureSuppliers(),
                                 .preservedLocalFieldsForExecution = preservedLocalFieldsForExecution,
                                 .preservableLocalFields = PreservableLocalFields,
                                 .verifyPreservedLocalWires = verifyPreservedLocalWires};
  return s;
}

Status VerifyTable(const PlanTable& plan, const PlanConfig& config, const domain::DbTable& actual) {
  return VerifyTable(plan, config, actual, engineVerifySuppliers());
}

Status VerifyTable(const PlanTable& plan, const PlanConfig& config, const domain::DbTable& actual,
                   const verifySuppliers& suppliers) {
  // Dereferenced before the plan's kind is known, so `structure` must be set for data plans too.
  const structureSuppliers& structure = *suppliers.structure;
  // 1.
  if (actual.Name != plan.Name || actual.Kind != plan.Desired.Kind)
    return Fail("写入后未找到预期类型的目标对象");

  // 2.
  if (config.Kind == "structure") {
    // A plan with a target alters an existing table, so the expectation is derived from the
    // selected actions; without one the table is new and must match Desired.
    if (plan.Target) {
      auto actions = SelectedStructureActions(plan, config, structure);
      if (!actions) return Fail(std::move(actions.error()));
      const structureMetadata metadata = selectedStructureMetadata(plan, *actions);
      // verifyMetadata tolerates extra columns, so a column that the selected actions should have
      // removed has to be looked for here.
      for (const auto& column : actual.Columns) {
        if (metadata.absent.contains(column.Name))
          return Fail(Sprintf("目标字段 %s 存在，与选定的结构变更不一致", column.Name));
      }
      return verifyMetadata(metadata.expected, actual, config,
                            [&](const auto& a, const auto& b, const auto& c) {
                              return columnsEqual(a, b, c, structure);
                            });
    }
    return verifyMetadata(plan.Desired, actual, config,
                          [&](const auto& a, const auto& b, const auto& c) {
                            return newStructureColumnsEqual(a, b, c, structure);
                          });
  }

  // 3.
  if (config.Kind != "data" || !plan.Target || !actual.Rows ||
      (plan.WriteMode != "truncate-insert" && !plan.Target->Rows))
    return Fail(std::string(kIncomplete));
  // 3.1 A data write must leave the structure as it was.
  if (auto st = verifyMetadata(*plan.Target, actual, config,
                               [&](const auto& a, const auto& b, const auto& c) {
                                 return columnsEqual(a, b, c, structure);
                               });
      !st)
    return st;
  // 3.2
  auto preserved = preservedFields(plan, config, suppliers);
  if (!preserved) return Fail(std::move(preserved.error()));
  // 3.3
  if (!preserved->empty()) {
    // A non-empty set can only come from the branch of preservedFields that required all three
    // functions, so this one is present. The fields are worked out again from the columns just
    // read back, and the list must equal the planned one, order included.
    const std::vector<std::string> now =
        suppliers.preservableLocalFields(plan.Source.Columns, actual.Columns, config.SourceEngine,
                                         config.SourceMode, config.TargetEngine, config.TargetMode);
    if (now != plan.PreservedFields) return Fail("目标本地字段的原生目录类型已经变化，无法核验");
  }
  // 3.4
  return verifyDataRows(plan, config, *actual.Rows, suppliers);
}

}  // namespace vorn::transfer
