// The guarded write of one plan table on PostgreSQL standing in for KingbaseES: every refusal
// before the first statement leaves the target and the task untouched, a failing statement in
// the transaction rolls back cleanly, and what committed is exactly what the plan promised.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "closed_loop/pg_loop.h"
#include "database/catalog_refs.h"
#include "transfer/catalog_references.h"
#include "workbench/fault_point.h"
#include "workbench/guarded_write_live.h"

namespace vorn::workbench {
namespace {

using closedloop::ClosedLoopPG;

// Compared in full by expectOutcome, so the text a trigger raises ('no' in the refused insert)
// must not show up in the message.
constexpr const char* kGeneric = "数据库操作失败。请检查连接、所选范围和数据库权限。";

// The defaults describe a data upsert that ends without a change and without a stored intent, so a
// refusal needs little more than its statements and `want`. Designated initializers must follow
// the order of the fields, so a field that moves here breaks the cases that set it.
struct writeCase {
  std::string name;
  std::vector<std::string> source;  // statements in the source schema ($S)
  std::vector<std::string> target;  // statements in the target schema ($S), before planning
  std::string kind = "data";
  std::string mode = "upsert";
  std::vector<std::string> between{};  // in the target after planning
  // Left unset, the config gets no entry for t at all, which is not the same as an entry with an
  // empty list.
  std::optional<std::vector<std::string>> structureColumns{};  // the request's selection of t
  std::string want{};  // the error, "" for success
  bool changed = false;
  bool intent = false;
  // False fits a table that is created: there is no earlier state to hash, so the intent carries
  // an empty BeforeHash.
  bool beforeHash = true;  // with an intent: whether it names a before state
  // Unset and 0 are different outcomes: an upsert or structure write clears nothing and reports no
  // number, while a truncate-insert over an empty table reports 0.
  std::optional<int64_t> rowsCleared{};
  std::string check{};  // a query in the target ($S) answering one text
  std::string checked{};
};

// Each case goes through `run`, which builds both schemas, plans, disturbs the target and writes,
// and then through `expectOutcome`, which holds the answer, the stored intents and the table's
// contents against the case.
class GuardedWritePG : public ClosedLoopPG {
 protected:
  // An ASSERT in execEach leaves only that helper, so callers have to look at HasFatalFailure
  // before they rely on the statements having run.
  void onEach(const std::vector<std::string>& statements, const std::string& schema) {
    live::execEach(*raw, statements, schema);
  }
  // A failing query marks the test as failed without stopping it and gives whatever text was read,
  // normally "".
  std::string text(const std::string& q) { return live::queryText(*raw, q, dst); }

  domain::Scope scope() const { return {.ConnectionID = "target", .Database = closedloop::kDB, .Schema = dst}; }

  // Plans table t, runs the case's changes in between and writes it.
  live::recordedWrite run(const writeCase& c, const tableStateFunc& reader = live::tableStateReader()) {
    // One test runs many cases in the same two schemas. CASCADE also takes the views, functions
    // and triggers of the case before, so names such as `refuse` or `skip` can be created afresh.
    exec("DROP SCHEMA IF EXISTS " + src + " CASCADE");
    exec("DROP SCHEMA IF EXISTS " + dst + " CASCADE");
    exec("CREATE SCHEMA " + src);
    exec("CREATE SCHEMA " + dst);
    onEach(c.source, src);
    onEach(c.target, dst);
    // One check covers both lists, because a fatal failure stays recorded until the test ends.
    if (HasFatalFailure()) return {};
    closedloop::loopResult plan;
    // Both sides use the same adapter, since source and target are two schemas of one database.
    // The plan must be made before `between` runs: that gap is the time in which the target drifts
    // from what was compared.
    live::planTable(adapter, adapter, bg, closedloop::kEngine, src, dst, "t", c.kind, c.mode, plan);
    if (HasFatalFailure()) return {};
    onEach(c.between, dst);
    if (HasFatalFailure()) return {};
    // planTable assigns the whole config, so a selection set any earlier would be lost.
    if (c.structureColumns) plan.config.StructureColumns["t"] = *c.structureColumns;
    // Presence is looked up after `between`, not taken from the plan. For a table dropped in the
    // gap the plan knows a target while this passes false, and for one created in the gap it is
    // the other way round.
    return live::write(adapter, bg, scope(), plan, live::present(adapter, bg, dst, "t"), reader);
  }

  void expectOutcome(const writeCase& c, const live::recordedWrite& w) {
    EXPECT_EQ(live::messageOf(w.result), c.want);
    EXPECT_EQ(w.result.changed, c.changed);
    // Must be fatal, since the lines below index the first intent. It also proves that a refusal
    // before the first statement stored none.
    ASSERT_EQ(w.intents.size(), c.intent ? 1u : 0u);
    if (c.intent) {
      // Both sides are negated: a case with `beforeHash` true wants a hash that is not empty. The
      // value itself is not compared.
      EXPECT_EQ(w.intents[0].BeforeHash.empty(), !c.beforeHash);
      EXPECT_EQ(w.intents[0].RowsCleared, c.rowsCleared);
    }
    // Runs once the write has returned and outside its transaction, so it sees what was committed
    // and nothing that was rolled back.
    if (!c.check.empty()) {
      EXPECT_EQ(text(c.check), c.checked);
    }
  }
};

// A list, so that it can stand as the whole `source` or `target` of a case; where rows follow the
// table, kItems[0] is used instead.
const std::vector<std::string> kItems = {"CREATE TABLE $S.t (id int PRIMARY KEY, v text)"};
// Ordered by id, so the text does not depend on how rows are stored: (2, 'b') and (1, 'a') give
// "1:a,2:b", and an empty table gives "" instead of NULL. A row whose v is NULL would drop out of
// the text.
const std::string kIDs = "SELECT coalesce(string_agg(id::text || ':' || v, ',' ORDER BY id), '') FROM $S.t";

TEST_F(GuardedWritePG, WriteCases) {
  // Expected values follow the target at the time of the write. In the case with changed rows the
  // plan saw only row 7; row 8 is then added and 7 updated, so two rows are cleared, not one.
  // Where a trigger refuses id 2, the insert of id 1 goes with it and the table reads "". Both
  // trigger failures still leave an intent, because it is stored before the statements run, but
  // `changed` stays false after the rollback.
  const std::vector<writeCase> cases = {
      {.name = "no statements: no transaction, no intent",
       .source = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a')"},
       .target = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a')"},
       .want = "此表没有可执行的操作。"},
      {.name = "a table absent in the plan and on the target is created",
       .source = kItems,
       .target = {},
       .kind = "structure",
       .changed = true,
       .intent = true,
       .beforeHash = false,
       .check = "SELECT count(*)::text FROM information_schema.tables WHERE table_schema = '$S'",
       .checked = "1"},
      {.name = "a table gone since the comparison",
       .source = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a')"},
       .target = kItems,
       .between = {"DROP TABLE $S.t"},
       .want = "目标在预览后发生变化，请重新比对。"},
      {.name = "a table new since the comparison",
       .source = kItems,
       .target = {},
       .kind = "structure",
       .between = {"CREATE TABLE $S.t (id int PRIMARY KEY)"},
       .want = "目标在预览后发生变化，请重新比对。"},
      {.name = "truncate-insert over rows changed since the comparison",
       .source = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a'), (2, 'b'), (3, 'c')"},
       .target = {kItems[0], "INSERT INTO $S.t VALUES (7, 'x')"},
       .mode = "truncate-insert",
       .between = {"INSERT INTO $S.t VALUES (8, 'y')", "UPDATE $S.t SET v = 'z' WHERE id = 7"},
       .changed = true,
       .intent = true,
       .rowsCleared = 2,
       .check = kIDs,
       .checked = "1:a,2:b,3:c"},
      {.name = "truncate-insert into an empty table clears 0 rows",
       .source = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a')"},
       .target = kItems,
       .mode = "truncate-insert",
       .changed = true,
       .intent = true,
       .rowsCleared = 0,
       .check = kIDs,
       .checked = "1:a"},
      {.name = "truncate-insert over a changed structure",
       .source = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a')"},
       .target = {kItems[0], "INSERT INTO $S.t VALUES (7, 'x')"},
       .mode = "truncate-insert",
       .between = {"ALTER TABLE $S.t ADD COLUMN w int"},
       .want = "目标在预览后发生变化，请重新比对。",
       .check = kIDs,
       .checked = "7:x"},
      {.name = "an UPDATE that a BEFORE trigger turns into nothing",
       .source = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a'), (2, 'b')"},
       .target = {kItems[0], "INSERT INTO $S.t VALUES (1, 'x')",
                  "CREATE FUNCTION $S.skip() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$",
                  "CREATE TRIGGER skip BEFORE UPDATE ON $S.t FOR EACH ROW EXECUTE FUNCTION $S.skip()"},
       .want = "数据库影响行数与预览不一致。",
       .intent = true,
       .check = kIDs,
       .checked = "1:x"},
      {.name = "an insert that a trigger refuses",
       .source = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a'), (2, 'b')"},
       .target = {kItems[0],
                  "CREATE FUNCTION $S.refuse() RETURNS trigger LANGUAGE plpgsql AS "
                  "$$BEGIN IF NEW.id = 2 THEN RAISE EXCEPTION 'no'; END IF; RETURN NEW; END$$",
                  "CREATE TRIGGER refuse BEFORE INSERT ON $S.t FOR EACH ROW EXECUTE FUNCTION $S.refuse()"},
       .want = kGeneric,
       .intent = true,
       .check = kIDs,
       .checked = ""},
      {.name = "an optional shortening over a longer value",
       .source = {"CREATE TABLE $S.t (id int PRIMARY KEY, v varchar(5))"},
       .target = {"CREATE TABLE $S.t (id int PRIMARY KEY, v varchar(20))", "INSERT INTO $S.t VALUES (1, 'abcdefg')"},
       .kind = "structure",
       .structureColumns = std::vector<std::string>{"v"},
       .want = "字段 v 有数据超过拟采用的长度 5，无法缩短。"},
      {.name = "an optional drop of a column a view uses",
       .source = {"CREATE TABLE $S.t (id int PRIMARY KEY)"},
       .target = {"CREATE TABLE $S.t (id int PRIMARY KEY, extra int)", "CREATE VIEW $S.uses AS SELECT extra FROM $S.t"},
       .kind = "structure",
       .structureColumns = std::vector<std::string>{"extra"},
       .want = "字段 extra 已变化或仍被其他数据库对象使用，无法删除。"},
      {.name = "optional changes the target allows, verified before the commit",
       .source = {"CREATE TABLE $S.t (id int PRIMARY KEY, v varchar(5))"},
       .target = {"CREATE TABLE $S.t (id int PRIMARY KEY, v varchar(20), extra int DEFAULT 3)",
                  "INSERT INTO $S.t VALUES (1, 'abcde')"},
       .kind = "structure",
       .structureColumns = std::vector<std::string>{"v", "extra"},
       .changed = true,
       .intent = true,
       .check = "SELECT string_agg(column_name || ':' || coalesce(character_maximum_length::text, '-'), ',' "
                "ORDER BY ordinal_position) FROM information_schema.columns WHERE table_schema = '$S'",
       .checked = "id:-,v:5"},
      {.name = "truncate-insert of a table a foreign key references",
       .source = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a')"},
       .target = {kItems[0], "INSERT INTO $S.t VALUES (7, 'x')"},
       .mode = "truncate-insert",
       .between = {"CREATE TABLE $S.child (id int REFERENCES $S.t (id))"},
       .want = "目标表被外键引用，无法清空，请重新比对。",
       .check = kIDs,
       .checked = "7:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = run(c);
    if (HasFatalFailure()) return;
    expectOutcome(c, w);
  }
}

// The catalog references of the source rows are proved again inside the transaction against the
// identifiers the comparison found; a reference without one, or with another, refuses the write.
TEST_F(GuardedWritePG, CatalogReferencesAreProvedAgain) {
  // A regclass column stores the identifier of a relation, not its name, so this row depends on an
  // object outside its own table.
  exec("CREATE TABLE " + src + ".referenced (id int)");
  exec("CREATE TABLE " + src + ".t (id int PRIMARY KEY, r regclass)");
  exec("INSERT INTO " + src + ".t VALUES (1, '" + src + ".referenced')");
  auto read = closedloop::readTable(adapter, bg, src, "t");
  ASSERT_TRUE(read) << read.error().message();
  transfer::PlanTable table;
  table.Name = "t";
  // Fills only the DbTable part of Source; whatever else the plan table holds keeps its defaults.
  static_cast<domain::DbTable&>(table.Source) = std::move(*read);
  const auto refs = transfer::PGCatalogReferences(table.Source);
  ASSERT_EQ(refs.size(), 1u);
  // With no transaction and no expected identifier this looks up the current one. The server
  // assigns it when the table is created, so the cases below cannot hold a fixed number.
  auto oid = database::VerifyPGCatalogReference(adapter, bg, nullptr, refs[0], "");
  ASSERT_TRUE(oid) << oid.error().message();

  // Shared by two cases: a recorded identifier without a transaction to prove it in is refused
  // with the same words as no identifier at all.
  const std::string missing = "缺少目录引用 " + src + ".referenced 的预览核验结果，请重新比对";
  // "1" can stand for another object because PostgreSQL gives user tables identifiers from 16384
  // upwards.
  const struct {
    std::string name, oid;
    bool inTransaction;
    std::string want;  // a prefix; "" passes
  } cases[] = {
      {"the identifier found", *oid, true, ""},
      {"none recorded", "", true, missing},
      {"no transaction to prove it in", *oid, false, missing},
      {"another object's identifier", "1", true, "目录引用 " + src + ".referenced 无法在执行前核验，请重新比对。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so an identifier recorded by one does not carry over to the next.
    transfer::PlanConfig config{.Kind = "data", .TargetEngine = "KingbaseES", .TargetSchema = dst};
    // For the empty case the key stays absent, as in a plan whose comparison recorded nothing for
    // this reference.
    if (!c.oid.empty()) config.PGReferenceOIDs[refs[0].Wire()] = c.oid;
    auto tx = adapter.BeginTx(bg);
    ASSERT_TRUE(tx) << tx.error().message();
    // The transaction is opened in each case, even where null is passed, so the cases differ only
    // in what the recheck is given.
    auto st = recheckPGCatalogReferences(bg, adapter, c.inTransaction ? &*tx : nullptr, table, config);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    }
  }
}

// A session that ends while the commit is due leaves the outcome unknown: the write says the
// target may have changed, and the intent stored before the first statement stays.
TEST_F(GuardedWritePG, SessionEndedBeforeCommitIsUncertain) {
  // The armed callback refers to locals of this test, so it must not stay armed after any exit,
  // including the early return on a fatal failure.
  struct disarm {
    ~disarm() { disarmFaultPoints(); }
  } guard;
  // Empty until a read has run inside the write's transaction; the fault point asserts on it so
  // that it cannot end a session it never identified.
  std::optional<int64_t> writer;
  // The reader reports a transaction only for a table that is present, which is why this case
  // starts with t on the target. The backend's process id names the very session that will commit.
  auto reader = live::tableStateReader([&](platform::sql::Tx& tx) {
    int64_t pid = 0;
    ASSERT_TRUE(tx.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid));
    writer = pid;
  });
  // Armed before the write starts. The termination goes through `raw`, because the session to be
  // ended is busy with its own transaction. A true answer means that the signal was sent, not that
  // the session is already gone.
  armFaultPoint({"before-commit", 1}, [&] {
    ASSERT_TRUE(writer);
    bool ended = false;
    ASSERT_TRUE(raw->QueryRowContext(bg, "SELECT pg_terminate_backend($1::int)", {*writer}).Scan(ended));
    EXPECT_TRUE(ended);
  });
  // `changed` is true although the check finds no rows: the server discards the open transaction
  // with its session, but the writer got no answer to its commit and cannot tell that from a
  // commit that went through.
  const writeCase c{.name = "ended",
                    .source = {kItems[0], "INSERT INTO $S.t VALUES (1, 'a')"},
                    .target = kItems,
                    .want = "未收到明确的提交结果，请重新读回目标库。",
                    .changed = true,
                    .intent = true,
                    .check = kIDs,
                    .checked = ""};
  auto w = run(c, reader);
  if (HasFatalFailure()) return;
  expectOutcome(c, w);
}

// A copy with explicit keys moves the sequences that serial and identity columns draw from, so
// the next generated key follows the copied rows; a sequence already ahead stays where it is.
TEST_F(GuardedWritePG, OwnedSequencesFollowCopiedKeys) {
  // `ahead` moves the target's sequence before the copy and `next` is the key generated after it.
  // The copied keys are 5, 7 and 9, so a fresh sequence must continue at 10; left alone it would
  // start at 1 and later run into 5. One set to 100 has passed the maximum and goes on to 101.
  const struct {
    std::string name, table, ahead, next;
  } cases[] = {
      {"serial", "CREATE TABLE $S.t (id serial PRIMARY KEY, v text)", "", "10"},
      {"identity", "CREATE TABLE $S.t (id int GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, v text)", "", "10"},
      {"a sequence already ahead", "CREATE TABLE $S.t (id bigserial PRIMARY KEY, v text)",
       "SELECT setval(pg_get_serial_sequence('$S.t', 'id'), 100)", "101"},
      // Never called, its next value is 9: the copied 9 has reached it.
      {"a next value the maximum reaches exactly",
       "CREATE TABLE $S.t (id int GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, v text)",
       "SELECT setval(pg_get_serial_sequence('$S.t', 'id'), 9, false)", "10"},
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.name);
    writeCase c{.name = s.name,
                .source = {s.table, "INSERT INTO $S.t (id, v) VALUES (5, 'a'), (7, 'b'), (9, 'c')"},
                .target = {s.table},
                .changed = true,
                .intent = true};
    // Added to the target's statements, so `$S` names the target schema and the sequence of the
    // source is left alone.
    if (!s.ahead.empty()) c.target.push_back(s.ahead);
    auto w = run(c);
    if (HasFatalFailure()) return;
    expectOutcome(c, w);
    // The insert names no id, so the key comes from the sequence itself. It adds a row, so it has
    // to follow the checks of the outcome.
    EXPECT_EQ(text("INSERT INTO $S.t (v) VALUES ('new') RETURNING id::text"), s.next);
  }
}

}  // namespace
}  // namespace vorn::workbench
