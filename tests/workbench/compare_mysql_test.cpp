// The compare task on MariaDB used as OceanBase, and between engines with PostgreSQL used as
// KingbaseES as the source.
#include "workbench/compare_live.h"

namespace vorn::workbench {
namespace {

using platform::Context;
using names = std::vector<std::string>;
namespace sql = platform::sql;

// Runs the compare directly, with a MariaDB database as the target and either a second MariaDB
// database or a PostgreSQL schema as the source. The base fixture creates both databases with
// their connections, and a test adds its tables and whatever else it needs. The first test looks
// at the row changes of a plan and at how one database is recognised behind two connections. The
// second follows a rule set between two engines: the request carries its own copy, which is
// compared with the one stored in the workspace.
class MySQLCompare : public testing::onMySQL<testing::compareLive> {
 protected:
  MySQLCompare() : onMySQL("vorn_c") {}
};

TEST_F(MySQLCompare, DataCompareOfADatabase) {
  for (const auto& db : {src, dst}) run("CREATE TABLE " + db + ".t (id INT PRIMARY KEY, v VARCHAR(20))");
  run("INSERT INTO " + src + ".t VALUES (1, 'new'), (2, 'same'), (3, 'added')");
  run("INSERT INTO " + dst + ".t VALUES (1, 'old'), (2, 'same')");
  // The three values are connection, database and schema. The fixture names each connection after
  // its database, and the database serves as the schema too.
  taskRequest req{.Kind = "compare_data", .Source = {src, src, src}, .Target = {dst, dst, dst}, .Tables = names{"t"}};
  savedPlan plan = planOf(req);
  EXPECT_EQ(plan.Config.TargetSchema, dst);
  EXPECT_EQ(plan.Config.TargetEngine, "OceanBase");
  EXPECT_EQ(plan.Config.TargetMode, "MySQL");
  EXPECT_EQ(plan.Snapshot.Tables.at(0).RowCount, 3);
  ASSERT_EQ(plan.Tables.size(), 1u);
  ASSERT_TRUE(plan.Tables[0].Data);
  names statuses;
  for (const auto& change : *plan.Tables[0].Data) statuses.push_back(change.Status);
  std::sort(statuses.begin(), statuses.end());
  // Row 2 is equal on both sides and gives no change; row 1 becomes the update and row 3 the
  // insert. Sorting keeps their order out of the check.
  EXPECT_EQ(statuses, (names{"insert", "update"}));

  // One database is one scope, whatever connection reaches it.
  saveConnection(domain::Connection{.ID = "twin", .Name = "twin", .Engine = "OceanBase", .Host = my_.host,
                                    .Port = my_.port, .Username = my_.user, .Databases = {dst}, .Mode = "MySQL"},
                 my_.password);
  // The source is now the target database under another connection ID, so comparing the IDs alone
  // would let it through.
  req.Source = {"twin", dst, dst};
  EXPECT_EQ(failure(req), "来源和目标是同一个数据库范围。");
}

TEST_F(MySQLCompare, EnginesThatDifferUseOnlyTheUnchangedRuleSet) {
  VORN_REQUIRE_PG(pg);
  sql::DB admin = testsupport::openPG(pg, "postgres");
  const std::string schema = "vorn_cmp_" + testsupport::testIdentifier();
  testsupport::exec(admin, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  testsupport::exec(admin, "CREATE SCHEMA " + schema);
  testsupport::exec(admin, "CREATE TABLE " + schema + ".a (id int PRIMARY KEY)");
  // b exists on both sides and comes last by name, so progress on it shows that the reading got to
  // the end.
  testsupport::exec(admin, "CREATE TABLE " + schema + ".b (id int PRIMARY KEY)");
  run("CREATE TABLE " + dst + ".b (id INT PRIMARY KEY)");
  saveConnection(domain::Connection{.ID = "kb", .Name = "kb", .Engine = "KingbaseES", .Host = pg.host,
                                    .Port = pg.port, .Username = pg.user, .Databases = {"postgres"}},
                 pg.password);
  domain::RuleSet rule{.ID = newID(), .Name = "kb to ob", .SourceEngine = "KingbaseES", .TargetEngine = "OceanBase",
                       .Mappings = {domain::RuleMapping{.ID = "m", .SourceType = "integer", .TargetType = "INT"}}};
  {
    std::lock_guard lock(store().mu);
    // Saved for "local", the owner under which runCompare() runs its job.
    store().workspaceLocked("local").Rules[rule.ID] = rule;
  }
  taskRequest req{.Kind = "compare_structure", .Source = {"kb", "postgres", schema}, .Target = {dst, dst, dst},
                  .Rule = rule};
  savedPlan plan = planOf(req);
  ASSERT_TRUE(plan.Config.Rule);
  EXPECT_EQ(plan.Config.Rule->ID, rule.ID);

  std::atomic<bool> readLast{false};
  setHook([&](std::string_view doc) {
    if (doc.find(R"("phase":"读取目标并比对","current":"b")") != std::string_view::npos) readLast = true;
  });
  // Only the request's copy changes. The stored rule set still maps to INT, so the two no longer
  // agree.
  req.Rule->Mappings[0].TargetType = "BIGINT";
  EXPECT_EQ(failure(req), "规则集已变化或不可用，请重新选择后比对。");
  EXPECT_TRUE(readLast) << "the rule set is checked after the tables were read";
  setHook({});
  req.Rule.reset();
  EXPECT_FALSE(runCompare(req).error) << "no rule set: the built-in conversion";
  testsupport::exec(admin, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  (void)admin.Close();
}

}  // namespace
}  // namespace vorn::workbench
