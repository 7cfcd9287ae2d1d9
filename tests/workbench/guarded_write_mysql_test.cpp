// The guarded write of one plan table on MariaDB standing in for OceanBase: structure statements
// commit one by one, so any failure is uncertain; a truncate-insert empties the table inside the
// write transaction, so a failing insert keeps every row; AUTO_INCREMENT follows copied keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/mysql_pair.h"
#include "workbench/guarded_write_live.h"

namespace vorn::workbench {
namespace {

struct writeCase {
  std::string name;
  std::vector<std::string> source;  // statements in the source database ($S)
  std::vector<std::string> target;  // statements in the target database ($S), before planning
  std::string kind = "data";
  std::string mode = "upsert";
  std::vector<std::string> between{};  // in the target after planning
  std::optional<bool> present{};       // the table's presence at its turn, when not as listed
  std::optional<std::vector<std::string>> structureColumns{};
  std::string want{};  // the error (a prefix), "" for success
  bool changed = false;
  bool intent = false;
  std::optional<int64_t> rowsCleared{};
  std::vector<std::string> then{};  // run in the target ($S) after the write
  std::string check{};              // then a query in the target answering one text
  std::string checked{};
};

class GuardedWriteMySQL : public testsupport::MySQLPair {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    server = my;
    src = "vorn_gw_src_" + testsupport::testIdentifier();
    dst = "vorn_gw_dst_" + testsupport::testIdentifier();
  }
  void onEach(const std::vector<std::string>& statements, const std::string& schema) {
    live::execEach(*raw, statements, schema);
  }
  std::string text(const std::string& q) { return live::queryText(*raw, q, dst); }

  void runCase(const writeCase& c) {
    TearDown();
    openPair(server);
    if (HasFatalFailure()) return;
    onEach(c.source, src);
    onEach(c.target, dst);
    if (HasFatalFailure()) return;
    closedloop::loopResult plan;
    live::planTable(source, target, bg, "OceanBase", src, dst, "t", c.kind, c.mode, plan);
    if (HasFatalFailure()) return;
    onEach(c.between, dst);
    if (HasFatalFailure()) return;
    if (c.structureColumns) plan.config.StructureColumns["t"] = *c.structureColumns;
    const domain::Scope scope{.ConnectionID = "target", .Database = dst, .Schema = dst};
    auto w = live::write(target, bg, scope, plan, c.present.value_or(live::present(target, bg, dst, "t")),
                         live::tableStateReader());
    const std::string message = live::messageOf(w.result);
    if (c.want.empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_TRUE(message.starts_with(c.want)) << message;
    }
    EXPECT_EQ(w.result.changed, c.changed);
    ASSERT_EQ(w.intents.size(), c.intent ? 1u : 0u);
    if (c.intent) {
      EXPECT_EQ(w.intents[0].RowsCleared, c.rowsCleared);
    }
    onEach(c.then, dst);
    if (!c.check.empty()) {
      EXPECT_EQ(text(c.check), c.checked);
    }
  }

  testsupport::MySQLServer server;
};

const std::string kItems = "CREATE TABLE $S.t (id int PRIMARY KEY, v varchar(20))";
const std::string kIDs = "SELECT COALESCE(GROUP_CONCAT(CONCAT(id, ':', v) ORDER BY id), '') FROM $S.t";
const std::string kRefuseThird =
    "CREATE TRIGGER $S.refuse BEFORE INSERT ON $S.t FOR EACH ROW "
    "IF NEW.id = 3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no'; END IF";

TEST_F(GuardedWriteMySQL, WriteCases) {
  const std::vector<writeCase> cases = {
      {.name = "a structure plan whose first statement fails is uncertain",
       .source = {kItems},
       .target = {},
       .kind = "structure",
       .between = {"CREATE TABLE $S.t (id int PRIMARY KEY)"},
       .present = false,
       .want = "目标操作结果待核验。",
       .changed = true,
       .intent = true},
      {.name = "truncate-insert deletes the rows re-read inside the transaction",
       .source = {kItems, "INSERT INTO $S.t VALUES (1, 'a'), (2, 'b')"},
       .target = {kItems, "INSERT INTO $S.t VALUES (7, 'x')"},
       .mode = "truncate-insert",
       .between = {"INSERT INTO $S.t VALUES (8, 'y'), (9, 'z')"},
       .changed = true,
       .intent = true,
       .rowsCleared = 3,
       .check = kIDs,
       .checked = "1:a,2:b"},
      {.name = "truncate-insert whose third insert fails keeps every row",
       .source = {kItems, "INSERT INTO $S.t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')"},
       .target = {kItems, "INSERT INTO $S.t VALUES (7, 'x'), (8, 'y')", kRefuseThird},
       .mode = "truncate-insert",
       .want = "数据库操作失败。",
       .intent = true,
       .rowsCleared = 2,
       .check = kIDs,
       .checked = "7:x,8:y"},
      {.name = "a copy with explicit keys raises AUTO_INCREMENT",
       .source = {"CREATE TABLE $S.t (id int AUTO_INCREMENT PRIMARY KEY, v varchar(20))",
                  "INSERT INTO $S.t VALUES (5, 'a'), (9, 'b')"},
       .target = {"CREATE TABLE $S.t (id int AUTO_INCREMENT PRIMARY KEY, v varchar(20))"},
       .changed = true,
       .intent = true,
       .then = {"INSERT INTO $S.t (v) VALUES ('new')"},
       .check = kIDs,
       .checked = "5:a,9:b,10:new"},
      // The DELETE that empties the table does not reset AUTO_INCREMENT, as TRUNCATE did.
      {.name = "truncate-insert keeps AUTO_INCREMENT where it was",
       .source = {"CREATE TABLE $S.t (id int AUTO_INCREMENT PRIMARY KEY, v varchar(20))",
                  "INSERT INTO $S.t VALUES (1, 'a')"},
       .target = {"CREATE TABLE $S.t (id int AUTO_INCREMENT PRIMARY KEY, v varchar(20))",
                  "INSERT INTO $S.t VALUES (20, 'x')"},
       .mode = "truncate-insert",
       .changed = true,
       .intent = true,
       .rowsCleared = 1,
       .then = {"INSERT INTO $S.t (v) VALUES ('new')"},
       .check = kIDs,
       .checked = "1:a,21:new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runCase(c);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorn::workbench
