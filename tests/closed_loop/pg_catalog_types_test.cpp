// Catalog references, instance-bound types, user-defined types and kept target-local fields on
// PostgreSQL used as KingbaseES, source and target in two schemas of one database. PostgreSQL
// reports no compatibility mode, so both sides are given "mysql", as the workbench passes on what
// it identified; kept fields also need the verified build's version on both sides.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "closed_loop/pg_loop.h"
#include "database/catalog_refs.h"
#include "domain/catalog_reference.h"
#include "transfer/catalog_references.h"
#include "transfer/local_fields.h"
#include "transfer/manual_columns.h"

namespace vorn::closedloop {
namespace {

// Planning refuses catalog references unless both sides have the same known mode, so this one
// value goes into the snapshot as SourceMode and into the config as TargetMode.
constexpr const char* kMode = "mysql";
constexpr const char* kBaseline = "KingbaseES V008R030C011";

// The loop's schemas plus one for the objects that rows of both sides refer to.
class ClosedLoopPGCatalogTypes : public ClosedLoopPG {
 protected:
  // The return inside the base SetUp leaves only that function, so a skip or fatal failure there
  // has to be checked again here before raw is used. In that case objects stays empty, and
  // TearDown takes that as nothing to drop.
  void SetUp() override {
    ClosedLoopPG::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    objects = "loop_obj_" + testsupport::testIdentifier();
    exec("DROP SCHEMA IF EXISTS " + objects + " CASCADE");
    exec("CREATE SCHEMA " + objects);
  }
  // Runs before the base TearDown because that one closes raw. CASCADE is needed as tables in the
  // source and target schemas may still have columns of the enum and domain types kept here. The
  // result is ignored so that the base cleanup runs in any case.
  void TearDown() override {
    if (raw && !objects.empty()) (void)raw->ExecContext(bg, "DROP SCHEMA IF EXISTS " + objects + " CASCADE");
    ClosedLoopPG::TearDown();
  }

  // A function that returns a value cannot use ASSERT, so a failed read is recorded by EXPECT and
  // an empty table goes on in its place.
  domain::Snapshot snapshot(const std::string& table, std::string_view version = "") {
    auto read = readTable(adapter, bg, src, table);
    EXPECT_TRUE(read) << read.error().message();
    domain::Snapshot s = snapshotOf(kEngine, src, read ? std::move(*read) : domain::DbTable{}, true);
    s.SourceMode = kMode;
    s.SourceVersion = std::string(version);
    return s;
  }
  transfer::PlanConfig config(const std::string& table) {
    transfer::PlanConfig c = dataConfig(kEngine, dst, table, "upsert");
    c.TargetMode = kMode;
    return c;
  }
  // The one plan table of the table, with the data issues joined ("" when none).
  std::string plan(const domain::Snapshot& s, const transfer::PlanConfig& c, loopResult& out) {
    // The target is read anew on each call, so a plan sees what the test did to it just before.
    // Errors come back as text with a "read: " or "plan: " prefix, so comparing the result with ""
    // also catches a plan that could not be made.
    auto target = readTable(adapter, bg, dst, s.Tables.front().Name);
    if (!target) return "read: " + target.error().message();
    auto plans = transfer::MakePlan(s, {*target}, c);
    if (!plans) return "plan: " + plans.error().message();
    out.plan = std::move(plans->front());
    out.config = c;
    // BuildChanges gets the plan and this config but not the snapshot, so the source's engine,
    // mode and version are carried over here.
    out.config.SourceEngine = s.Engine;
    out.config.SourceMode = s.SourceMode;
    out.config.SourceVersion = s.SourceVersion;
    return out.plan.DataIssues ? transfer::joinIssues(*out.plan.DataIssues) : std::string();
  }
  // Stores and reloads the plan, builds its statements and runs them.
  void buildAndApply(loopResult& loop) {
    reload(loop);
    if (HasFatalFailure()) return;
    auto statements = transfer::BuildChanges(loop.plan, loop.config);
    ASSERT_TRUE(statements) << statements.error().message();
    loop.statements = std::move(*statements);
    auto applied = apply(adapter, bg, loop.statements);
    ASSERT_TRUE(applied) << applied.error().message();
  }
  // An error is returned as text as well, so a failing query shows its message in the comparison
  // that uses it.
  std::string one(const std::string& query) {
    std::string out;
    auto row = raw->QueryRowContext(bg, query, {});
    auto st = row.Scan(out);
    return st ? out : "query: " + st.error().message();
  }

  std::string objects;
};

TEST_F(ClosedLoopPGCatalogTypes, ReferencesAreVerifiedOnTheTargetAndComeBack) {
  // The table is in the third schema so that a regclass in either side's rows points to the same
  // object.
  exec("CREATE TABLE " + objects + ".plain (id int)");
  both("CREATE TABLE $S.refs (id int PRIMARY KEY, c regclass, t regtype, p regprocedure[], r regrole)");
  const std::string plain = "'" + objects + ".plain'::regclass";
  exec("INSERT INTO " + src + ".refs VALUES (1, " + plain +
       ", 'int4', ARRAY['starts_with(text,text)'::regprocedure, NULL], current_user::regrole), "
       "(2, " + plain + ", 'text', NULL, NULL), (3, NULL, 'int4', NULL, current_user::regrole)");
  // Row 1 exists but differs in every reference column, so it is updated, while rows 2 and 3 are
  // inserted: three changes in the plan.
  exec("INSERT INTO " + dst + ".refs VALUES (1, NULL, 'int8', NULL, NULL)");

  // The row reader captures the references; each distinct one is listed once.
  domain::Snapshot s = snapshot("refs");
  const domain::SnapshotTable& table = s.Tables.front();
  ASSERT_TRUE(table.Rows && table.Rows->size() == 3u);
  const auto refs = transfer::PGCatalogReferences(table);
  // The set drops duplicates and the list does not, so equal sizes prove that nothing is listed
  // twice. The table plain is in rows 1 and 2, int4 and the current role are in rows 1 and 3, and
  // NULLs add nothing, which leaves five.
  std::set<std::string> kinds;
  for (const auto& ref : refs) kinds.insert(ref.Kind + " " + ref.Name);
  EXPECT_EQ(kinds, (std::set<std::string>{"regclass plain", "regtype int4", "regtype text",
                                          "regprocedure starts_with", "regrole " + one("SELECT current_user")}));
  EXPECT_EQ(refs.size(), kinds.size());

  transfer::PlanConfig c = config("refs");
  for (const auto& ref : refs) {
    auto oid = database::VerifyPGCatalogReference(adapter, bg, nullptr, ref, "");
    ASSERT_TRUE(oid) << ref.Wire() << ": " << oid.error().message();
    // The wire form is the key under which planning looks up a confirmed OID. Two references
    // sharing one would overwrite each other, and the size check after the loop would fail.
    c.PGReferenceOIDs[ref.Wire()] = *oid;
  }
  EXPECT_EQ(c.PGReferenceOIDs.size(), refs.size());

  // A reference the target did not confirm, and modes that differ, refuse the table.
  {
    // Only the confirmation of int4 is taken away, so the refusal has to name column t, the one
    // that holds it.
    transfer::PlanConfig missing = c;
    for (const auto& ref : refs)
      if (ref.Name == "int4") missing.PGReferenceOIDs.erase(ref.Wire());
    loopResult refused;
    EXPECT_EQ(plan(s, missing, refused), "字段 t 的目标目录引用 pg_catalog.int4 缺失或定义不一致");
    // Starts again from the complete config, so the mode is the only difference. The message names
    // c, the first reference column, although its OID is confirmed.
    transfer::PlanConfig otherMode = c;
    otherMode.TargetMode = "A";
    EXPECT_EQ(plan(s, otherMode, refused), "字段 c 的目录引用需要相同且已知的数据库兼容模式");
  }

  loopResult loop;
  ASSERT_EQ(plan(s, c, loop), "");
  ASSERT_TRUE(loop.plan.Data);
  EXPECT_EQ(loop.plan.Data->size(), 3u);
  buildAndApply(loop);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "refs"), "");
  // Compares the references as the engine prints them, apart from the verification above.
  // concat_ws leaves NULLs out, so row 3 is its id, int4 and the role.
  EXPECT_EQ(one("SELECT string_agg(concat_ws('|', id, c, t, p, r), ';' ORDER BY id) FROM " + dst + ".refs"),
            one("SELECT string_agg(concat_ws('|', id, c, t, p, r), ';' ORDER BY id) FROM " + src + ".refs"));
}

TEST_F(ClosedLoopPGCatalogTypes, InstanceBoundSourceColumnsNeedManualHandling) {
  both("CREATE TABLE $S.bound (id int PRIMARY KEY, a tid, b xid, c cid, d oid)");
  const domain::Snapshot s = snapshot("bound");
  const auto& columns = s.Tables.front().Columns;
  ASSERT_EQ(columns.size(), 5u);
  // Each in turn once the ones before are excepted.
  std::set<std::string> except;
  // Starts at 1 because column 0 is the ordinary key id.
  for (size_t i = 1; i < columns.size(); ++i) {
    const domain::Column& column = columns[i];
    // The check reports the first column that is not excepted. With a in the set it must name b,
    // then c, then d, so a type it overlooked would show as a wrong name or a missing error.
    auto st = transfer::manualDataSourceIssueExcept(columns, kEngine, except);
    ASSERT_FALSE(st) << column.Name;
    EXPECT_EQ(st.error().message(),
              platform::Sprintf("来源字段 %s（%s）%s", column.Name, column.Type,
                                transfer::pgManualFieldReason(column.Type, kEngine)));
    // The expected message above is built from this same reason, so an empty reason would match
    // there unnoticed.
    EXPECT_FALSE(transfer::pgManualFieldReason(column.Type, kEngine).empty()) << column.Type;
    except.insert(column.Name);
  }
  // With all four excepted only id is left, and the columns pass.
  EXPECT_TRUE(transfer::manualDataSourceIssueExcept(columns, kEngine, except));
  auto first = transfer::ManualDataSourceIssue(columns, kEngine);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "来源字段 a（tid）引用来源表中的物理行位置，需要按业务主键重新定位目标行");
}

TEST_F(ClosedLoopPGCatalogTypes, EnumAndDomainColumnsCopyAndReorderedLabelsAreRefused) {
  // Both tables use the very same enum and domain, so their definitions agree until the target
  // column is altered below.
  exec("CREATE TYPE " + objects + ".mood AS ENUM ('happy', 'sad', 'calm')");
  exec("CREATE TYPE " + objects + ".mood_reversed AS ENUM ('calm', 'sad', 'happy')");
  exec("CREATE DOMAIN " + objects + ".amount AS int4");
  both("CREATE TABLE $S.feelings (id int PRIMARY KEY, m " + objects + ".mood, a " + objects +
       ".amount)");
  exec("INSERT INTO " + src + ".feelings VALUES (1, 'sad', 10), (2, 'calm', NULL), (3, NULL, -4)");
  // The target's row 1 differs in m only and is updated; rows 2 and 3 are inserted.
  exec("INSERT INTO " + dst + ".feelings VALUES (1, 'happy', 10)");

  loopResult loop;
  ASSERT_EQ(plan(snapshot("feelings"), config("feelings"), loop), "");
  ASSERT_TRUE(loop.plan.Data);
  EXPECT_EQ(loop.plan.Data->size(), 3u);
  buildAndApply(loop);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "feelings"), "");
  // concat_ws skips NULLs: row 2 has no amount and reads 2|calm, row 3 has no mood and reads 3|-4.
  EXPECT_EQ(one("SELECT string_agg(concat_ws('|', id, m, a), ';' ORDER BY id) FROM " + dst + ".feelings"),
            "1|sad|10;2|calm;3|-4");

  // The same labels in another order would change what the values sort as.
  exec("ALTER TABLE " + dst + ".feelings ALTER COLUMN m TYPE " + objects +
       ".mood_reversed USING m::text::" + objects + ".mood_reversed");
  // The target column now has the same three labels as calm, sad, happy instead of happy, sad,
  // calm, so the order alone causes the refusal.
  loopResult refused;
  EXPECT_EQ(plan(snapshot("feelings"), config("feelings"), refused),
            "字段 m 的自定义类型依赖需要核对。枚举须有相同成员及顺序，域须为相同的无约束基础类型");
}

TEST_F(ClosedLoopPGCatalogTypes, KeptTidValuesStayAndOnlyTheOtherColumnsAreUpdated) {
  both("CREATE TABLE $S.located (id int PRIMARY KEY, loc tid, name text)");
  exec("INSERT INTO " + src +
       ".located VALUES (1, '(0,1)', 'renamed'), (2, '(0,2)', 'same'), (3, '(0,3)', 'source only')");
  // The loc values differ from the source in both rows, name only in row 1.
  exec("INSERT INTO " + dst + ".located VALUES (1, '(5,5)', 'old'), (2, '(6,6)', 'same')");

  const domain::Snapshot s = snapshot("located", kBaseline);
  auto target = readTable(adapter, bg, dst, "located");
  ASSERT_TRUE(target) << target.error().message();
  // What the workbench asks before it allows the table to keep its fields.
  ASSERT_EQ(transfer::PreservableLocalFields(s.Tables.front().Columns, target->Columns, kEngine,
                                             kMode, kEngine, kMode),
            std::vector<std::string>{"loc"});
  transfer::PlanConfig c = config("located");
  c.TargetVersion = kBaseline;
  // Both entries are keyed by table name: one asks for the fields to be kept, the other allows it.
  c.PreserveLocalFields["located"] = true;
  c.AllowPreservingFields["located"] = true;

  loopResult loop;
  ASSERT_EQ(plan(s, c, loop), "");
  EXPECT_EQ(loop.plan.PreservedFields, std::vector<std::string>{"loc"});
  // Source row 3 has no target row whose loc could be kept, so it is counted and not inserted. Row
  // 2 differs only in loc, which is no change here, so the data holds row 1 alone.
  EXPECT_EQ(loop.plan.UnmatchedSourceRows, 1);
  ASSERT_TRUE(loop.plan.Data);
  ASSERT_EQ(loop.plan.Data->size(), 1u);

  // Changed behind the plan's back: the statements are refused as the plan's target is re-read.
  {
    exec("UPDATE " + dst + ".located SET name = 'changed' WHERE id = 1");
    // A copy is spoiled so that loop can still be applied afterwards.
    loopResult stale = loop;
    auto reread = readTable(adapter, bg, dst, "located");
    ASSERT_TRUE(reread) << reread.error().message();
    // Only the target rows are replaced. The planned change for row 1 still rests on the name
    // 'old', while the target now says 'changed'.
    stale.plan.Target = std::move(*reread);
    reload(stale);
    if (HasFatalFailure()) return;
    auto statements = transfer::BuildChanges(stale.plan, stale.config);
    ASSERT_FALSE(statements);
    EXPECT_EQ(statements.error().message(), "保留目标本地字段仅允许更新主键已匹配的已有行");
    EXPECT_EQ(one("SELECT string_agg(concat_ws('|', id, loc, name), ';' ORDER BY id) FROM " + dst + ".located"),
              "1|(5,5)|changed;2|(6,6)|same");
    // Puts back the value the plan was made from, so that its update can run.
    exec("UPDATE " + dst + ".located SET name = 'old' WHERE id = 1");
  }

  buildAndApply(loop);
  if (HasFatalFailure()) return;
  // Row 1 has the new name with its own loc, and row 3 is still absent.
  EXPECT_EQ(one("SELECT string_agg(concat_ws('|', id, loc, name), ';' ORDER BY id) FROM " + dst + ".located"),
            "1|(5,5)|renamed;2|(6,6)|same");
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "located"), "");
  // A kept value changed after the write is not what the plan promised.
  exec("UPDATE " + dst + ".located SET loc = '(9,9)' WHERE id = 2");
  // The plan never wrote row 2, yet its loc is checked too, and the message names the field.
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "located"), "无法核验目标本地字段 loc 保持原值");
}

}  // namespace
}  // namespace vorn::closedloop
