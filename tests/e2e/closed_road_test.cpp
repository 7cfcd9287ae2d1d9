// One synchronization end to end, as the browser goes it, over HTTP against the program as built
// (`vorn --no-browser` on a fresh data directory) on each local server, source and target of the
// same engine: connections with passwords, the catalog and rows, a structure copy into an empty
// schema, a data copy in the three write modes with a foreign key of the target ordering the
// tables, every task followed on the event stream, the history, a comparison that finds nothing
// left, the target's own keys after the copy, and an uncertain apply settled by verification.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/program.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/json/record.h"
#include "support/databases.h"
#include "transfer/plan_records.h"
#include "workbench/connections.h"
#include "workbench/task_server_test.h"
#include "workbench/tasks.h"

namespace vorn::e2e {

// What the test reads of a compare task's answer and of the workspace.
struct planAnswer {
  std::string PlanID;
  std::vector<transfer::PlanTable> Tables;
};
struct workspaceAnswer {
  std::vector<domain::SyncRecord> History;
};
struct taskListAnswer {
  uint64_t EventID = 0;
};

}  // namespace vorn::e2e

template <>
struct vorn::platform::json::Record<vorn::e2e::planAnswer> {
  using T = vorn::e2e::planAnswer;
  static constexpr std::string_view name = "planAnswer";
  static constexpr auto fields = std::make_tuple(Field("planId", &T::PlanID), Field("tables", &T::Tables));
};
template <>
struct vorn::platform::json::Record<vorn::e2e::taskListAnswer> {
  using T = vorn::e2e::taskListAnswer;
  static constexpr std::string_view name = "taskListAnswer";
  static constexpr auto fields = std::make_tuple(Field("eventId", &T::EventID));
};
template <>
struct vorn::platform::json::Record<vorn::e2e::workspaceAnswer> {
  using T = vorn::e2e::workspaceAnswer;
  static constexpr std::string_view name = "workspaceAnswer";
  static constexpr auto fields = std::make_tuple(Field("history", &T::History));
};

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using names = std::vector<std::string>;
using platform::http::testing::RawClient;

struct reply {
  int status = 0;
  std::string body;
};

class closedRoad : public ::testing::Test {
 protected:
  // The engine's side: the scope of a schema, the connection of one side and the SQL of the few
  // statements that differ.
  virtual domain::Scope scope(const std::string& side) const = 0;
  virtual domain::Connection connection(const std::string& side) const = 0;
  virtual std::string password() const = 0;
  virtual names sourceTables() const = 0;
  // A BEFORE INSERT trigger on the target's "plain" that changes the value written; its removal.
  virtual names alteringTrigger() const = 0;
  virtual names droppingTrigger() const = 0;
  virtual std::string foreignKey() const = 0;
  // The tables whose key the target generates: "child", and "parent" where the engine copies it.
  virtual names generatedKeys() const = 0;

  std::string src, dst;  // the source and target schema (a database on MariaDB)
  std::optional<platform::sql::DB> db_;  // the server's administrator

  void run(const std::string& q) { testsupport::exec(*db_, q); }
  std::int64_t number(const std::string& q) {
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRowContext(platform::Context::Background(), q).Scan(n)) << q;
    return n;
  }

  void startProgram() {
    ASSERT_TRUE(tmp_.created());
    program_ = std::make_unique<hosttest::Program>(
        hosttest::kDesktop, names{"--listen", "127.0.0.1:0", "--data-dir", tmp_.path() + "/data", "--no-browser"});
    const int port = hosttest::startLinePort(program_->firstLine(20s));
    ASSERT_NE(port, 0) << program_->err();
    addr_ = "127.0.0.1:" + std::to_string(port);
  }

  std::string expand(std::string sql) const {
    for (const auto& [mark, name] : {std::pair{std::string("{s}"), src}, std::pair{std::string("{d}"), dst}})
      for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at)) sql.replace(at, 3, name);
    return sql;
  }
  void runAll(const names& statements) {
    for (const auto& q : statements) run(expand(q));
  }

  reply call(const std::string& method, const std::string& path, const std::string& body = {}) const {
    RawClient c(addr_);
    std::string text = method + " /api/v1/" + path + " HTTP/1.1\r\nHost: " + addr_ + "\r\nConnection: close\r\n";
    if (method == "POST")
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    c.Send(text + "\r\n" + body);
    auto r = c.Read(60s);
    if (!r) return {};
    return {r->status, r->body};
  }

  // Posts the task, follows it on the event stream from the workspace's event counter until it
  // is finished, and answers it as GET tasks/{id} then has it.
  workbench::Task follow(workbench::taskRequest request) {
    request.RequestID = workbench::newID();
    const reply list = call("GET", "tasks");
    EXPECT_EQ(list.status, 200) << list.body;
    const std::string after =
        std::to_string(platform::json::Unmarshal<taskListAnswer>(list.body).value_or(taskListAnswer{}).EventID);
    workbench::testing::streamClient stream(
        addr_, "GET /api/v1/task-events?after=" + after + " HTTP/1.1\r\nHost: " + addr_ + "\r\n\r\n");
    EXPECT_EQ(stream.open(), 200);

    const reply posted = call("POST", "tasks", platform::json::Marshal(request).value_or(""));
    EXPECT_EQ(posted.status, 202) << posted.body;
    auto accepted = platform::json::Unmarshal<workbench::Task>(posted.body);
    if (!accepted) return {};
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 120s; !ended && std::chrono::steady_clock::now() < until;) {
      auto ev = stream.nextTaskEvent(60s);
      if (!ev) break;
      EXPECT_NE(ev->name, "snapshot.required");
      auto task = platform::json::Unmarshal<workbench::Task>(ev->data);
      ended = ev->name == "task.finished" && task && task->ID == accepted->ID;
    }
    EXPECT_TRUE(ended) << request.Kind << " was not seen to finish";
    const reply got = call("GET", "tasks/" + accepted->ID);
    EXPECT_EQ(got.status, 200) << got.body;
    auto task = platform::json::Unmarshal<workbench::Task>(got.body);
    EXPECT_TRUE(task) << got.body;
    return task.value_or(workbench::Task{});
  }

  planAnswer compare(const std::string& kind, names tables, std::map<std::string, std::string> modes = {}) {
    const workbench::Task t = follow({.Kind = kind, .Source = scope("src"), .Target = scope("dst"),
                                      .Tables = std::move(tables), .WriteModes = std::move(modes)});
    EXPECT_EQ(t.Status, "succeeded") << kind << ": " << t.Message;
    auto plan = platform::json::Unmarshal<planAnswer>(t.Result.text);
    EXPECT_TRUE(plan) << t.Result.text;
    return plan.value_or(planAnswer{});
  }
  struct applied {
    workbench::Task task;
    domain::SyncRecord record;
  };
  applied apply(const planAnswer& plan, names tables) {
    applied out;
    out.task = follow({.Kind = "apply_plan", .PlanID = plan.PlanID, .Tables = std::move(tables)});
    auto record = platform::json::Unmarshal<domain::SyncRecord>(out.task.Result.text);
    EXPECT_TRUE(record) << out.task.Status << " " << out.task.Message;
    if (record) out.record = std::move(*record);
    return out;
  }
  workbench::Task verify(const std::string& applyTask) {
    return follow({.Kind = "verify_plan", .OriginalTaskID = applyTask});
  }
  std::vector<domain::SyncRecord> history() {
    const reply w = call("GET", "workspace");
    EXPECT_EQ(w.status, 200) << w.body;
    return platform::json::Unmarshal<workspaceAnswer>(w.body).value_or(workspaceAnswer{}).History;
  }
  workbench::Task task(const std::string& id) {
    return platform::json::Unmarshal<workbench::Task>(call("GET", "tasks/" + id).body).value_or(workbench::Task{});
  }

  static std::string order(const domain::SyncRecord& r) {
    std::string out;
    for (const auto& t : r.Results) out += t.Table + ":" + t.Status + ";";
    return out;
  }

  // The whole road; the engine's fixture has made empty source and target schemas.
  void road() {
    startProgram();
    if (HasFatalFailure()) return;

    // Connections with their passwords, and the source browsed as the catalog shows it.
    for (const std::string side : {"src", "dst"}) {
      const workbench::connectionRequest body{connection(side), password(), ""};
      const reply saved = call("POST", "connections", platform::json::Marshal(body).value_or(""));
      ASSERT_EQ(saved.status, 200) << saved.body;
      EXPECT_THAT(saved.body, ::testing::Not(HasSubstr(password())));
    }
    runAll(sourceTables());
    const domain::Scope from = scope("src");
    const reply catalog = call("GET", "connections/src/catalog?database=" + from.Database + "&schema=" + from.Schema);
    ASSERT_EQ(catalog.status, 200) << catalog.body;
    for (const char* t : {"child", "log", "parent", "plain"})
      EXPECT_THAT(catalog.body, HasSubstr(std::string("\"") + t + "\""));
    const reply rows = call("GET", "connections/src/table-rows?database=" + from.Database + "&schema=" + from.Schema +
                                       "&table=parent");
    ASSERT_EQ(rows.status, 200) << rows.body;
    EXPECT_THAT(rows.body, HasSubstr("p3"));
    EXPECT_THAT(rows.body, HasSubstr(R"("more":false)"));

    // The structure into the empty target.
    const names all = {"child", "log", "parent", "plain"};
    const planAnswer structure = compare("compare_structure", all);
    const applied built = apply(structure, all);
    ASSERT_EQ(built.task.Status, "succeeded") << built.task.Message << " " << built.task.Result.text;
    EXPECT_EQ(built.record.Applied, 4);

    // The data, with a foreign key the target has and the source does not, and a table to
    // clear that nothing references.
    run(expand(foreignKey()));
    run(expand("INSERT INTO {d}.log VALUES (9, 'old')"));
    const planAnswer data = compare("compare_data", all,
                                    {{"child", "upsert"}, {"parent", "upsert"}, {"plain", "insert"},
                                     {"log", "truncate-insert"}});
    const applied copied = apply(data, all);
    ASSERT_EQ(copied.task.Status, "succeeded") << copied.task.Message << " " << copied.task.Result.text;
    EXPECT_EQ(order(copied.record), "log:applied;parent:applied;child:applied;plain:applied;");
    EXPECT_EQ(copied.record.RowsInserted, 10);
    EXPECT_EQ(copied.record.RowsCleared, std::optional<int64_t>(1));
    EXPECT_EQ(number("SELECT count(*) FROM " + dst + ".child"), 3);
    EXPECT_EQ(number("SELECT count(*) FROM " + dst + ".log"), 2);

    auto filed = history();
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(filed[0].ID, copied.task.ID);
    EXPECT_EQ(filed[0].Kind, "data");
    EXPECT_EQ(filed[0].Applied, 4);
    EXPECT_EQ(filed[0].RowsInserted, 10);
    EXPECT_EQ(filed[1].ID, built.task.ID);
    EXPECT_EQ(filed[1].Kind, "structure");
    EXPECT_EQ(filed[1].Applied, 4);

    // Nothing is left to change, and the target's generated keys pass the copied ones.
    const planAnswer again = compare("compare_data", {"child", "parent"});
    std::size_t changes = 0;
    for (const auto& t : again.Tables) changes += t.Data ? t.Data->size() : 0;
    EXPECT_EQ(changes, 0u);
    EXPECT_EQ(again.Tables.size(), 2u);
    for (const std::string& table : generatedKeys()) {
      SCOPED_TRACE(table);
      run(expand(table == "child" ? "INSERT INTO {d}.child (parent_id, note) VALUES (1, 'own')"
                                  : "INSERT INTO {d}.parent (name) VALUES ('own')"));
      EXPECT_EQ(number("SELECT max(id) FROM " + dst + "." + table), 4);
    }

    // An uncertain apply: the target's trigger changes what is written, so the read-back fails
    // after the commit.
    runAll(alteringTrigger());
    run(expand("INSERT INTO {s}.plain VALUES (3, 'z')"));
    const planAnswer third = compare("compare_data", {"plain"}, {{"plain", "upsert"}});
    const applied uncertain = apply(third, {"plain"});
    ASSERT_EQ(uncertain.task.Status, "verification_required") << uncertain.task.Message;

    const workbench::Task undecided = verify(uncertain.task.ID);
    EXPECT_EQ(undecided.Status, "failed");
    EXPECT_EQ(undecided.Message, "目标状态与写入前或计划结果均不同，保留待核验。");
    EXPECT_EQ(task(uncertain.task.ID).Status, "verification_required");

    runAll(droppingTrigger());
    run(expand("UPDATE {d}.plain SET v = 'z' WHERE id = 3"));
    const workbench::Task settled = verify(uncertain.task.ID);
    EXPECT_EQ(settled.Status, "succeeded") << settled.Message;
    const workbench::Task after = task(uncertain.task.ID);
    EXPECT_EQ(after.Status, "succeeded");
    EXPECT_EQ(after.Phase, "已读回核验");
    filed = history();
    ASSERT_EQ(filed.size(), 3u);
    EXPECT_EQ(filed[0].ID, uncertain.task.ID);
    EXPECT_EQ(filed[0].Status, "success");
    EXPECT_EQ(filed[0].VerifiedBy, settled.Actor);
    EXPECT_EQ(order(filed[0]), "plain:applied;");

    // The target is free again.
    run(expand("INSERT INTO {s}.plain VALUES (4, 'w')"));
    const planAnswer fourth = compare("compare_data", {"plain"}, {{"plain", "upsert"}});
    EXPECT_EQ(apply(fourth, {"plain"}).task.Status, "succeeded");
    EXPECT_EQ(number("SELECT count(*) FROM " + dst + ".plain"), 4);
  }

  platform::fs::testing::TempDir tmp_{"vorn-road"};
  std::unique_ptr<hosttest::Program> program_;
  std::string addr_;
};

// PostgreSQL as KingbaseES: two schemas of one database; the child's key draws from a sequence of
// its own. (A structure plan leaves identity columns, and sequences narrower than bigint, to the
// user.)
class PGRoad : public closedRoad {
 protected:
  static constexpr const char* kDB = "vorn_road_pg";

  void SetUp() override {
    VORN_REQUIRE_PG(pg);
    pg_ = pg;
    platform::sql::DB admin = testsupport::openPG(pg_, "postgres");
    auto tx = testsupport::setupLock(admin, 7710312);
    ASSERT_TRUE(tx) << tx.error().message();
    testsupport::ensurePGDatabases(admin, {kDB});
    ASSERT_TRUE(tx->Commit());
    (void)admin.Close();
    db_.emplace(testsupport::openPG(pg_, kDB));
    src = "road_src";
    dst = "road_dst";
    for (const auto& s : {src, dst}) run("DROP SCHEMA IF EXISTS " + s + " CASCADE; CREATE SCHEMA " + s);
  }
  void TearDown() override {
    if (!db_) return;
    for (const auto& s : {src, dst})
      (void)db_->ExecContext(platform::Context::Background(), "DROP SCHEMA IF EXISTS " + s + " CASCADE");
    (void)db_->Close();
  }

  domain::Scope scope(const std::string& side) const override { return {side, kDB, side == "src" ? src : dst}; }
  domain::Connection connection(const std::string& side) const override {
    return {.ID = side, .Name = side, .Engine = "KingbaseES", .Host = pg_.host, .Port = pg_.port,
            .Username = pg_.user, .Databases = {kDB}};
  }
  std::string password() const override { return pg_.password; }
  names sourceTables() const override {
    return {"CREATE TABLE {s}.parent (id int PRIMARY KEY, name varchar(40))",
            "CREATE TABLE {s}.child (id bigserial PRIMARY KEY, parent_id int NOT NULL, note varchar(40))",
            "CREATE TABLE {s}.plain (id int PRIMARY KEY, v varchar(20))",
            "CREATE TABLE {s}.log (id int PRIMARY KEY, v varchar(20))",
            "INSERT INTO {s}.parent (id, name) VALUES (1, 'p1'), (2, 'p2'), (3, 'p3')",
            "INSERT INTO {s}.child (id, parent_id, note) VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 2, 'c')",
            "INSERT INTO {s}.plain VALUES (1, 'x'), (2, 'y')",
            "INSERT INTO {s}.log VALUES (1, 'l1'), (2, 'l2')"};
  }
  names alteringTrigger() const override {
    return {"CREATE FUNCTION {d}.alter_v() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.v := 'changed'; "
            "RETURN NEW; END $$",
            "CREATE TRIGGER alter_v BEFORE INSERT ON {d}.plain FOR EACH ROW EXECUTE FUNCTION {d}.alter_v()"};
  }
  names droppingTrigger() const override { return {"DROP TRIGGER alter_v ON {d}.plain"}; }
  names generatedKeys() const override { return {"child"}; }
  std::string foreignKey() const override {
    return "ALTER TABLE {d}.child ADD CONSTRAINT child_parent FOREIGN KEY (parent_id) REFERENCES {d}.parent (id)";
  }

  testsupport::PGServer pg_;
};

// MariaDB as OceanBase: two databases of one server, AUTO_INCREMENT keys.
class MySQLRoad : public closedRoad {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    my_ = my;
    auto opened = testsupport::openMySQL(my_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_.emplace(std::move(*opened));
    src = "vorn_road_src";
    dst = "vorn_road_dst";
    for (const auto& db : {src, dst}) {
      run("DROP DATABASE IF EXISTS " + db);
      run("CREATE DATABASE " + db + " CHARACTER SET utf8mb4");
    }
  }
  void TearDown() override {
    if (db_) {
      for (const auto& db : {src, dst})
        (void)db_->ExecContext(platform::Context::Background(), "DROP DATABASE IF EXISTS " + db);
      (void)db_->Close();
    }
  }

  domain::Scope scope(const std::string& side) const override {
    const std::string& db = side == "src" ? src : dst;
    return {side, db, db};
  }
  domain::Connection connection(const std::string& side) const override {
    return {.ID = side, .Name = side, .Engine = "OceanBase", .Host = my_.host, .Port = my_.port,
            .Username = my_.user, .Databases = {side == "src" ? src : dst}, .Mode = "MySQL"};
  }
  std::string password() const override { return my_.password; }
  names sourceTables() const override {
    return {"CREATE TABLE {s}.parent (id int AUTO_INCREMENT PRIMARY KEY, name varchar(40))",
            "CREATE TABLE {s}.child (id int AUTO_INCREMENT PRIMARY KEY, parent_id int NOT NULL, note varchar(40))",
            "CREATE TABLE {s}.plain (id int PRIMARY KEY, v varchar(20))",
            "CREATE TABLE {s}.log (id int PRIMARY KEY, v varchar(20))",
            "INSERT INTO {s}.parent (id, name) VALUES (1, 'p1'), (2, 'p2'), (3, 'p3')",
            "INSERT INTO {s}.child (id, parent_id, note) VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 2, 'c')",
            "INSERT INTO {s}.plain VALUES (1, 'x'), (2, 'y')",
            "INSERT INTO {s}.log VALUES (1, 'l1'), (2, 'l2')"};
  }
  names alteringTrigger() const override {
    return {"CREATE TRIGGER {d}.alter_v BEFORE INSERT ON {d}.plain FOR EACH ROW SET NEW.v = 'changed'"};
  }
  names droppingTrigger() const override { return {"DROP TRIGGER {d}.alter_v"}; }
  names generatedKeys() const override { return {"child", "parent"}; }
  std::string foreignKey() const override {
    return "ALTER TABLE {d}.child ADD CONSTRAINT child_parent FOREIGN KEY (parent_id) REFERENCES {d}.parent (id)";
  }

  testsupport::MySQLServer my_;
};

TEST_F(PGRoad, ASynchronizationRunsEndToEndThroughTheAPI) { road(); }

TEST_F(MySQLRoad, ASynchronizationRunsEndToEndThroughTheAPI) { road(); }

}  // namespace
}  // namespace vorn::e2e
