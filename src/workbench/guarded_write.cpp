/*
 * Applies one planned table change to a target database, with the checks that must hold before,
 * during and after it. writeTarget drives the rest: it builds the statements, opens a transaction
 * when they allow one, checks and re-reads the target, compares it with the plan, has the caller
 * record the state before the write, then executes and commits. The checks share that transaction,
 * so what they saw is what the statements act on. A failure before the first statement reports the
 * target as unchanged; a later one needs a successful rollback to say so.
 */
#include "workbench/guarded_write.h"

#include <algorithm>
#include <utility>

#include "database/catalog_refs.h"
#include "platform/text/format.h"
#include "transfer/catalog_references.h"
#include "transfer/diff.h"
#include "transfer/manual_columns.h"
#include "transfer/opengauss_native.h"
#include "transfer/plan.h"
#include "transfer/statements.h"
#include "transfer/verify.h"
#include "workbench/connections.h"
#include "workbench/fault_point.h"

namespace vorn::workbench {

using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Sprintf;
using platform::Status;
namespace sql = platform::sql;

namespace {

constexpr std::string_view kNothingToDo = "此表没有可执行的操作。";
constexpr std::string_view kTargetChanged = "目标在预览后发生变化，请重新比对。";
constexpr std::string_view kIntentNotStored = "无法保存写入前的恢复记录。";
constexpr std::string_view kCountMismatch = "数据库影响行数与预览不一致。";
// A prefix: the message of the failed statement is appended to it.
constexpr std::string_view kUncertain = "目标操作结果待核验。";
constexpr std::string_view kVerifyUncertain = "目标字段操作结果待核验，请重新读取目标库。";
constexpr std::string_view kCommitUnknown = "未收到明确的提交结果，请重新读回目标库。";
constexpr std::string_view kEngineChanged = "目标数据库版本或兼容模式已变化，请重新比对。";


// The user message of a database failure after `prefix`; the failure stays reachable as the
// cause, but its own text (which may quote the server) is not shown.
Error databaseMessage(const Error& err, std::string_view prefix = {}) {
  return Error::Wrap(std::string(prefix) + classifyDatabaseFailure(err, "").message, err);
}

// Makes a failed fingerprint an empty value, which callers take as a reason to stop:
// sameFingerprint counts it as a mismatch, and writeTarget refuses to write without a hash of the
// existing table.
std::optional<std::string> fingerprintOf(const domain::DbTable& table) {
  auto fp = transfer::Fingerprint(table);
  if (!fp) return std::nullopt;
  return std::move(*fp);
}

// Fingerprints of both tables that agree; a failure on either side is no match.
bool sameFingerprint(const domain::DbTable& a, const domain::DbTable& b) {
  auto x = fingerprintOf(a);
  auto y = fingerprintOf(b);
  return x && y && *x == *y;
}

// The structure of a table compared without its rows; the rows are moved aside and back, so a
// re-read table of many rows is not copied.
bool sameStructure(const domain::DbTable& planned, domain::DbTable& current) {
  domain::DbTable expected = planned;  // a plan's target of truncate-insert holds no rows
  expected.Rows.reset();
  auto rows = std::exchange(current.Rows, std::nullopt);
  const bool same = sameFingerprint(expected, current);
  // The rows must be back before returning, because writeTarget later counts them to record how
  // many a truncate clears.
  current.Rows = std::move(rows);
  return same;
}

// For truncate-insert only the structure has to match, as rows changed since the preview are
// removed anyway. The table is taken by mutable reference so that sameStructure can set its rows
// aside; matchesPreview gives the same answer for a const table at the price of a copy.
bool previewMatches(const transfer::PlanTable& table, std::optional<domain::DbTable>& current) {
  if (table.WriteMode == "truncate-insert" && table.Target && current) return sameStructure(*table.Target, *current);
  return matchTarget(table, current);
}

// Absent row data counts as no inserts. Without inserts no new keys arrive, so writeTarget leaves
// the sequences alone.
bool hasInserts(const transfer::PlanTable& table) {
  if (!table.Data) return false;
  return std::any_of(table.Data->begin(), table.Data->end(),
                     [](const transfer::DataChange& c) { return c.Status == "insert"; });
}

// One boolean answer of a query.
Result<bool> queryBool(const platform::Context& ctx, database::Adapter& adapter, sql::Tx* tx, std::string_view query,
                       platform::sql::Args args) {
  bool answer = false;
  if (auto st = adapter.on(tx).QueryRowContext(ctx, query, args).Scan(answer); !st) return Fail(st.error());
  return answer;
}

// Asks whether the table is an ordinary, permanent one that is neither parent nor child in an
// inheritance tree and has no row policies. Row policies matter because they could hide rows from
// the length check that follows. openGauss marks partitioning in parttype and lists policies in a
// catalog of its own, so it gets different conditions; the last parenthesis closes the outer
// EXISTS.
std::string plainTableQuery(std::string_view engine) {
  std::string q =
      "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind = 'r' AND c.relpersistence = 'p' "
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhrelid = c.oid OR i.inhparent = c.oid)";
  if (engine == domain::EngineOpenGauss) {
    q += " AND c.parttype = 'n' AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_rlspolicy p WHERE p.polrelid = c.oid)";
  } else {
    q += " AND NOT c.relrowsecurity";
  }
  return q + ")";
}

// True only for an existing user column on which nothing depends except its own default. A missing
// column therefore gives false just like a used one. A serial column also fails: its default is
// exempt, but the sequence it owns depends on the column too. The positive attnum excludes system
// columns.
constexpr std::string_view kDroppableColumnQuery =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a "
    "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2 AND a.attname = $3 AND a.attnum > 0 AND NOT a.attisdropped "
    "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d "
    "WHERE d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.refobjid = c.oid "
    "AND d.refobjsubid = a.attnum "
    "AND NOT (d.classid = 'pg_catalog.pg_attrdef'::pg_catalog.regclass AND EXISTS ("
    "SELECT 1 FROM pg_catalog.pg_attrdef ad WHERE ad.oid = d.objid AND ad.adrelid = c.oid "
    "AND ad.adnum = a.attnum))))";

// The ascending sequences owned by columns of a table: quoted name, column and increment.
constexpr std::string_view kOwnedSequencesQuery =
    "SELECT pg_catalog.quote_ident(sn.nspname) || '.' || pg_catalog.quote_ident(s.relname), a.attname, "
    "(pg_catalog.pg_sequence_parameters(s.oid)).increment "
    "FROM pg_catalog.pg_depend d "
    "JOIN pg_catalog.pg_class s ON s.oid = d.objid AND s.relkind = 'S' "
    "JOIN pg_catalog.pg_namespace sn ON sn.oid = s.relnamespace "
    "JOIN pg_catalog.pg_class t ON t.oid = d.refobjid "
    "JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = t.oid AND a.attnum = d.refobjsubid "
    "WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass "
    "AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass "
    "AND d.deptype IN ('a', 'i') AND d.refobjsubid > 0 AND tn.nspname = $1 AND t.relname = $2 "
    "ORDER BY a.attnum, 1";

}  // namespace

// Absence is a state of its own: a table missing both in the plan and now is a match, as for one
// still to be created. If only one side has it, the table appeared or vanished since the preview.
bool matchTarget(const transfer::PlanTable& table, const std::optional<domain::DbTable>& current) {
  if (!table.Target && !current) return true;
  if (!table.Target || !current) return false;
  return sameFingerprint(*table.Target, *current);
}

bool matchesPreview(const transfer::PlanTable& table, const std::optional<domain::DbTable>& current) {
  if (table.WriteMode == "truncate-insert" && table.Target && current) {
    // Copied with its rows, since sameStructure temporarily empties the table it is given.
    domain::DbTable structure = *current;
    return sameStructure(*table.Target, structure);
  }
  return matchTarget(table, current);
}

// Confirms that the selected column drops and shortenings can still be done without losing data or
// breaking dependents. The order counts: the lock comes first, so that the answers read under it
// still hold when the caller alters the table in the same transaction. Without a transaction the
// lock would end with its own statement, hence the refusal.
Status checkOptionalStructureChanges(const platform::Context& ctx, database::Adapter& adapter, sql::Tx* tx,
                                     std::string_view engine, std::string_view schema, std::string_view table,
                                     const std::vector<transfer::StructureAction>& optional) {
  // 1.
  if (tx == nullptr || !domain::PGFamilyEngine(engine)) return Fail("当前目标库无法在事务中核对所选字段变更。");
  // 2.
  const std::string qualified = adapter.Qualified(schema, table);
  // This mode keeps out readers and writers until the transaction ends, so no longer value and no
  // new dependent can slip in between the checks and the change.
  if (auto locked = tx->ExecContext(ctx, "LOCK TABLE ONLY " + qualified + " IN ACCESS EXCLUSIVE MODE"); !locked)
    return Fail(databaseMessage(locked.error(), "无法锁定目标表以核对所选字段。"));
  // 3.
  const std::string s(schema), t(table);
  auto plain = queryBool(ctx, adapter, tx, plainTableQuery(engine), {s, t});
  if (!plain) return Fail(databaseMessage(plain.error(), "无法核对目标表类型。"));
  if (!*plain) return Fail("目标表有分区、继承或行访问策略，或不是普通表，请在目标库核对后处理。");
  // 4.
  for (const auto& action : optional) {
    if (action.Change == "drop") {
      auto free = queryBool(ctx, adapter, tx, kDroppableColumnQuery, {s, t, action.Column});
      if (!free) return Fail(databaseMessage(free.error(), Sprintf("无法核对字段 %s 的依赖。", action.Column)));
      if (!*free) return Fail(Sprintf("字段 %s 已变化或仍被其他数据库对象使用，无法删除。", action.Column));
    } else if (action.Change == "modify") {
      // The comparison is strict: with a limit of 20, a value of 20 passes and one of 21 blocks
      // the change. Byte limits use octet_length, because two Chinese characters in UTF-8 count as
      // 2 characters but 6 bytes. NULL values and empty tables block nothing. The column name has
      // to be quoted into the text, while the limit can be bound.
      const std::string query = "SELECT EXISTS (SELECT 1 FROM " + qualified + " WHERE " +
                                (action.ByteLimit ? "pg_catalog.octet_length" : "pg_catalog.char_length") +
                                "(CAST(" + database::Quote(engine, action.Column) + " AS pg_catalog.text)) > $1)";
      auto longer = queryBool(ctx, adapter, tx, query, {static_cast<int64_t>(action.CharacterLimit)});
      if (!longer)
        return Fail(databaseMessage(longer.error(), Sprintf("无法核对字段 %s 的已有数据长度。", action.Column)));
      if (*longer)
        return Fail(Sprintf("字段 %s 有数据超过拟采用的长度 %d，无法缩短。", action.Column, action.CharacterLimit));
    }
  }
  return {};
}

// Compares the catalog objects named by the source table with the identifiers recorded at preview.
// A table without such references passes even when there is no transaction, so the caller can run
// this for every data plan.
Status recheckPGCatalogReferences(const platform::Context& ctx, database::Adapter& adapter, sql::Tx* tx,
                                  const transfer::PlanTable& table, const transfer::PlanConfig& config) {
  for (const auto& ref : transfer::PGCatalogReferences(table.Source)) {
    // The map is keyed by the reference's wire form. A missing or empty entry fails, as there
    // would be nothing to verify against.
    const auto expected = config.PGReferenceOIDs.find(ref.Wire());
    if (tx == nullptr || expected == config.PGReferenceOIDs.end() || expected->second.empty())
      return Fail(Sprintf("缺少目录引用 %s.%s 的预览核验结果，请重新比对", ref.Schema, ref.Name));
    if (auto verified = database::VerifyPGCatalogReference(adapter, ctx, tx, ref, expected->second); !verified)
      return Fail(Errorf("目录引用 %s.%s 无法在执行前核验，请重新比对。%w", ref.Schema, ref.Name, verified.error()));
  }
  return {};
}

// Moves lagging sequences past the highest key in the table. It must run after the inserts and in
// their transaction, so that the maximum includes the new rows.
Status advanceOwnedSequences(const platform::Context& ctx, database::Adapter& adapter, sql::Tx& tx,
                             std::string_view schema, std::string_view table) {
  struct owned {
    std::string sequence, column;
    int64_t increment = 0;
  };
  // The list is collected first and the result set closed at the end of the inner block, because
  // the updates below use the same transaction.
  std::vector<owned> sequences;
  {
    auto rows = tx.QueryContext(ctx, kOwnedSequencesQuery, {std::string(schema), std::string(table)});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      owned o;
      if (auto st = rows->Scan(o.sequence, o.column, o.increment); !st) return st;
      // Descending sequences are left out: for them the maximum says nothing about the next value.
      if (o.increment > 0) sequences.push_back(std::move(o));
    }
    // Next returns false both at the end and on an error; only this check tells a complete list
    // from a cut one.
    if (auto st = rows->Err(); !st) return st;
  }
  const std::string qualified = adapter.Qualified(schema, table);
  // With a last value of 5, already called, and an increment of 1, the next value is 6: a maximum
  // of 5 changes nothing, while 40 sets the sequence to 40 and the next key is 41. A fresh
  // sequence at 1 with a maximum of 1 is marked as called and then gives 2. An empty table has a
  // NULL maximum, so no row qualifies and setval does not run. The sequence name goes in unquoted
  // because the catalog query has already quoted it.
  for (const auto& o : sequences) {
    // The sequence's next value is its last one when it was never called, else one step on. Only
    // a maximum that has reached it moves the sequence, always forward.
    const std::string query = "SELECT pg_catalog.setval(CAST($1 AS pg_catalog.regclass), m.v, true) FROM "
                              "(SELECT pg_catalog.max(" + adapter.Quote(o.column) + ") AS v FROM " + qualified +
                              ") m, " + o.sequence +
                              " s WHERE m.v >= CASE WHEN s.is_called THEN s.last_value + $2 ELSE s.last_value END";
    if (auto moved = tx.ExecContext(ctx, query, {o.sequence, o.increment}); !moved) return Fail(moved.error());
  }
  return {};
}

targetWrite writeTarget(const platform::Context& ctx, database::Adapter& adapter, const domain::Scope& target,
                        const transfer::PlanTable& table, const transfer::PlanConfig& config, bool present,
                        const recordIntentFunc& recordIntent, const tableStateFunc& tableState) {
  // The flag says whether the target may have changed. False promises that nothing of this write
  // remains; true with an error means the outcome has to be read from the target; true without an
  // error is success.
  auto unchanged = [](Error e) { return targetWrite{false, std::move(e)}; };
  auto uncertain = [](Error e) { return targetWrite{true, std::move(e)}; };

  // 1.
  auto built = transfer::BuildChanges(table, config);
  // Built before a transaction is opened, so a plan that cannot be turned into statements never
  // touches the target.
  if (!built) return unchanged(built.error());
  std::vector<transfer::Statement> statements = std::move(*built);
  if (statements.empty()) return unchanged(Error(std::string(kNothingToDo)));

  // 2.
  std::vector<transfer::StructureAction> optional;
  if (config.Kind == "structure" && config.StructureColumns.contains(table.Name)) {
    auto selected = transfer::SelectedStructureActions(table, config);
    if (!selected) return unchanged(selected.error());
    // Only optional actions are kept. Having any changes the isolation level, adds the locking
    // check and requires a read-back before the commit.
    for (auto& action : *selected)
      if (action.Optional) optional.push_back(std::move(action));
  }

  // 3.
  const bool ocean = config.TargetEngine == domain::EngineOceanBase;
  const bool truncate = table.WriteMode == "truncate-insert";
  // OceanBase commits structure statements implicitly, so a transaction around them would promise
  // a rollback that cannot happen. For other plans a single non-transactional statement is enough
  // to start without one.
  const bool transactional =
      !(config.Kind == "structure" && ocean) &&
      std::none_of(statements.begin(), statements.end(), [](const auto& s) { return s.NonTransactional; });
  std::optional<sql::Tx> tx;  // rolled back by its destructor on every way out unless committed
  if (transactional) {
    // The cases with preserved fields or optional changes first lock the table and then read it.
    // Read Committed gives those reads a fresh snapshot, so they see what others committed while
    // the lock was awaited. The remaining cases rely on Serializable to detect conflicting
    // concurrent writes.
    const sql::TxOptions options{.Isolation = !table.PreservedFields.empty() || !optional.empty()
                                                  ? sql::IsolationLevel::ReadCommitted
                                                  : sql::IsolationLevel::Serializable,
                                 .ReadOnly = false};
    auto begun = adapter.BeginTx(ctx, options);
    if (!begun) return unchanged(databaseMessage(begun.error()));
    tx = std::move(*begun);
  }
  // Evaluated at each use, since the transaction may begin only after a truncate; the read-back
  // must then run inside it to see the uncommitted rows. Null means the call runs outside a
  // transaction.
  auto txp = [&]() -> sql::Tx* { return tx ? &*tx : nullptr; };
  const std::string& schema = target.Schema;

  // 4. and 5.
  if (!optional.empty()) {
    // Comes before the other reads of the target so that they happen under its lock.
    if (auto st = checkOptionalStructureChanges(ctx, adapter, txp(), config.TargetEngine, schema, table.Name, optional);
        !st)
      return unchanged(st.error());
  }
  // 6.
  if (!table.PreservedFields.empty()) {
    // Preserved fields are confirmed by reading them back, and a wrong result can only be undone
    // while the transaction is open.
    if (!tx) return unchanged(Error("保留目标字段需要在同一事务内执行并读回。"));
    auto ok = adapter.CheckLocalFieldUpdateTarget(ctx, txp(), schema, table.Name, config.TargetVersion,
                                                  config.TargetMode);
    if (!ok) return unchanged(databaseMessage(ok.error(), "无法锁定并核对保留字段的目标表。"));
    if (!*ok) return unchanged(Error("目标表定义或数据库环境已变化，无法确认保留字段，请重新比对。"));
  }
  // 7.
  const bool protectedColumns = transfer::UsesPGProtectedStorage(table);
  // Kept in a variable because the same condition later calls for a read-back.
  if (protectedColumns) {
    auto ok = adapter.CheckPGProtectedTarget(ctx, txp(), config.TargetVersion, config.TargetMode);
    if (!ok) return unchanged(databaseMessage(ok.error(), "无法重新核对目标密态列环境。"));
    if (!*ok) return unchanged(Error(std::string(kEngineChanged)));
  }
  // 8.
  if (transfer::UsesOpenGaussSparseStorage(table)) {
    auto ok = adapter.CheckOpenGaussSparseTarget(ctx, txp(), config.TargetVersion, config.TargetMode);
    if (!ok) return unchanged(databaseMessage(ok.error(), "无法重新核对目标稀疏向量环境。"));
    if (!*ok) return unchanged(Error(std::string(kEngineChanged)));
  }
  // 9.
  if (config.Kind == "data") {
    if (auto st = recheckPGCatalogReferences(ctx, adapter, txp(), table, config); !st) return unchanged(st.error());
  }
  // 10.
  if (truncate) {
    // A foreign key from another table could block the emptying or, with cascading deletes, remove
    // that table's rows too.
    auto referenced = adapter.HasIncomingForeignKey(ctx, txp(), schema, table.Name);
    if (!referenced) return unchanged(databaseMessage(referenced.error(), "无法检查引用目标表的外键。"));
    if (*referenced) return unchanged(Error("目标表被外键引用，无法清空，请重新比对。"));
  }

  // 11.
  auto current = tableState(ctx, adapter, txp(), target, table.Name, config.Kind, present);
  if (!current) return unchanged(current.error());
  // 12.
  if (!previewMatches(table, *current)) return unchanged(Error(std::string(kTargetChanged)));

  // 13. An existing table whose fingerprint cannot be computed has no before state to settle
  // against later; an empty hash would claim it did not exist.
  std::string beforeHash;
  std::optional<int64_t> rowsCleared;
  if (*current) {
    auto fp = fingerprintOf(**current);
    if (!fp) return unchanged(Error(std::string(kIntentNotStored)));
    beforeHash = std::move(*fp);
    // Only a truncate of an existing table records a count; a table read without rows counts as 0.
    // For other modes the value stays empty.
    if (truncate) rowsCleared = (*current)->Rows ? static_cast<int64_t>((*current)->Rows->size()) : 0;
  }
  // Must be stored before the first statement: if the process dies during the write, this record
  // is what the target can be compared with. If storing fails, nothing has run yet.
  if (auto st = recordIntent(beforeHash, rowsCleared); !st)
    return unchanged(Error::Wrap(std::string(kIntentNotStored), st.error()));
  faultPoint("intent-saved");
  // The DELETE that empties an OceanBase table in the transaction removes exactly the rows re-read.
  if (truncate && ocean && config.Kind == "data" && statements.front().SQL.starts_with("DELETE FROM "))
    statements.front().ExpectAffected = rowsCleared.value_or(0);

  // 14.
  bool afterTruncate = false;
  // The end of the write after a failed statement: unchanged only when a transaction held
  // everything that ran and its rollback went through.
  auto statementFailed = [&](const Error& text) {
    bool clean = false;
    if (tx) {
      clean = tx->Rollback().has_value();
      tx.reset();
    }
    if (clean && !afterTruncate) return unchanged(text);
    return uncertain(Error::Wrap(std::string(kUncertain) + text.message(), text));
  };
  // Take a non-transactional TRUNCATE followed by two INSERTs. The first pass runs on the adapter
  // and sets afterTruncate, the second opens a transaction, and both inserts share it up to the
  // commit. If the last insert fails, the first is rolled back but the table stays emptied, so the
  // result is uncertain.
  for (size_t i = 0; i < statements.size(); ++i) {
    const transfer::Statement& statement = statements[i];
    // 14.1
    if (afterTruncate && !tx) {
      auto begun = adapter.BeginTx(ctx, sql::TxOptions{.Isolation = sql::IsolationLevel::Serializable});
      if (!begun) return uncertain(databaseMessage(begun.error()));
      tx = std::move(*begun);
    }
    // 14.2
    auto result = tx ? tx->ExecContext(ctx, statement.SQL, statement.Args)
                     : adapter.ExecContext(ctx, statement.SQL, statement.Args);
    // 14.3 and 14.4
    if (!result) return statementFailed(databaseMessage(result.error()));
    // The statement succeeded but hit another number of rows than planned, for example 0 instead
    // of 1 because the row is gone. It is treated like a failed statement and rolled back where
    // possible. Statements without an expected count skip this.
    if (statement.ExpectAffected && result->RowsAffected != *statement.ExpectAffected)
      return statementFailed(Error(std::string(kCountMismatch)));
    if (faultPointsArmed()) faultPoint("statement:" + std::to_string(i + 1));
    // 14.5
    if (statement.NonTransactional && truncate) afterTruncate = true;
  }
  // A copy with explicit keys leaves the sequences of serial and identity columns behind; the
  // next generated key would collide with a copied row.
  if (tx && config.Kind == "data" && domain::PGFamilyEngine(config.TargetEngine) && hasInserts(table)) {
    if (auto st = advanceOwnedSequences(ctx, adapter, *tx, schema, table.Name); !st)
      return statementFailed(databaseMessage(st.error()));
  }

  // 15.
  if (protectedColumns || !table.PreservedFields.empty() || !optional.empty() ||
      transfer::UsesNewOwnedSequences(table, config)) {
    std::optional<Error> failed;
    // Read before the commit, so that a mismatch can still be rolled back. The table is passed as
    // present because the statements must have left one, even if it did not exist before.
    auto back = tableState(ctx, adapter, txp(), target, table.Name, config.Kind, true);
    if (!back) {
      failed = back.error();
    } else if (!*back) {
      failed = Error("目标表未读回。");
    } else if (auto st = transfer::VerifyTable(table, config, **back); !st) {
      failed = st.error();
    }
    if (failed) {
      // Without a transaction there is nothing to roll back, so this is false and the result is
      // uncertain. Only after a successful rollback is the specific failure reported.
      const bool clean = tx && tx->Rollback().has_value();
      tx.reset();
      if (!clean) return uncertain(Error(std::string(kVerifyUncertain)));
      return unchanged(*failed);
    }
  }

  // 16.
  faultPoint("before-commit");
  if (tx) {
    // A commit error does not prove that nothing was written: the server may have committed and
    // the reply been lost. Hence the uncertain result, with no rollback or retry. Without a
    // transaction the statements have already taken effect one by one.
    if (auto committed = tx->Commit(); !committed)
      return uncertain(Error::Wrap(std::string(kCommitUnknown), committed.error()));
  }
  faultPoint("after-commit");
  // 17.
  return targetWrite{true, std::nullopt};
}

}  // namespace vorn::workbench
