#pragma once
// The compare flow against the local servers: the workbench with its real task bodies behind a
// listener, connections saved straight into its store, a hook on every save of the workspace
// document (which sees each progress step of a running task), and the stored plan files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/databases.h"
#include "workbench/compare.h"
#include "workbench/task_server_test.h"

namespace vorn::workbench::testing {

class compareLive : public taskServer {
 protected:
  void startWorkbench() {
    start(
        [this](Options& o) {
          o.StoreWriter = [this, inner = o.StoreWriter](platform::fs::Sink& sink, std::string_view data) {
            std::function<void(std::string_view)> hook;
            {
              std::lock_guard lock(hookMu_);
              hook = onSave;
            }
            if (hook) hook(data);
            return inner(sink, data);
          };
        },
        /*testBodies=*/false);
  }
  void setHook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(hookMu_);
    onSave = std::move(hook);
  }

  repository& store() { return server_->workspaceStore(); }

  void saveConnection(domain::Connection c, const std::string& password, const std::string& owner = "local") {
    std::lock_guard lock(store().mu);
    store().credentials[owner + "/" + c.ID] = password;
    store().workspaceLocked(owner).Connections[c.ID] = std::move(c);
  }

  // An OceanBase connection to each MariaDB database of `dbs`, with the database as its id and name.
  void saveOceanBaseConnections(const testsupport::MySQLServer& my, std::initializer_list<std::string> dbs) {
    for (const auto& db : dbs)
      saveConnection(domain::Connection{.ID = db, .Name = db, .Engine = "OceanBase", .Host = my.host, .Port = my.port,
                                        .Username = my.user, .Databases = {db}, .Mode = "MySQL"},
                     my.password);
  }

  // A job of a task recorded in the store, so that its progress is saved (and hooked).
  job liveJob(const std::string& kind) {
    storedTask t;
    t.ID = newID();
    t.Kind = kind;
    t.Status = "running";
    t.Owner = "local";
    t.CreatedAt = now();
    std::lock_guard lock(store().mu);
    store().recordTask(t.ID, t);
    EXPECT_TRUE(store().saveLocked());
    return job{server_.get(), t.ID, "local", ""};
  }

  taskOutcome runCompare(const taskRequest& request,
                         const platform::Context& ctx = platform::Context::Background()) {
    return compare(ctx, liveJob(request.Kind), request);
  }
  // The message of a compare that must fail.
  std::string failure(const taskRequest& request) {
    auto out = runCompare(request);
    EXPECT_TRUE(out.error) << "the compare succeeded";
    return out.error ? out.error->message() : std::string();
  }
  // The plan of a compare that must succeed.
  savedPlan planOf(const taskRequest& request) {
    auto out = runCompare(request);
    EXPECT_FALSE(out.error) << out.error->message();
    if (out.error) return {};
    auto text = out.result.encoded();
    EXPECT_TRUE(text);
    auto result = platform::json::Unmarshal<compareResult>(*text);
    EXPECT_TRUE(result);
    auto plan = getPlan(store(), "local", result->PlanID);
    EXPECT_TRUE(plan) << plan.error().message();
    return plan ? *plan : savedPlan{};
  }
  std::size_t planFiles() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(store().dir + "/plans")) n += e.is_regular_file();
    return n;
  }

  std::mutex hookMu_;
  std::function<void(std::string_view)> onSave;
};

inline const transfer::PlanTable* planTable(const savedPlan& plan, const std::string& name) {
  for (const auto& t : plan.Tables)
    if (t.Name == name) return &t;
  return nullptr;
}

// A live fixture `Base` on MariaDB as OceanBase: two fresh databases of one server per test, named
// from `prefix` (prefix + "s_" / "d_" + the test's name, within MariaDB's name limit), each with
// its saved connection; `raw_` is the administrator's connection.
template <class Base>
class onMySQL : public Base {
 protected:
  explicit onMySQL(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    my_ = my;
    auto opened = testsupport::openMySQL(my_);
    ASSERT_TRUE(opened) << opened.error().message();
    raw_.emplace(std::move(*opened));
    src = (prefix_ + "s_" + testsupport::testIdentifier()).substr(0, 60);
    dst = (prefix_ + "d_" + testsupport::testIdentifier()).substr(0, 60);
    for (const auto& db : {src, dst}) {
      run("DROP DATABASE IF EXISTS " + db);
      run("CREATE DATABASE " + db + " CHARACTER SET utf8mb4");
    }
    this->startWorkbench();
    this->saveOceanBaseConnections(my_, {src, dst});
  }
  void TearDown() override {
    if (raw_) {
      for (const auto& db : {src, dst})
        (void)raw_->ExecContext(platform::Context::Background(), "DROP DATABASE IF EXISTS " + db);
      (void)raw_->Close();
    }
    Base::TearDown();
  }
  void run(const std::string& q) { testsupport::exec(*raw_, q); }

  testsupport::MySQLServer my_;
  std::optional<platform::sql::DB> raw_;
  std::string src, dst;

 private:
  std::string prefix_;
};

// The compare fixture on PostgreSQL as KingbaseES: two fresh schemas of `database` per test and the
// connection "kb" to that database; `db_` is the administrator's connection to it.
class pgCompareLive : public compareLive {
 protected:
  explicit pgCompareLive(const char* database) : database_(database) {}

  void SetUp() override {
    VORN_REQUIRE_PG(pg);
    pg_ = pg;
    src = ("s_" + testsupport::testIdentifier()).substr(0, 60);
    dst = ("d_" + testsupport::testIdentifier()).substr(0, 60);
    db_.emplace(testsupport::openPG(pg_, database_));
    for (const auto& s : {src, dst}) {
      run("DROP SCHEMA IF EXISTS " + s + " CASCADE");
      run("CREATE SCHEMA " + s);
    }
    startWorkbench();
    saveConnection(kingbase("kb", database_), pg_.password);
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    compareLive::TearDown();
  }
  void run(const std::string& q) { testsupport::exec(*db_, q); }

  domain::Connection kingbase(std::string id, std::string db) const {
    return domain::Connection{.ID = id, .Name = id, .Engine = "KingbaseES", .Host = pg_.host, .Port = pg_.port,
                              .Username = pg_.user, .Databases = {std::move(db)}};
  }

  testsupport::PGServer pg_;
  std::optional<platform::sql::DB> db_;
  std::string src, dst;

 private:
  std::string database_;
};

}  // namespace vorn::workbench::testing
