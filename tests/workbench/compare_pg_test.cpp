// The capture of a source and the compare task on PostgreSQL used as KingbaseES, both sides on
// one database in two schemas of each test's own.
#include <chrono>
#include <thread>

#include "workbench/compare_live.h"

namespace vorn::workbench {
namespace {

using platform::Context;
using ::testing::HasSubstr;
using ::testing::Not;
namespace sql = platform::sql;
using names = std::vector<std::string>;
using testing::planTable;

// Exercises the capture of a source and the compare built on it, mostly by calling them directly
// through a job recorded in the store; one test posts the task to see what the API answers. Tests
// fill the schemas `src` and `dst`, run a request and look at the snapshot, the plan or the error
// message, and often at the number of plan files, since a failed compare must leave none. A hook
// on the saves of the workspace document lets a test act at a chosen progress step, for instance
// to commit a row or stop the task between two tables.
constexpr const char* kDB = "vorn_compare_pg";
// Only the code under test connects to it, so its sessions tell whether an adapter was closed.
constexpr const char* kQuietDB = "vorn_compare_pg_quiet";

// Requests go from `src` to `dst` over the connection "kb", and a test changes the fields it is
// about. The second database serves only the test that counts sessions.
class PGCompare : public testing::pgCompareLive {
 protected:
  static void SetUpTestSuite() { testsupport::preparePGDatabases(7710311, {kDB, kQuietDB}); }

  PGCompare() : pgCompareLive(kDB) {}

  // Without `tables` the request carries no selection at all. A structure compare then takes every
  // object, while a data compare is refused.
  taskRequest request(std::string kind, std::optional<names> tables = std::nullopt) const {
    return taskRequest{.Kind = std::move(kind),
                       .Source = {"kb", kDB, src},
                       .Target = {"kb", kDB, dst},
                       .Tables = std::move(tables)};
  }
  platform::Result<domain::Snapshot> capture(const taskRequest& r) {
    taskRequest amended = r;
    // captureSource is called here without the compare around it, so the kind of sync is set by
    // hand.
    amended.SyncKind = r.Kind == "compare_structure" ? "structure" : "data";
    return captureSource(Context::Background(), liveJob(r.Kind), amended);
  }

};

TEST_F(PGCompare, StructureCaptureTakesEveryObjectAndRefusesAnEmptySchema) {
  for (const std::string& q : std::vector<std::string>{
           "CREATE TABLE " + src + ".b_table (id int PRIMARY KEY, note text)",
           "INSERT INTO " + src + ".b_table VALUES (1, 'x')",
           "CREATE VIEW " + src + ".a_view AS SELECT id FROM " + src + ".b_table",
           "DROP FOREIGN DATA WRAPPER IF EXISTS vorn_cmp_fdw_" + src + " CASCADE",
           "CREATE FOREIGN DATA WRAPPER vorn_cmp_fdw_" + src,
           "CREATE SERVER vorn_cmp_nowhere_" + src + " FOREIGN DATA WRAPPER vorn_cmp_fdw_" + src,
           "CREATE FOREIGN TABLE " + src + ".c_remote (x int) SERVER vorn_cmp_nowhere_" + src,
       })
    run(q);
  auto got = capture(request("compare_structure"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "kb · 数据库快照");
  EXPECT_EQ(got->PackageKind, "structure");
  EXPECT_EQ(got->Engine, "KingbaseES");
  EXPECT_FALSE(got->SourceVersion.empty());
  EXPECT_EQ(got->Schema, src);
  EXPECT_EQ(got->Database, kDB);
  names kinds;
  for (const auto& t : got->Tables) {
    kinds.push_back(t.Name + ":" + t.Kind);
    EXPECT_TRUE(t.IncludeStructure && !t.IncludeData) << t.Name;
    // A structure capture has a row list that is present but empty, and a count of 0, even for
    // b_table, which holds a row.
    EXPECT_TRUE(t.Rows && t.Rows->empty()) << t.Name;
    EXPECT_EQ(t.RowCount, 0) << t.Name;
  }
  // The objects come sorted by name across their kinds, not in the order in which they were
  // created.
  EXPECT_EQ(kinds, (names{"a_view:view", "b_table:table", "c_remote:foreign-table"}));
  EXPECT_FALSE(got->Tables[1].Columns.empty());

  taskRequest empty = request("compare_structure");
  // Nothing was created in `dst`, so it serves as the empty schema.
  empty.Source.Schema = dst;
  auto none = capture(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "有来源对象不存在或不支持当前任务，请重新选择。");
}

TEST_F(PGCompare, DataCaptureStaysWithinTheRowBudgetAndReadsTablesOnly) {
  run("CREATE TABLE " + src + ".a (id int PRIMARY KEY)");
  run("CREATE TABLE " + src + ".b (id int PRIMARY KEY)");
  run("INSERT INTO " + src + ".a SELECT generate_series(1, 60000)");
  // 60000 and 40000 rows make exactly 100000, the most that one capture takes; the limit is on the
  // sum and not on each table.
  run("INSERT INTO " + src + ".b SELECT generate_series(1, 40000)");
  run("CREATE VIEW " + src + ".v AS SELECT id FROM " + src + ".a");

  auto full = capture(request("compare_data", names{"a", "b"}));
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->Tables.size(), 2u);
  EXPECT_EQ(full->Tables[0].RowCount, 60000);
  EXPECT_EQ(full->Tables[1].Rows->size(), 40000u);
  EXPECT_TRUE(full->Tables[1].IncludeData && !full->Tables[1].IncludeStructure);

  struct row {
    const char* name;
    std::optional<names> tables;
    std::string error;
  };
  // One unsuitable name refuses the whole request, although a could be read.
  const std::vector<row> rows = {
      {"no selection", std::nullopt, "请选择需要比对或采集数据的表。"},
      {"a view", names{"a", "v"}, "有来源对象不存在或不支持当前任务，请重新选择。"},
      {"a missing table", names{"a", "gone"}, "有来源对象不存在或不支持当前任务，请重新选择。"},
  };
  for (const row& r : rows) {
    auto got = capture(request("compare_data", r.tables));
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(), r.error) << r.name;
  }
  // The sum is now 60000 + 40001 = 100001.
  run("INSERT INTO " + src + ".b VALUES (40001)");  // one row beyond, in the last table
  auto over = capture(request("compare_data", names{"b", "a"}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "所选范围超过单次采集 100000 行，请分批选择。");
}

TEST_F(PGCompare, DataCaptureReadsEveryTableFromOneView) {
  run("CREATE TABLE " + src + ".a (id int PRIMARY KEY)");
  run("CREATE TABLE " + src + ".b (id int PRIMARY KEY)");
  run("INSERT INTO " + src + ".a VALUES (1), (2)");
  run("INSERT INTO " + src + ".b VALUES (1)");
  // Another connection commits a row of b after a was read and before b is.
  sql::DB other = testsupport::openPG(pg_, kDB);
  bool inserted = false;
  setHook([&](std::string_view doc) {
    // Progress may be saved more than once for b, and a second insert of the same key would fail,
    // so the hook acts only once.
    if (inserted || doc.find(R"("phase":"读取来源对象","current":"b")") == std::string_view::npos) return;
    inserted = true;
    // The hook runs inside the save of the progress step, so the row is committed before the
    // capture goes on to read b.
    EXPECT_TRUE(other.ExecContext(Context::Background(), "INSERT INTO " + src + ".b VALUES (2)"));
  });
  auto got = capture(request("compare_data", names{"a", "b"}));
  setHook({});
  (void)other.Close();
  ASSERT_TRUE(got) << got.error().message();
  // Without this check a hook that never fired would also leave one row in b, and the test would
  // show nothing.
  ASSERT_TRUE(inserted);
  // b holds two rows by now, but the capture still sees the one that was there when its view of
  // the data began.
  EXPECT_EQ(got->Tables[1].Rows->size(), 1u);
}

TEST_F(PGCompare, EveryWayOutClosesTheAdapterAndEndsTheTransaction) {
  {
    sql::DB quiet = testsupport::openPG(pg_, kQuietDB);
    for (const char* q : {"DROP SCHEMA IF EXISTS s CASCADE", "CREATE SCHEMA s",
                          "CREATE TABLE s.a (id int PRIMARY KEY)", "INSERT INTO s.a SELECT generate_series(1, 10)",
                          "CREATE TABLE s.big (id int PRIMARY KEY)",
                          "INSERT INTO s.big SELECT generate_series(1, 100001)", "CREATE VIEW s.v AS SELECT 1 AS x"})
      testsupport::exec(quiet, q);
    (void)quiet.Close();
  }
  saveConnection(kingbase("quiet", kQuietDB), pg_.password);
  // The counting session is connected to another database, so it does not count itself.
  sql::DB admin = testsupport::openPG(pg_, "postgres");
  auto sessions = [&] {
    std::int64_t n = -1;
    // A closed connection leaves the server's list a moment after the client let it go.
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(admin.QueryRowContext(Context::Background(),
                                        "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", {kQuietDB})
                      .Scan(n));
      if (n == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  };
  // The setup connection has to be gone first, or it would be taken for one that the capture left
  // behind.
  ASSERT_EQ(sessions(), 0);
  struct row {
    const char* name;
    std::string kind;
    std::optional<names> tables;
    bool succeeds;
  };
  // The failures happen at different points: s.a and s.big hold 10 + 100001 rows and break the
  // budget while reading, whereas the view and the missing table are unsuitable objects.
  const std::vector<row> rows = {
      {"data", "compare_data", names{"a"}, true},
      {"structure", "compare_structure", std::nullopt, true},
      {"over the budget", "compare_data", names{"a", "big"}, false},
      {"a view for data", "compare_data", names{"v"}, false},
      {"a missing table", "compare_data", names{"a", "gone"}, false},
  };
  for (const row& r : rows) {
    taskRequest req{.Kind = r.kind, .Source = {"quiet", kQuietDB, "s"}, .Tables = r.tables};
    EXPECT_EQ(static_cast<bool>(capture(req)), r.succeeds) << r.name;
    EXPECT_EQ(sessions(), 0) << r.name;
    // The compare's own target adapter too, on success and failure.
    req.Target = {"quiet", kQuietDB, "s"};
    // The source moves to the other database, so a session left on the quiet one can only come
    // from the target side.
    req.Source = {"kb", kDB, src};
    (void)runCompare(req);
    EXPECT_EQ(sessions(), 0) << r.name << " (compare)";
  }
  (void)admin.Close();
}

TEST_F(PGCompare, PreservingTargetFieldsIsOnlyForAnUpsertOfASelectedDataTable) {
  run("CREATE TABLE " + src + ".t (id int PRIMARY KEY)");
  run("CREATE TABLE " + src + ".u (id int PRIMARY KEY)");
  struct row {
    const char* name;
    std::string kind;
    std::map<std::string, bool> preserve;
    std::map<std::string, std::string> modes;
    bool refused;
  };
  // Only entries set to true count: false is accepted for a structure compare and for the
  // unselected u. A table without a write mode is treated like an upsert here.
  const std::vector<row> rows = {
      {"structure, true", "compare_structure", {{"t", true}}, {}, true},
      {"structure, false", "compare_structure", {{"t", false}}, {}, false},
      {"data, an unselected table", "compare_data", {{"u", true}}, {}, true},
      {"data, insert", "compare_data", {{"t", true}}, {{"t", "insert"}}, true},
      {"data, truncate-insert", "compare_data", {{"t", true}}, {{"t", "truncate-insert"}}, true},
      {"data, upsert", "compare_data", {{"t", true}}, {{"t", "upsert"}}, false},
      {"data, no mode", "compare_data", {{"t", true}, {"u", false}}, {}, false},
  };
  for (const row& r : rows) {
    // Only t is selected. u exists in the source as well, so what refuses it is the missing
    // selection and not a missing table.
    taskRequest req = request(r.kind, names{"t"});
    req.PreserveLocalFields = r.preserve;
    req.WriteModes = r.modes;
    auto out = runCompare(req);
    if (r.refused) {
      // ASSERT and not EXPECT, because the next line reads the error.
      ASSERT_TRUE(out.error) << r.name;
      EXPECT_EQ(out.error->message(), "保留目标字段仅适用于选中表的按主键更新。") << r.name;
    } else {
      EXPECT_FALSE(out.error) << r.name << ": " << out.error->message();
    }
  }
}

TEST_F(PGCompare, OnlyALiveSourceOfTheSameScopeAndSchemaIsRefused) {
  run("CREATE TABLE " + src + ".t (id int PRIMARY KEY)");
  run("CREATE TABLE " + dst + ".t (id int PRIMARY KEY)");
  // Another saved connection to the same server and database.
  domain::Connection kb = kingbase("kb", kDB);
  kb.Host = "localhost";
  saveConnection(kb, pg_.password);
  domain::Connection twin = kb;
  twin.ID = twin.Name = "twin";
  // The hosts differ only in the case of their letters, and the connections in their IDs; both
  // still count as one scope.
  twin.Host = "LOCALHOST";
  saveConnection(twin, pg_.password);

  taskRequest same = request("compare_structure");
  same.Source = {"twin", kDB, dst};
  EXPECT_EQ(failure(same), "来源和目标是同一个数据库范围。");
  taskRequest other = same;
  // Same server and database but another schema: this is a different scope and is allowed.
  other.Source.Schema = src;
  EXPECT_FALSE(runCompare(other).error);

  // The package names the same engine, database and schema as the target, but it is a stored
  // snapshot and not a live source.
  domain::Snapshot offline{.ID = "s", .Name = "pkg", .PackageKind = "structure", .Engine = "KingbaseES",
                           .Database = kDB, .Schema = dst};
  auto captured = capture(request("compare_structure"));
  ASSERT_TRUE(captured) << captured.error().message();
  // Borrowed from a capture of `src`, so that the package has a table to compare.
  offline.Tables = captured->Tables;
  const std::string id = newID();
  // Put where the store keeps its snapshots, under the owner of the compare's job, so that the ID
  // alone finds it.
  ASSERT_TRUE(writeJSONFile(store().dir + "/snapshots/" + id + ".json", savedSnapshot{"local", offline}));
  // The source of the refused request stays in place; with a snapshot ID it no longer leads to the
  // refusal.
  taskRequest packaged = same;
  packaged.SnapshotID = id;
  auto out = runCompare(packaged);
  EXPECT_FALSE(out.error) << out.error->message();
}

// Four tables show the ways a target is read: kept with its rows, fresh absent, parent and loner
// truncated, with only parent referred to by another table.
TEST_F(PGCompare, EachTargetTableIsReadAsItsWriteModeNeeds) {
  for (const std::string& s : {src, dst}) {
    run("CREATE TABLE " + s + ".kept (id int PRIMARY KEY, v text)");
    run("CREATE TABLE " + s + ".parent (id int PRIMARY KEY)");
    run("CREATE TABLE " + s + ".loner (id int PRIMARY KEY)");
  }
  run("CREATE TABLE " + src + ".fresh (id int PRIMARY KEY)");
  // child is not part of the request, yet its reference to parent has to be found, since it
  // matters for truncating parent.
  run("CREATE TABLE " + dst + ".child (id int PRIMARY KEY, p int REFERENCES " + dst + ".parent (id))");
  run("INSERT INTO " + src + ".kept VALUES (1, 'new'), (2, 'same')");
  run("INSERT INTO " + dst + ".kept VALUES (1, 'old'), (2, 'same'), (3, 'target only')");
  run("INSERT INTO " + src + ".parent VALUES (1), (2)");
  run("INSERT INTO " + dst + ".parent VALUES (7)");
  run("INSERT INTO " + src + ".fresh VALUES (1)");
  run("INSERT INTO " + dst + ".loner VALUES (1)");

  taskRequest req = request("compare_data", names{"kept", "parent", "loner", "fresh"});
  // kept and fresh have no mode and are compared row by row.
  req.WriteModes = {{"parent", "truncate-insert"}, {"loner", "truncate-insert"}};
  savedPlan plan = planOf(req);
  ASSERT_EQ(plan.Tables.size(), 4u);

  const transfer::PlanTable* fresh = planTable(plan, "fresh");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->Target) << "a table missing on the target is planned as new";
  const transfer::PlanTable* kept = planTable(plan, "kept");
  ASSERT_TRUE(kept && kept->Target && kept->Target->Rows);
  // All three target rows are read, including the one that the source does not have.
  EXPECT_EQ(kept->Target->Rows->size(), 3u);
  ASSERT_TRUE(kept->Data);
  // Row 1 differs and becomes the update, row 2 is equal, and row 3, found only in the target,
  // gives no change.
  ASSERT_EQ(kept->Data->size(), 1u);
  EXPECT_EQ(kept->Data->front().Status, "update");
  for (const char* truncated : {"parent", "loner"}) {
    const transfer::PlanTable* t = planTable(plan, truncated);
    ASSERT_TRUE(t && t->Target) << truncated;
    // Truncate-insert replaces whatever the table holds, so its old rows are not needed for the
    // comparison.
    EXPECT_FALSE(t->Target->Rows) << truncated << " is read without rows";
  }
  // loner is missing here because no table refers to it.
  EXPECT_EQ(plan.Config.ReferencedTargetTables, (std::map<std::string, bool>{{"parent", true}}));
  EXPECT_EQ(plan.Config.TargetSchema, dst);
  EXPECT_EQ(plan.Config.TargetEngine, "KingbaseES");
  EXPECT_FALSE(plan.Config.Rule) << "same engines look no rule set up";
}

TEST_F(PGCompare, ThePlanFileKeepsNoRowsAndTheTaskAnswersTheWholeResult) {
  run("CREATE TABLE " + src + ".t (id int PRIMARY KEY, v text)");
  run("CREATE TABLE " + dst + ".t (id int PRIMARY KEY, v text)");
  run("INSERT INTO " + src + ".t SELECT i, 'row ' || i FROM generate_series(1, 3) i");
  // Written as JSON text and posted, so that the request is read as a client's would be. The same
  // text with its requestId is posted again further down.
  const std::string body = R"({"requestId":"compare-1","kind":"compare_data","source":{"connectionId":"kb","database":")" +
                           std::string(kDB) + R"(","schema":")" + src + R"("},"target":{"connectionId":"kb","database":")" +
                           kDB + R"(","schema":")" + dst + R"("},"tables":["t"],"writeModes":{"t":"upsert"}})";
  auto accepted = call("POST", "tasks", body);
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  Task done = finished(accepted.task().ID, {}, std::chrono::seconds(30));
  ASSERT_EQ(done.Status, "succeeded") << done.Message;
  EXPECT_EQ(done.Phase, "已完成");

  auto result = platform::json::Unmarshal<compareResult>(done.Result.text);
  ASSERT_TRUE(result);
  auto file = platform::fs::ReadFile(planPath(store(), result->PlanID));
  ASSERT_TRUE(file);
  auto doc = platform::json::Parse(*file);
  ASSERT_TRUE(doc);
  names keys, config;
  for (const auto& [k, v] : doc->asObject()) keys.push_back(std::string(k));
  // The exact list in its order: a key added to or dropped from the plan file has to be changed
  // here too.
  EXPECT_EQ(keys, (names{"id", "owner", "createdAt", "target", "targetKey", "snapshot", "config", "tables"}));
  ASSERT_TRUE(doc->find("config"));
  for (const auto& [k, v] : doc->find("config")->asObject()) config.push_back(std::string(k));
  // Here the listed keys must be present and others may join them; the next check names those that
  // must stay out.
  EXPECT_THAT(config, ::testing::IsSupersetOf(names{"Kind", "TargetEngine", "TargetMode", "TargetSchema", "Rule",
                                                    "BuiltIn", "WriteModes", "ReferencedTargetTables"}));
  EXPECT_THAT(config, Not(::testing::Contains(::testing::AnyOf("SourceEngine", "SourceMode", "SourceVersion",
                                                               "structureColumns"))));

  auto plan = getPlan(store(), "local", result->PlanID);
  ASSERT_TRUE(plan);
  // The key consists of engine, host, port and database. It has no schema, so two schemas of one
  // database share it.
  EXPECT_EQ(plan->TargetKey, "KingbaseES/" + pg_.host + ":" + std::to_string(pg_.port) + "/" + kDB);
  EXPECT_EQ(plan->Target.Schema, dst);
  ASSERT_EQ(plan->Snapshot.Tables.size(), 1u);
  // The snapshot in the plan keeps the count of 3 but an empty row list.
  EXPECT_TRUE(plan->Snapshot.Tables[0].Rows && plan->Snapshot.Tables[0].Rows->empty());
  EXPECT_EQ(plan->Snapshot.Tables[0].RowCount, 3);
  EXPECT_EQ(plan->Snapshot.PackageKind, "data");
  ASSERT_TRUE(plan->Tables[0].Data);
  EXPECT_EQ(plan->Tables[0].Data->size(), 3u) << "the plan tables keep their row changes";

  // The workspace document keeps the plan's identifier and snapshot only; the answers about the
  // task add the plan tables from the plan file.
  std::string stored;
  {
    std::lock_guard lock(store().mu);
    // Copied under the lock and parsed after it is released.
    stored = store().state.Tasks.at(done.ID).Result.text;
  }
  auto storedDoc = platform::json::Parse(stored);
  ASSERT_TRUE(storedDoc);
  names storedKeys;
  for (const auto& [k, v] : storedDoc->asObject()) storedKeys.push_back(k);
  // The plan tables are left out of the stored text, so the workspace document does not grow with
  // the rows compared.
  EXPECT_EQ(storedKeys, (names{"planId", "snapshot"}));
  EXPECT_THAT(stored, Not(HasSubstr("row 2")));
  for (const std::string& path : {"tasks/" + done.ID, "tasks/" + done.ID + "/result"}) {
    auto got = call("GET", path);
    EXPECT_THAT(got.task().Result.text, HasSubstr(R"("tables":[{"name":"t")")) << path;
    EXPECT_THAT(got.task().Result.text, HasSubstr("row 2")) << path;
  }
  // The requestId is known already, so the answer is the finished task with its full result.
  EXPECT_THAT(call("POST", "tasks", body).task().Result.text, HasSubstr("row 2")) << "a repeated submission";
  // Comes last because the answers above need the plan file. Without it the task is still
  // answered, with the stored text alone.
  std::filesystem::remove(planPath(store(), result->PlanID));
  EXPECT_EQ(call("GET", "tasks/" + done.ID).task().Result.text, stored);
}

TEST_F(PGCompare, TargetsBeyondTheRowLimitAreRefused) {
  for (const std::string t : {"full", "over"}) {
    run("CREATE TABLE " + src + "." + t + " (id int PRIMARY KEY)");
    run("CREATE TABLE " + dst + "." + t + " (id int PRIMARY KEY)");
    // This id is in the target already, so the source adds no row and only the target's own size
    // decides.
    run("INSERT INTO " + src + "." + t + " VALUES (1)");
  }
  run("INSERT INTO " + dst + ".full SELECT generate_series(1, 100000)");
  run("INSERT INTO " + dst + ".over SELECT generate_series(1, 100001)");
  struct row {
    const char* name;
    std::string table, mode, error;
  };
  // Truncate-insert reads no rows but is held to the same limit, and its message starts with the
  // name of the table.
  const std::vector<row> rows = {
      {"100000 rows", "full", "upsert", ""},
      {"100001 rows", "over", "upsert", "目标表超过当前比对行数限制。"},
      {"truncate-insert of 100000 rows", "full", "truncate-insert", ""},
      {"truncate-insert of 100001 rows", "over", "truncate-insert", "over: 目标表超过当前比对行数限制。"},
  };
  for (const row& r : rows) {
    taskRequest req = request("compare_data", names{r.table});
    req.WriteModes = {{r.table, r.mode}};
    // Counted anew for each case, since the cases that succeed leave a plan file.
    const std::size_t before = planFiles();
    auto out = runCompare(req);
    if (r.error.empty()) {
      EXPECT_FALSE(out.error) << r.name << ": " << out.error->message();
    } else {
      ASSERT_TRUE(out.error) << r.name;
      EXPECT_EQ(out.error->message(), r.error) << r.name;
      EXPECT_EQ(planFiles(), before) << r.name << ": nothing is stored";
    }
  }
  // A new row on top of 100000 is refused whether it is inserted or upserted.
  run("UPDATE " + src + ".full SET id = 100001");
  for (const char* mode : {"insert", "upsert"}) {
    taskRequest req = request("compare_data", names{"full"});
    req.WriteModes = {{"full", mode}};
    EXPECT_EQ(failure(req), "full: 目标表超过当前比对行数限制。") << mode;
  }
}

// The target is read while the source is captured; a failing source still decides the message,
// whatever the target's read came to, and nothing is stored.
TEST_F(PGCompare, ASourceFailureWinsOverATargetFailure) {
  // Both sides have to fail in both cases. The targets hold 100001 rows each, one beyond their
  // limit, while the source is too large for "over" and has no table "gone".
  run("CREATE TABLE " + src + ".over (id int PRIMARY KEY)");
  run("INSERT INTO " + src + ".over SELECT generate_series(1, 100001)");
  for (const std::string t : {"over", "gone"}) {
    run("CREATE TABLE " + dst + "." + t + " (id int PRIMARY KEY)");
    run("INSERT INTO " + dst + "." + t + " SELECT generate_series(1, 100001)");
  }
  struct row {
    const char* name;
    names tables;
    std::string error;
  };
  const std::vector<row> rows = {
      {"the source beyond its budget", names{"over"}, "所选范围超过单次采集 100000 行，请分批选择。"},
      {"a source table missing", names{"gone"}, "有来源对象不存在或不支持当前任务，请重新选择。"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(failure(request("compare_data", r.tables)), r.error) << r.name;
    // No case here succeeds, so the count stays at zero.
    EXPECT_EQ(planFiles(), 0u) << r.name;
  }
}

TEST_F(PGCompare, SameEnginesNeverLookTheRuleSetUp) {
  run("CREATE TABLE " + src + ".t (id int PRIMARY KEY)");
  taskRequest req = request("compare_structure");
  // The rule set is not saved in the workspace and names another target engine, so looking it up
  // would refuse the compare.
  req.Rule = domain::RuleSet{.ID = newID(), .Name = "deleted", .SourceEngine = "KingbaseES",
                             .TargetEngine = "OceanBase"};
  savedPlan plan = planOf(req);
  EXPECT_FALSE(plan.Config.Rule);
}

TEST_F(PGCompare, AStopDuringATargetReadNamesTheTableAndStoresNothing) {
  run("CREATE TABLE " + src + ".a (id int PRIMARY KEY)");
  run("CREATE TABLE " + src + ".b (id int PRIMARY KEY)");
  // a is missing from the target and b is present, so the stop falls on a table that has something
  // to read.
  run("CREATE TABLE " + dst + ".b (id int PRIMARY KEY)");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto stop = std::make_shared<Context::CancelFunc>(std::move(cancel));
  setHook([stop](std::string_view doc) {
    // Cancels as soon as the progress names b for the target, before that step goes on.
    if (doc.find(R"("phase":"读取目标并比对","current":"b")") != std::string_view::npos) (*stop)();
  });
  auto out = runCompare(request("compare_data", names{"a", "b"}), ctx);
  setHook({});
  ASSERT_TRUE(out.error);
  // The prefix tells which table was being read when the stop arrived.
  EXPECT_EQ(out.error->message(), "b: 数据库请求已停止。");
  // The cause has to survive the prefix, because the text alone would not tell a stop from a
  // failure.
  EXPECT_TRUE(out.error->Is(platform::ErrCanceled)) << "the task ends as stopped";
  EXPECT_EQ(planFiles(), 0u);
}

}  // namespace
}  // namespace vorn::workbench
