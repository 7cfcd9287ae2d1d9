/*
 * Decides which target columns of instance-bound types a table sync can leave untouched, and
 * checks before writing that a plan does so. Column checks feed a table-level list, which the plan
 * and the engine settings narrow further; at execution the list is computed again and must equal
 * the one stored in the plan. The row check then rebuilds the result of each update from the
 * current target row and compares it with the planned row. Kept values are compared through a JSON
 * text form, and a value that has none counts as a failure. No state is held between calls apart
 * from constant tables.
 */
#include "transfer/local_fields.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "domain/pg_baselines.h"
#include "platform/json/record.h"
#include "platform/text/format.h"
#include "platform/text/string_map.h"
#include "platform/text/unicode.h"
#include "transfer/catalog_references.h"
#include "transfer/helpers.h"
#include "transfer/manual_columns.h"
#include "transfer/row_keys.h"
#include "transfer/verify.h"

namespace vorn::transfer {

using platform::Fail;
using platform::Result;
using platform::Sprintf;
using platform::Status;

namespace {

// The tests compare these messages literally, so a change of wording has to be made there too.
constexpr std::string_view kCannotKeep = "当前目标不能保留本地字段，请重新比对";
constexpr std::string_view kNotConfirmed = "计划缺少保留目标本地字段的确认，请重新比对";
constexpr std::string_view kIncomplete = "保留目标本地字段需要完整比对来源和目标数据";
constexpr std::string_view kUnmatchedChanged = "跳过的来源行已经变化，请重新比对";
constexpr std::string_view kOnlyMatchedUpdates = "保留目标本地字段仅允许更新主键已匹配的已有行";
constexpr std::string_view kAfterDiffers = "更新计划的目标读回值与实际字段变更不一致";


// The lookup is exact: callers pass the name in lower case, without schema or array brackets.
bool localTypeName(std::string_view name) {
  static const std::unordered_set<std::string_view> names{
      "tid", "xid",       "cid",           "oid",           "bfile",
      "xid32", "oidvector", "refcursor", "txid_snapshot", "oidvector_extend"};
  return names.contains(name);
}

// Scalars are recognised by type name alone; arrays count only on an engine of the PostgreSQL
// family.
bool protectedType(std::string_view type, std::string_view engine) {
  return domain::PGProtectedScalarType(type) || isProtectedPGArray(type, engine);
}

// An integer written as JSON: an optional minus and digits only.
bool integerText(std::string_view s) {
  // Only one minus is dropped, so "-42" passes while "-" and "--1" fail.
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool verifiedLocalColumn(const domain::Column& column) {
  // A generated, identity or key column, or one with its own type dependency, is refused before
  // its type is parsed.
  if (column.PrimaryKey || column.Generated || !column.Identity.empty() || column.PGType ||
      !validIdentifier(column.Name))
    return false;
  // Anything that modifies the type rules it out, such as the length in bfile(1), as does a second
  // array dimension, as in oid[][].
  const typeParts parts = parseType(column.Type);
  if (!parts.parameters.empty() || !parts.suffix.empty() || !parts.lengthUnit.empty() ||
      parts.dimensions > 1)
    return false;
  std::string_view upper = parts.name;
  // The prefix is 11 characters long; "PG_CATALOG.XID" and "XID" both end up as "xid".
  if (upper.starts_with("PG_CATALOG.")) upper.remove_prefix(11);
  std::string name = platform::text::ASCIILower(upper);
  if (!localTypeName(name)) return false;
  // PostgreSQL names an array type after its element with a leading underscore, so oid[] has to be
  // recorded as "pg_catalog._oid"; "pg_catalog.oid" would not match.
  if (parts.dimensions == 1) name.insert(name.begin(), '_');
  return column.PGLocalType == "pg_catalog." + name;
}

bool isProtectedPGArray(std::string_view type, std::string_view engine) {
  if (!domain::PGFamilyEngine(engine)) return false;
  const typeParts parts = effectiveParts(type, engine);
  return parts.dimensions >= 1 &&
         (parts.name == "BYTEAWITHOUTORDERCOL" || parts.name == "BYTEAWITHOUTORDERWITHEQUALCOL");
}

std::vector<std::string> PreservableLocalFields(const std::vector<domain::Column>& sourceColumns,
                                                const std::vector<domain::Column>& targetColumns,
                                                std::string_view sourceEngine, std::string_view sourceMode,
                                                std::string_view targetEngine, std::string_view targetMode) {
  // 1.
  if (sourceEngine != targetEngine || !domain::PGFamilyEngine(sourceEngine) ||
      !pgCatalogReferenceModesMatch(sourceMode, targetMode))
    return {};
  // 2.
  std::unordered_map<std::string_view, const domain::Column*> targets;
  // The map holds views and pointers into targetColumns, which must outlive it. Of two columns
  // with the same name the first is kept.
  for (const domain::Column& c : targetColumns) {
    if (protectedType(c.Type, targetEngine)) return {};
    targets.try_emplace(c.Name, &c);
  }
  // 3.
  std::vector<std::string> fields;
  for (const domain::Column& source : sourceColumns) {
    if (protectedType(source.Type, sourceEngine)) return {};
    const auto found = targets.find(source.Name);
    const domain::Column* target = found != targets.end() ? found->second : nullptr;
    // A failed status from pgManualColumnIssue marks the column as one that cannot simply be
    // copied. Without a namesake on the target, targetIssue stays false and the source alone
    // decides.
    const bool sourceIssue = !pgManualColumnIssue(source, sourceEngine, "");
    const bool targetIssue = target != nullptr && !pgManualColumnIssue(*target, targetEngine, "");
    if (!sourceIssue && !targetIssue) continue;
    // One side's instance-bound column without a proved namesake of the same catalog type
    // would have to be copied or left inconsistent: the table keeps nothing.
    if (target == nullptr || !sourceIssue || !targetIssue || !verifiedLocalColumn(source) ||
        !verifiedLocalColumn(*target) || source.PGLocalType != target->PGLocalType)
      return {};
    fields.push_back(source.Name);
  }
  // 4.
  std::sort(fields.begin(), fields.end());
  // The sorted order matters to preservedLocalFieldsForExecution, which compares this list element
  // by element with the stored one.
  return fields;
}

std::vector<std::string> localPreservationCandidates(const PlanTable& plan, const PlanConfig& config) {
  if (config.Kind != "data" || !plan.Target || plan.Target->Kind != "table" ||
      plan.WriteMode != "upsert")
    return {};
  // A table without an entry is treated like one whose entry is false.
  const auto allowed = config.AllowPreservingFields.find(plan.Name);
  if (allowed == config.AllowPreservingFields.end() || !allowed->second) return {};
  if (!domain::PGProtectedBaseline(config.SourceEngine, config.SourceMode, config.SourceVersion) ||
      !domain::PGProtectedBaseline(config.TargetEngine, config.TargetMode, config.TargetVersion))
    return {};
  // The vectors must hold the same names in the same order. A table without a key is refused,
  // since its rows could not be matched.
  const std::vector<std::string> keys = primaryColumnNames(*plan.Target);
  if (keys.empty() || keys != primaryColumnNames(plan.Source)) return {};
  std::vector<std::string> fields =
      PreservableLocalFields(plan.Source.Columns, plan.Target->Columns, config.SourceEngine,
                             config.SourceMode, config.TargetEngine, config.TargetMode);
  // verifiedLocalColumn goes by the PrimaryKey flag; this also tests the key list that rows are
  // matched by. One key column among the fields empties the whole result.
  for (const std::string& field : fields)
    if (std::find(keys.begin(), keys.end(), field) != keys.end()) return {};
  return fields;
}

Result<std::set<std::string>> preservedLocalFieldsForExecution(const PlanTable& plan,
                                                               const PlanConfig& config) {
  // 1.
  if (const auto asked = config.PreserveLocalFields.find(plan.Name);
      asked != config.PreserveLocalFields.end() && asked->second) {
    // The list is computed afresh rather than taken from the plan, so a change of schema, version
    // or permission since planning shows up as a difference.
    std::vector<std::string> candidates = localPreservationCandidates(plan, config);
    std::string mode;
    if (config.WriteModes) {
      if (const auto found = config.WriteModes->find(plan.Name); found != config.WriteModes->end())
        mode = found->second;
    }
    // No entry in WriteModes leaves mode empty, which is accepted like "upsert". The comparison
    // has to come before the strings are moved out of candidates below.
    if (candidates.empty() || candidates != plan.PreservedFields || plan.NonTransactional ||
        !(mode.empty() || mode == "upsert"))
      return Fail(std::string(kCannotKeep));
    return std::set<std::string>(std::make_move_iterator(candidates.begin()),
                                 std::make_move_iterator(candidates.end()));
  }
  // 2.
  if (!plan.PreservedFields.empty() || plan.UnmatchedSourceRows != 0)
    return Fail(std::string(kNotConfirmed));
  return std::set<std::string>{};
}

// Strings keep their JSON quotes, so the string "5" and the number 5 differ, as do the string
// "null" and a null.
std::optional<std::string> localWireValue(const platform::json::Value& value) {
  switch (value.kind()) {
    case platform::json::Value::Kind::Null:
      return std::string("null");
    case platform::json::Value::Kind::Number:
      // Rows hold every number as its text; only integers are values of the local types, a
      // fraction or exponent is a floating-point reading that cannot prove anything.
      if (!integerText(value.numberText())) return std::nullopt;
      // The digits are returned as they stand, not parsed, so integers beyond 64 bits lose
      // nothing.
      return std::string(value.numberText());
    case platform::json::Value::Kind::String: {
      auto text = platform::json::Marshal(value);
      if (!text) return std::nullopt;
      return std::move(*text);
    }
    default:
      return std::nullopt;
  }
}

// Stops at the first field that fails. A field missing from both rows fails too, because no value
// was seen; passing one row as both arguments therefore tests that its fields are present and
// comparable.
Status verifyPreservedLocalWires(const std::vector<std::string>& fields, const domain::Row& before,
                                 const domain::Row& after) {
  for (const std::string& field : fields) {
    const auto a = before.find(field);
    const auto b = after.find(field);
    std::optional<std::string> wa, wb;
    if (a != before.end()) wa = localWireValue(a->second);
    if (b != after.end()) wb = localWireValue(b->second);
    if (!wa || !wb || *wa != *wb)
      return Fail(Sprintf("无法核验目标本地字段 %s 保持原值", field));
  }
  return {};
}

// The checks run from the whole table down to single changes, and the first failure is returned.
// The steps for single changes rely on the two row indexes built first.
Result<std::vector<DataChange>> validatePreservedChanges(const PlanTable& plan,
                                                         const fieldMap& fields) {
  // 1.
  if (!plan.Source.Rows || !plan.Target || !plan.Target->Rows)
    return Fail(std::string(kIncomplete));
  const domain::DbTable& target = *plan.Target;

  // 2.
  const std::vector<std::string> keys = primaryColumnNames(target);
  auto targetIndex = lookupRows(*target.Rows, keys, fields);
  if (!targetIndex) return Fail(std::move(targetIndex.error()));
  auto sourceIndex = lookupRows(*plan.Source.Rows, keys, fields);
  if (!sourceIndex) return Fail(std::move(sourceIndex.error()));

  // 3.
  int64_t unmatched = 0;
  // With source keys 1, 2, 3 and target keys 1, 2 the count is 1, and the plan must have recorded
  // the same 1.
  for (const auto& entry : sourceIndex->entries())
    if (!targetIndex->contains(*entry.key)) ++unmatched;
  if (unmatched != plan.UnmatchedSourceRows) return Fail(std::string(kUnmatchedChanged));

  // 4.
  for (const domain::Row& row : *target.Rows)
    if (auto st = verifyPreservedLocalWires(plan.PreservedFields, row, row); !st)
      return Fail(std::move(st.error()));

  // 5.
  std::set<std::string, std::less<>> readOnly(plan.PreservedFields.begin(),
                                              plan.PreservedFields.end());
  // Key, kept and generated columns share one set, so a single lookup decides whether a write is
  // allowed.
  readOnly.insert(keys.begin(), keys.end());
  std::vector<std::string_view> generated;
  for (const domain::Column& c : target.Columns) {
    if (!c.Generated) continue;
    readOnly.insert(c.Name);
    if (!c.PrimaryKey) generated.push_back(c.Name);
  }

  // 6.
  static const std::vector<DataChange> none;
  // Both arms are const lvalues, so the reference binds without copying the changes; the static
  // empty vector stands in for a plan without data.
  const std::vector<DataChange>& changes = plan.Data ? *plan.Data : none;
  platform::text::StringSet seen;
  seen.reserve(changes.size());
  // Equal hashes of two rows that cannot be encoded would prove nothing: such a row fails.
  auto sameRow = [](const domain::Row& a, const domain::Row& b) -> Result<bool> {
    auto ha = hashJSON(a);
    if (!ha) return Fail(std::move(ha.error()));
    auto hb = hashJSON(b);
    if (!hb) return Fail(std::move(hb.error()));
    return *ha == *hb;
  };
  for (const DataChange& change : changes) {
    const domain::Row* current = targetIndex->find(change.Key);
    // The key enters seen only once the tests before it have passed; a second change for the same
    // key makes emplace report false and is refused.
    if (change.Status != "update" || !sourceIndex->contains(change.Key) || current == nullptr ||
        !seen.emplace(change.Key).second || change.Before.empty() || !change.After)
      return Fail(std::string(kOnlyMatchedUpdates));
    auto unchanged = sameRow(*current, change.Before);
    if (!unchanged) return Fail(std::move(unchanged.error()));
    if (!*unchanged) return Fail(std::string(kOnlyMatchedUpdates));
    // 6.1
    if (auto st = verifyPreservedLocalWires(plan.PreservedFields, *current, *change.After); !st)
      return Fail(std::move(st.error()));
    // 6.2
    domain::Row expected = *current;
    // Generated non-key columns are left out because the write does not determine their values;
    // the planned row must lack them as well.
    for (std::string_view column : generated) expected.erase(column);
    // Without a write, the planned row has to equal the current one, less those generated columns.
    if (change.Write) {
      for (const auto& [column, value] : *change.Write) {
        if (readOnly.contains(column))
          return Fail(Sprintf("同步计划试图写入只读字段 %s，请重新比对", column));
        expected.insert_or_assign(column, value);
      }
    }
    // 6.3
    auto planned = sameRow(expected, *change.After);
    if (!planned) return Fail(std::move(planned.error()));
    if (!*planned) return Fail(std::string(kAfterDiffers));
  }

  // 7.
  auto constraints = constraintsFor(target, fields);
  if (!constraints) return Fail(std::move(constraints.error()));
  // Ordering can still fail, for instance when updates exchange values under a unique index.
  return validateAndOrderUpsert(changes, *targetIndex, *constraints, fields);
}

}  // namespace vorn::transfer
