// Version packages on PostgreSQL used as KingbaseES: the closed loop of export, download, upload
// and validation, and exports that fail without leaving a file.
#include "workbench/packages_live.h"

namespace vorn::workbench {
namespace {

using names = std::vector<std::string>;
namespace sql = platform::sql;

constexpr const char* kDB = "vorn_packages_pg";

class PGPackages : public testing::packageLive {
 protected:
  // Runs once for the whole suite, so the tests share the database and are kept apart only by the
  // schemas that SetUp creates.
  static void SetUpTestSuite() { testsupport::preparePGDatabases(7710312, {kDB}); }

  void SetUp() override {
    VORN_REQUIRE_PG(pg);
    pg_ = pg;
    // PostgreSQL cuts identifiers at 63 bytes, so longer names would not match what it stores. The
    // prefix stands in front, so src and dst still differ after the cut.
    src = ("s_" + testsupport::testIdentifier()).substr(0, 60);
    dst = ("d_" + testsupport::testIdentifier()).substr(0, 60);
    db_.emplace(testsupport::openPG(pg_, kDB));
    for (const auto& s : {src, dst}) {
      // Clears what an interrupted earlier run may have left, because CREATE SCHEMA fails on an
      // existing name.
      run("DROP SCHEMA IF EXISTS " + s + " CASCADE");
      run("CREATE SCHEMA " + s);
    }
    startWorkbench();
    // The ID "kb" is the first part of the Source and Target triples in the requests below and has
    // to match them.
    saveConnection(domain::Connection{.ID = "kb", .Name = "kb", .Engine = "KingbaseES", .Host = pg_.host,
                                      .Port = pg_.port, .Username = pg_.user, .Databases = {kDB}},
                   pg_.password);
  }
  void TearDown() override {
    // TearDown also runs when SetUp ended early, and then db_ may still be empty.
    if (db_) {
      // A failed drop is ignored so that the other schema is still dropped and the connection
      // still closed.
      for (const auto& s : {src, dst}) (void)db_->ExecContext(platform::Context::Background(),
                                                               "DROP SCHEMA IF EXISTS " + s + " CASCADE");
      (void)db_->Close();
    }
    packageLive::TearDown();
  }
  void run(const std::string& q) { testsupport::exec(*db_, q); }

  // Source is this test's own src schema; Target stays unset, as an export has none.
  taskRequest exportRequest(std::string kind, names tables, std::string name = "nightly") const {
    return taskRequest{.Kind = "export_package", .SyncKind = std::move(kind), .Name = std::move(name),
                       .Source = {"kb", kDB, src}, .Tables = std::move(tables)};
  }

  testsupport::PGServer pg_;
  std::optional<sql::DB> db_;
  std::string src, dst;
};

TEST_F(PGPackages, AnExportComesBackAsTheLiveTables) {
  for (const auto& s : {src, dst}) {
    run("CREATE TABLE " + s + ".items (id int PRIMARY KEY, label text, price numeric(10,2), seen timestamptz, "
        "tags text[], doc jsonb)");
    run("CREATE TABLE " + s + ".notes (id bigint PRIMARY KEY, body text)");
    // Row 2 has SQL NULLs where row 3 has an empty array and the JSON value null, which must not
    // be confused. The +08 time in row 3 is 15:59:59.5 in UTC.
    run("INSERT INTO " + s + ".items VALUES (1, '甲', 1.50, '2026-01-02 03:04:05+00', '{a,b}', '{\"k\": [1]}'), "
        "(2, NULL, NULL, NULL, NULL, NULL), (3, 'x''y', -0.01, '1999-12-31 23:59:59.5+08', '{}', 'null')");
    // Gives 50 rows with bodies of 1 to 50 characters; with the three items that makes the 53
    // expected below.
    run("INSERT INTO " + s + ".notes SELECT g, repeat('n', g) FROM generate_series(1, 50) g");
  }
  closedLoop(exportRequest("data", {"items", "notes"}),
             taskRequest{.SyncKind = "data", .Source = {"kb", kDB, src}, .Target = {"kb", kDB, dst},
                         .Tables = names{"items", "notes"}},
             "53");
}

TEST_F(PGPackages, AStructureExportCountsNoRowsAndKeepsTheNameAsGiven) {
  run("CREATE TABLE " + src + ".t (id int PRIMARY KEY)");
  run("INSERT INTO " + src + ".t VALUES (1), (2)");
  exported e = exportOf(exportRequest("structure", {"t"}, "  周报 a/b  "));
  EXPECT_EQ(e.rowCount, "0");
  EXPECT_EQ(e.tableCount, "1");
  // The file name loses the outer blanks and its slash becomes a dash: "  周报 a/b  " gives "周报
  // a-b.vorn".
  EXPECT_EQ(e.name, "周报 a-b.vorn");
  std::string disposition;
  std::string bytes = download(e.artifactID, &disposition);
  // The header carries the name as percent-encoded UTF-8: three bytes for each Chinese character
  // and %20 for the space.
  EXPECT_EQ(disposition, "attachment; filename*=utf-8''%E5%91%A8%E6%8A%A5%20a-b.vorn");

  savedSnapshot saved;
  ASSERT_TRUE(validID(validateOf(uploadBack(bytes), "structure", saved)));
  // Only the file name is cleaned up; the snapshot inside the package keeps the name as it was
  // typed.
  EXPECT_EQ(saved.Snapshot.Name, "  周报 a/b  ");
  EXPECT_EQ(saved.Snapshot.PackageKind, "structure");
  ASSERT_EQ(saved.Snapshot.Tables.size(), 1u);
  EXPECT_TRUE(saved.Snapshot.Tables[0].IncludeStructure);
}

TEST_F(PGPackages, AFailedExportLeavesNoFile) {
  run("CREATE TABLE " + src + ".big (id int PRIMARY KEY)");
  // One row more than the 100000 that the expected message gives as the limit.
  run("INSERT INTO " + src + ".big SELECT generate_series(1, 100001)");
  run("CREATE TABLE " + src + ".small (id int PRIMARY KEY)");
  run("INSERT INTO " + src + ".small VALUES (1)");
  ASSERT_TRUE(validID(exportOf(exportRequest("data", {"small"})).artifactID));  // one kept file to watch

  // Only the stopped case sets stopAt and only the registration case sets failAt, whose default
  // lets the other rows leave it out.
  struct Case {
    const char* name;
    taskRequest request;
    std::string message;
    std::string stopAt;
    std::string failAt{};
  } cases[] = {
      {"over the row budget", exportRequest("data", {"big"}), "所选范围超过单次采集 100000 行，请分批选择。", ""},
      {"stopped during capture", exportRequest("data", {"small", "big"}), "", "读取来源对象"},
      {"no table", exportRequest("data", {}), "请选择导出对象并填写版本名称。", ""},
      {"a blank name", exportRequest("data", {"small"}, " \t "), "请选择导出对象并填写版本名称。", ""},
      {"no sync kind", exportRequest("", {"small"}), "请选择导出对象并填写版本名称。", ""},
      {"a table that is not there", exportRequest("structure", {"gone"}), "有来源对象不存在", ""},
      // The package is written and read back by then; its file must go again.
      {"the registration fails", exportRequest("data", {"small"}), "disk full", "", "打包并读回核验"},
  };
  // The cases share one schema and the file kept above, so a case that removed or added a file
  // would disturb those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exportLosesNothing(c.request, c.message, c.stopAt, c.failAt);
  }
}

}  // namespace
}  // namespace vorn::workbench
