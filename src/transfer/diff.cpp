/*
 * Turns the differences between a desired table and an existing or absent target into SQL steps
 * and into messages for differences that need manual work. planStructure runs blocking checks
 * first, then handles columns, the new table, foreign keys and indexes, and passes an existing
 * table without recorded issues on to planColumnDrops. These functions share one PlanTable and
 * append to its Structure and StructureIssues lists, so statement order in the code is step order
 * in the plan. Overloads without a suppliers argument use the engine's function table; a null
 * check entry there selects a simpler fallback or skips the check.
 */
#include "transfer/diff.h"

#include <re2/re2.h>

#include <map>
#include <optional>
#include <set>

#include "domain/pg_baselines.h"
#include "platform/crypto/hash.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "transfer/helpers.h"
#include "transfer/manual_columns.h"
#include "transfer/opengauss_native.h"

namespace vorn::transfer {

namespace text = platform::text;
using domain::EngineKingbaseES;
using domain::EngineOceanBase;
using platform::Fail;
using platform::Sprintf;

namespace {

// nextval of a quoted sequence name cast to regclass, optionally qualified with pg_catalog.
const RE2& sequenceDefaultPattern() {
  // The pattern is compiled once, on the first call. The anchors reject any surrounding
  // expression: nextval('s'::regclass) matches, nextval('s'::regclass) + 1 does not. A doubled
  // quote inside the name is accepted as part of it.
  static const RE2 pattern(
      R"((?i)^(?:pg_catalog\.)?nextval\(\s*'([^']|'')+'\s*::\s*(?:pg_catalog\.)?regclass\s*\)$)");
  return pattern;
}

// Every column of the source, the desired table and the target (when there is one).
template <class Visit>
bool anyPlanColumn(const PlanTable& plan, Visit visit) {
  // The walk stops at the first column for which visit returns true, so a visitor that captures a
  // name reports the first hit in the order source, desired, target.
  for (const auto& c : plan.Source.Columns)
    if (visit(c)) return true;
  for (const auto& c : plan.Desired.Columns)
    if (visit(c)) return true;
  if (plan.Target) {
    for (const auto& c : plan.Target->Columns)
      if (visit(c)) return true;
  }
  return false;
}

// The NUL separator keeps lists apart that would otherwise join to the same text: {"ab","c"} and
// {"a","bc"} give different strings. An empty list gives an empty string.
std::string joinNUL(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += names[i];
  }
  return out;
}

// "ENUM", "SET" or "" for an OceanBase declaration. Without the choice topic the parsed name
// decides; the members are compared in full either way.
std::string oceanChoiceKindOf(std::string_view type, const typeSuppliers& types) {
  if (types.oceanChoiceKind != nullptr) return types.oceanChoiceKind(type);
  const std::string name = parseType(type).name;
  return name == "ENUM" || name == "SET" ? name : std::string();
}

// Both columns must carry their choice details. Two columns that both lack them are not equal, so
// an unknown member list is treated as a difference.
bool equivalentOceanChoices(const domain::Column& a, const domain::Column& b) {
  return a.OceanChoices && b.OceanChoices && a.OceanChoices->Charset == b.OceanChoices->Charset &&
         a.OceanChoices->Collation == b.OceanChoices->Collation &&
         a.OceanChoices->Members == b.OceanChoices->Members;
}

bool typesEqual(const domain::Column& a, const domain::Column& b, const PlanConfig& config,
                const structureSuppliers& suppliers) {
  const typeSuppliers& types = *suppliers.ddl->types;
  // A PGType on one side only is a difference. With one on both sides, the dependency fields as
  // well as namespace and name must agree, and if either supplier function is null the columns
  // count as different.
  if (a.PGType || b.PGType) {
    if (!a.PGType || !b.PGType || suppliers.pgDependencyColumnField == nullptr ||
        suppliers.compatiblePGDependency == nullptr)
      return false;
    return suppliers.compatiblePGDependency(suppliers.pgDependencyColumnField(a, config),
                                            suppliers.pgDependencyColumnField(b, config)) &&
           a.PGType->Namespace == b.PGType->Namespace && a.PGType->Name == b.PGType->Name;
  }
  if (config.TargetEngine == EngineOceanBase) {
    // One choice column is enough to enter this comparison. ENUM against a plain type compares
    // "ENUM" with "" and fails, while two plain types fall through to the general comparison.
    const std::string ka = oceanChoiceKindOf(a.Type, types);
    const std::string kb = oceanChoiceKindOf(b.Type, types);
    if (!ka.empty() || !kb.empty()) return ka == kb && equivalentOceanChoices(a, b);
  }
  // Types are compared through targetTypeParts under the plan's config, not as raw text, so two
  // different spellings are equal when they yield the same parts.
  return targetTypeParts(a.Type, config, types) == targetTypeParts(b.Type, config, types);
}

// The parameter is taken by value, so the caller's column keeps its default.
domain::Column withoutDefault(domain::Column column) {
  column.DefaultValue.reset();
  return column;
}

void addIssue(PlanTable& plan, std::string text) {
  if (!plan.StructureIssues) plan.StructureIssues.emplace();
  plan.StructureIssues->push_back(std::move(text));
}

void addAction(PlanTable& plan, StructureAction action) {
  if (!plan.Structure) plan.Structure.emplace();
  plan.Structure->push_back(std::move(action));
}

// An absent list and an empty list both mean no issues. The second case matters because
// planStructure creates the list before anything has gone wrong.
bool hasIssues(const PlanTable& plan) {
  return plan.StructureIssues && !plan.StructureIssues->empty();
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// can be kept.
const structureSuppliers& engineStructureSuppliers() {
  // Each topic sets its entry here when it becomes part of the engine.
  static const structureSuppliers suppliers{
      .ddl = &engineDDLSuppliers(),
      .checkPGProtectedPlan = checkPGProtectedPlan,
      .checkOpenGaussSparsePlan = checkOpenGaussSparsePlan,
      .pgManualColumnIssue = pgManualColumnIssue,
      .pgDependencyColumnField = pgDependencyColumnField,
      .compatiblePGDependency = compatiblePGDependency,
  };
  return suppliers;
}

// ---- special columns ----

platform::Status protectedColumnsCheck(const PlanTable& plan, const PlanConfig& config,
                                       const structureSuppliers& suppliers) {
  // A supplied check decides alone and the scan below is skipped. Without one, a single protected
  // column in the source, desired or target table is enough to fail.
  if (suppliers.checkPGProtectedPlan != nullptr)
    return suppliers.checkPGProtectedPlan(plan, config);
  std::string column;
  if (anyPlanColumn(plan, [&](const domain::Column& c) {
        if (!domain::PGProtectedScalarType(c.Type)) return false;
        column = c.Name;
        return true;
      }))
    return Fail(Sprintf("字段 %s 是密态字段，当前版本暂不支持同步，需要手工处理", column));
  return {};
}

platform::Status sparseVectorCheck(const PlanTable& plan, const PlanConfig& config,
                                   const structureSuppliers& suppliers) {
  if (suppliers.checkOpenGaussSparsePlan != nullptr)
    return suppliers.checkOpenGaussSparsePlan(plan, config);
  std::string column;
  if (anyPlanColumn(plan, [&](const domain::Column& c) {
        // This is an exact, case-sensitive match, so it relies on parseType returning the name in
        // upper case with its schema.
        if (parseType(c.Type).name != "PG_CATALOG.SPARSEVEC") return false;
        column = c.Name;
        return true;
      }))
    return Fail(
        Sprintf("字段 %s 是 openGauss 稀疏向量，当前版本暂不支持同步，需要手工处理", column));
  return {};
}

// ---- comparisons ----

bool columnsEqual(const domain::Column& a, const domain::Column& b, const PlanConfig& config) {
  return columnsEqual(a, b, config, engineStructureSuppliers());
}

bool columnsEqual(const domain::Column& a, const domain::Column& b, const PlanConfig& config,
                  const structureSuppliers& suppliers) {
  // Protected storage must match exactly before types are looked at; equal types and qualifiers
  // cannot make up for a difference here.
  if (a.PGProtectedStorage != b.PGProtectedStorage) return false;
  if (!typesEqual(a, b, config, suppliers)) return false;
  return columnQualifiersEqual(a, b, config.TargetEngine, *suppliers.ddl);
}

// The name is not compared, because planStructure has already paired the two indexes by name.
bool indexesEqual(const domain::DbIndex& a, const domain::DbIndex& b) {
  return a.Unique == b.Unique && a.Partial == b.Partial && a.Columns == b.Columns;
}

// The test runs one way: extra keys in present are ignored, and an empty wanted list is covered.
// The name is part of the match, so the same relation under another name is not found. For a new
// table present is empty, so any wanted key makes the result false.
bool foreignKeysCovered(const std::vector<domain::ForeignKey>& wanted,
                        const std::vector<domain::ForeignKey>& present) {
  for (const auto& w : wanted) {
    bool found = false;
    for (const auto& p : present) {
      if (p.Name == w.Name && p.ReferencedSchema == w.ReferencedSchema &&
          p.ReferencedTable == w.ReferencedTable && p.Columns == w.Columns &&
          p.ReferencedColumns == w.ReferencedColumns) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// ---- owned sequences ----

bool kingbaseOwnedSequence(const domain::Column& column, const PlanConfig& config) {
  return kingbaseOwnedSequence(column, config, engineTypeSuppliers());
}

bool kingbaseOwnedSequence(const domain::Column& column, const PlanConfig& config,
                           const typeSuppliers& types) {
  // Sequence ownership is handled only between two KingbaseES databases; for any other pair the
  // default is treated like an ordinary one.
  if (config.SourceEngine != EngineKingbaseES || config.TargetEngine != EngineKingbaseES)
    return false;
  if (!column.OwnedSequence || !column.DefaultValue || column.Generated ||
      !column.Identity.empty() || column.PGType)
    return false;
  // Only a plain integer qualifies. Array dimensions, type parameters, a suffix or a native
  // Kingbase type rule the column out even when its default is a nextval call.
  const fieldType field = classifyTarget(column.Type, config, types);
  if (field.kind != FieldKind::Integer || field.kingbaseNative || field.parts.dimensions != 0 ||
      !field.parts.parameters.empty() || !field.parts.suffix.empty())
    return false;
  // Trimming is needed because the pattern is anchored at both ends and allows no outer spaces.
  // Both views point into the column's own default, which outlives the match.
  const std::string_view value = text::TrimSpace(*column.DefaultValue);
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), sequenceDefaultPattern());
}

// The name depends only on table and column, so repeated runs produce the same one. The NUL keeps
// ("ab","c") and ("a","bc") from hashing the same input. The result is 9 prefix characters plus 32
// hex digits, 41 in total, however long the inputs are.
std::string ownedSequenceName(std::string_view table, std::string_view column) {
  std::string input;
  input.reserve(table.size() + 1 + column.size());
  input.append(table);
  input.push_back('\0');
  input.append(column);
  return "vorn_seq_" + platform::crypto::SHA256Hex(input).substr(0, 32);
}

bool structureColumnsEqual(const domain::Column& a, const domain::Column& b,
                           const PlanConfig& config) {
  return structureColumnsEqual(a, b, config, engineStructureSuppliers());
}

bool structureColumnsEqual(const domain::Column& a, const domain::Column& b,
                           const PlanConfig& config, const structureSuppliers& suppliers) {
  const typeSuppliers& types = *suppliers.ddl->types;
  // When both defaults are owned sequences they are left out of the comparison. A table created by
  // planStructure has its own sequence name, so comparing the defaults would report a difference
  // on a column that is otherwise the same.
  if (kingbaseOwnedSequence(a, config, types) && kingbaseOwnedSequence(b, config, types))
    return columnsEqual(withoutDefault(a), withoutDefault(b), config, suppliers);
  return columnsEqual(a, b, config, suppliers);
}

bool newStructureColumnsEqual(const domain::Column& a, const domain::Column& b,
                              const PlanConfig& config) {
  return newStructureColumnsEqual(a, b, config, engineStructureSuppliers());
}

bool newStructureColumnsEqual(const domain::Column& a, const domain::Column& b,
                              const PlanConfig& config, const structureSuppliers& suppliers) {
  const typeSuppliers& types = *suppliers.ddl->types;
  // Argument order matters: an owned sequence in a must be matched by one in b. The reverse case
  // is left to structureColumnsEqual, which then compares the defaults as well.
  if (kingbaseOwnedSequence(a, config, types) && !kingbaseOwnedSequence(b, config, types))
    return false;
  return structureColumnsEqual(a, b, config, suppliers);
}

bool UsesNewOwnedSequences(const PlanTable& plan, const PlanConfig& config) {
  // A present target rules this out, in line with planStructure, which creates sequences only
  // along with a new table.
  if (config.Kind != "structure" || plan.Target || plan.Desired.Kind != "table") return false;
  for (const auto& column : plan.Desired.Columns) {
    if (kingbaseOwnedSequence(column, config)) return true;
  }
  return false;
}

// ---- the diff ----

void planStructure(PlanTable& plan, const PlanConfig& config) {
  planStructure(plan, config, engineStructureSuppliers());
}

void planStructure(PlanTable& plan, const PlanConfig& config, const structureSuppliers& suppliers) {
  const std::string& engine = config.TargetEngine;
  const ddlSuppliers& ddl = *suppliers.ddl;
  const domain::DbTable& desired = plan.Desired;
  // This pointer, like those in the two lookup maps below, refers into plan.Target. It stays valid
  // because the steps below add only to the plan's result lists; replacing Target or its vectors
  // midway would leave it dangling.
  const domain::DbTable* target = plan.Target ? &*plan.Target : nullptr;
  // Lists that already exist are kept and appended to, so a second run on the same plan would add
  // its steps and messages again.
  if (!plan.Structure) plan.Structure.emplace();
  if (!plan.StructureIssues) plan.StructureIssues.emplace();

  // 1. and 2.
  if (auto st = protectedColumnsCheck(plan, config, suppliers); !st) {
    // Returning before any column is examined means that this run contributes one message and no
    // SQL.
    addIssue(plan, st.error().message());
    return;
  }
  if (auto st = sparseVectorCheck(plan, config, suppliers); !st) {
    addIssue(plan, st.error().message());
    return;
  }
  // 3. Views never get DDL.
  if (desired.Kind == "view") {
    // The null test must come first, since the later ones read through target. Definitions are
    // compared as exact text, so even a difference in spacing is reported.
    if (target == nullptr || target->Kind != "view" || target->Definition != desired.Definition)
      addIssue(plan, "视图定义存在差异，需要手工处理");
    return;
  }
  // 4.
  if (target != nullptr && target->Kind != "table") {
    addIssue(plan, "目标已有不同类型的同名对象");
    return;
  }
  // 5.
  if (desired.Columns.empty()) {
    addIssue(plan, "包中缺少表字段");
    return;
  }

  // 6. Key order counts.
  const std::vector<std::string> keys = primaryColumnNames(desired);
  // Keys (a, b) and (b, a) join to different strings and raise an issue. Planning goes on so that
  // further differences are collected, but the issue rules out column drops at the end.
  if (target != nullptr && joinNUL(primaryColumnNames(*target)) != joinNUL(keys))
    addIssue(plan, "目标复合主键顺序或字段定义需要手工调整");

  // 7.
  std::map<std::string, const domain::Column*> targetColumns;
  if (target != nullptr) {
    // Lookup is by exact name, so names that differ in case are different columns. If a name
    // occurs twice, the last one wins.
    for (const auto& column : target->Columns) targetColumns.insert_or_assign(column.Name, &column);
  }
  std::vector<std::string> definitions;
  std::vector<StructureAction> sequenceCreations;
  std::vector<StructureAction> sequenceBindings;
  for (const auto& b : desired.Columns) {
    const auto found = targetColumns.find(b.Name);
    const domain::Column* t = found == targetColumns.end() ? nullptr : found->second;

    // 7.1
    if (suppliers.pgManualColumnIssue != nullptr) {
      if (auto manual = suppliers.pgManualColumnIssue(b, engine, ""); !manual) {
        // A column that needs manual work blocks the plan only if there is something to do: an
        // existing column must differ, and a missing one must have a type that safeTypeSQL does
        // not accept.
        const bool blocked = t != nullptr
                                 ? !structureColumnsEqual(b, *t, config, suppliers)
                                 : !safeTypeSQL(b.Type, engine, *ddl.types, *ddl.typeSQL).accepted;
        if (blocked) {
          // Resize or add steps gathered for earlier columns are discarded, so a blocked table
          // does not offer half of its changes. Messages already recorded stay.
          plan.Structure->clear();
          addIssue(plan, manual.error().message());
          return;
        }
      }
    }
    // 7.2
    if (t != nullptr && structureColumnsEqual(b, *t, config, suppliers)) continue;
    // 7.3
    if (t != nullptr) {
      // The current column comes first and the wanted one second. With no resize step available,
      // the difference becomes a message showing both types. Either way the loop moves on, so an
      // existing column cannot reach the code that adds one.
      if (auto action = resizeColumn(*t, b, plan.Name, config, ddl)) {
        addAction(plan, std::move(*action));
      } else {
        plan.addStructureFieldIssue(b.Name, Sprintf("字段 %s 的定义需要手工调整：目标 %s，预期 %s",
                                                    b.Name, t->Type, b.Type));
      }
      continue;
    }
    // 7.5 Only nullable non-key columns are added to an existing table.
    if (target != nullptr && (!b.Nullable || b.PrimaryKey)) {
      // Rows already in the table would have no value for a required or key column at the moment
      // it is added.
      plan.addStructureFieldIssue(b.Name, Sprintf("字段 %s 的定义需要手工调整", b.Name));
      continue;
    }
    // 7.4
    if (b.Identity == "auto_increment" && (keys.empty() || keys.front() != b.Name)) {
      // The column must lead the primary key. With keys (id, tenant) an auto_increment id passes;
      // with (tenant, id), or with no key at all, it is left to manual work.
      addIssue(plan, Sprintf("字段 %s 的自增定义需要主键前缀，请手工核对", b.Name));
      continue;
    }
    const defaultSQL dflt = safeDefault(b.DefaultValue, b, engine, ddl);
    // This must come before columnSQL: the DDL itself could be valid while rows relying on the
    // default would get NULL instead of an empty string. A default that is not accepted passes
    // this test and is left to columnSQL.
    if (dflt.accepted && dflt.sql == "''" && emptyTextBecomesNull(config)) {
      addIssue(plan, Sprintf("目标兼容模式会将字段 %s 的空字符串默认值写成 NULL", b.Name));
      continue;
    }
    // A new table gets a sequence of its own rather than sharing the source's.
    const bool owned = target == nullptr && kingbaseOwnedSequence(b, config, *ddl.types);
    // An owned column is rendered without its default because the source's nextval would point to
    // the source's sequence. The replacement is appended below.
    auto definition = columnSQL(owned ? withoutDefault(b) : b, engine, ddl);
    if (!definition) {
      addIssue(plan, definition.error().message());
      continue;
    }
    if (owned) {
      // The same qualified name serves all three statements. Inside nextval it has to be a quoted
      // string, because the regclass cast resolves a name given as text.
      const std::string sequence = qualify(ownedSequenceName(plan.Name, b.Name), config);
      *definition += " DEFAULT pg_catalog.nextval(" + quoteLiteral(sequence, engine) +
                     "::pg_catalog.regclass)";
      StructureAction creation;
      creation.Label = "新增自增序列 " + b.Name;
      creation.SQL = "CREATE SEQUENCE " + sequence + " START WITH 1 INCREMENT BY 1;";
      creation.SequenceColumn = b.Name;
      sequenceCreations.push_back(std::move(creation));
      StructureAction binding;
      binding.Label = "绑定自增序列 " + b.Name;
      binding.SQL = "ALTER SEQUENCE " + sequence + " OWNED BY " + qualify(plan.Name, config) + "." +
                    quoteIdentifier(b.Name, engine) + ";";
      binding.SequenceColumn = b.Name;
      sequenceBindings.push_back(std::move(binding));
    }
    // An existing table gets a separate ALTER TABLE for each column, which keeps each addition its
    // own step. For a new table the definitions are held back for a single CREATE TABLE.
    if (target != nullptr) {
      StructureAction add;
      add.Label = "新增字段 " + b.Name;
      add.SQL = "ALTER TABLE " + qualify(plan.Name, config) + " ADD COLUMN " + *definition + ";";
      add.Column = b.Name;
      add.Change = "add";
      addAction(plan, std::move(add));
    } else {
      definitions.push_back(std::move(*definition));
    }
  }

  // 8. A new table.
  if (target == nullptr) {
    // On the new-table path nothing has been added to Structure yet, so returning here leaves no
    // partial set of steps.
    for (const auto& key : keys) {
      if (!validIdentifier(key)) {
        addIssue(plan, "来源主键字段定义无效");
        return;
      }
    }
    if (!keys.empty()) {
      std::string primary = "PRIMARY KEY (";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) primary += ", ";
        primary += quoteIdentifier(keys[i], engine);
      }
      primary += ")";
      // The key clause goes in after the column definitions and keeps the order of keys, for
      // example PRIMARY KEY (tenant, id) with each name quoted.
      definitions.push_back(std::move(primary));
    }
    // Sequences must be created before the table, because the regclass cast in a column default
    // needs the sequence to exist when CREATE TABLE runs.
    for (auto& action : sequenceCreations) addAction(plan, std::move(action));
    StructureAction create;
    create.Label = "新增表";
    create.SQL = "CREATE TABLE " + qualify(plan.Name, config) + " (\n  ";
    for (size_t i = 0; i < definitions.size(); ++i) {
      if (i > 0) create.SQL += ",\n  ";
      create.SQL += definitions[i];
    }
    create.SQL += "\n);";
    addAction(plan, std::move(create));
    // Binding has to follow the table, since OWNED BY refers to one of its columns. From then on,
    // dropping that column or table drops the sequence too.
    for (auto& action : sequenceBindings) addAction(plan, std::move(action));
  }

  // 9.
  std::map<std::string, const domain::DbIndex*> targetIndexes;
  if (target != nullptr) {
    for (const auto& index : target->Indexes) targetIndexes.insert_or_assign(index.Name, &index);
  }
  // 10. Foreign keys are never created.
  if (!foreignKeysCovered(desired.ForeignKeys, target != nullptr
                                                   ? target->ForeignKeys
                                                   : std::vector<domain::ForeignKey>{}))
    addIssue(plan, "来源表含有需要手工处理的外键依赖");
  // 11. The primary key is part of CREATE TABLE.
  for (const auto& index : desired.Indexes) {
    if (index.Primary) continue;
    const auto found = targetIndexes.find(index.Name);
    if (found != targetIndexes.end()) {
      // An index that exists under the same name is never rebuilt: it is either equal and skipped,
      // or reported.
      if (!indexesEqual(index, *found->second))
        addIssue(plan, Sprintf("索引 %s 的差异需要手工处理", index.Name));
      continue;
    }
    // A unique index is never added to an existing table.
    if (target != nullptr && index.Unique) {
      // Rows already in the target may contain duplicates, which would make creating the unique
      // index fail.
      addIssue(plan, Sprintf("索引 %s 的差异需要手工处理", index.Name));
      continue;
    }
    auto sql = indexSQL(index, plan.Name, config);
    if (!sql) {
      addIssue(plan, sql.error().message());
      continue;
    }
    StructureAction create;
    create.Label = "新增索引 " + index.Name;
    create.SQL = *sql + ";";
    create.Index = index.Name;
    if (target != nullptr) {
      // Records which indexed columns the target does not have yet. For an index on (a, b) where
      // only a exists, the list is {b}, tying this step to the one that adds b. For a new table it
      // stays empty, as the columns come with CREATE TABLE.
      for (const auto& column : index.Columns) {
        if (!targetColumns.contains(column)) create.RequiresColumns.push_back(column);
      }
    }
    addAction(plan, std::move(create));
  }

  // 12. and 13. Drops are offered only for a table without any issue.
  if (target == nullptr || hasIssues(plan)) return;
  planColumnDrops(plan, config, suppliers);
}

void planColumnDrops(PlanTable& plan, const PlanConfig& config) {
  planColumnDrops(plan, config, engineStructureSuppliers());
}

// Called directly, this function does not look at earlier issues; that condition is applied by
// planStructure before its call.
void planColumnDrops(PlanTable& plan, const PlanConfig& config,
                     const structureSuppliers& suppliers) {
  if (!plan.Target) return;
  const domain::DbTable& target = *plan.Target;
  const std::string& engine = config.TargetEngine;
  std::set<std::string> wanted;
  for (const auto& column : plan.Desired.Columns) wanted.insert(column.Name);
  // Gathers every column used by a target index or foreign key. An index on (a, b) protects both a
  // and b, even if only one of them is no longer wanted.
  std::set<std::string> constrained;
  for (const auto& index : target.Indexes)
    constrained.insert(index.Columns.begin(), index.Columns.end());
  for (const auto& key : target.ForeignKeys)
    constrained.insert(key.Columns.begin(), key.Columns.end());

  for (const auto& column : target.Columns) {
    if (wanted.contains(column.Name)) continue;
    // For an OceanBase target each surplus column becomes a message rather than a DROP. A name
    // that fails validation is also kept out of generated SQL.
    if (engine == EngineOceanBase || !validIdentifier(column.Name)) {
      plan.addStructureFieldIssue(column.Name, "此字段只能在目标库手工删除");
      continue;
    }
    // Only a plain column is offered for dropping. A key, generated or identity column, a default
    // that safeDefault does not accept, or use in an index or foreign key leads to a message
    // instead.
    if (column.PrimaryKey || column.Generated || !column.Identity.empty() ||
        !safeDefault(column.DefaultValue, column, engine, *suppliers.ddl).accepted ||
        constrained.contains(column.Name)) {
      plan.addStructureFieldIssue(column.Name, "字段有索引、约束或生成定义，需要先在目标库核对");
      continue;
    }
    StructureAction drop;
    drop.Label = "删除字段 " + column.Name;
    drop.SQL = "ALTER TABLE " + qualify(plan.Name, config) + " DROP COLUMN " +
               quoteIdentifier(column.Name, engine) + ";";
    drop.Column = column.Name;
    drop.Change = "drop";
    // Dropping a column discards its data, and this is the only step built here that is marked
    // Optional.
    drop.Optional = true;
    addAction(plan, std::move(drop));
  }
}

}  // namespace vorn::transfer
