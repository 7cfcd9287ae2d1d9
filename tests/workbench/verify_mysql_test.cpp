// The verify task on MariaDB used as OceanBase, between two databases of one server.
#include "workbench/verify_live.h"

namespace vorn::workbench {
namespace {

// Runs the shared verify cases between two databases on one server. A database's name also serves
// as its connection and schema, so a fresh record's target is expected to read "dst / dst".
class MySQLVerify : public testing::verifyLive {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    my_ = my;
    auto opened = testsupport::openMySQL(my_);
    ASSERT_TRUE(opened) << opened.error().message();
    raw_.emplace(std::move(*opened));
    // Cut to 60 characters to stay within MySQL's 64-character limit on database names.
    src = ("vorn_vs_" + testsupport::testIdentifier()).substr(0, 60);
    dst = ("vorn_vd_" + testsupport::testIdentifier()).substr(0, 60);
    startWorkbench();
  }
  void TearDown() override {
    // Empty when SetUp stopped before opening the connection, since TearDown runs all the same;
    // src and dst are then unset too.
    if (raw_) {
      for (const auto& db : {src, dst})
        (void)raw_->ExecContext(platform::Context::Background(), "DROP DATABASE IF EXISTS " + db);
      (void)raw_->Close();
    }
    verifyLive::TearDown();
  }

  void run(const std::string& q) override { testsupport::exec(*raw_, q); }
  domain::Scope scopeOf(const std::string& db) const override { return {db, db, db}; }
  std::string targetConnection() const override { return dst; }
  std::string targetDatabase() const override { return dst; }
  void saveConnections() override {
    saveOceanBaseConnections(my_, {src, dst});
  }
  void resetSchemas() override {
    for (const auto& db : {src, dst}) {
      run("DROP DATABASE IF EXISTS " + db);
      run("CREATE DATABASE " + db + " CHARACTER SET utf8mb4");
    }
  }
  // MariaDB's sequence table yields 100001 distinct ids, so the insert into the empty t keeps its
  // primary key and passes the row limit by one.
  std::string manyRows() const override { return "INSERT INTO {d}.t SELECT seq, 'x' FROM {d}.seq_1_to_100001"; }

  testsupport::MySQLServer my_;
  std::optional<platform::sql::DB> raw_;
};

TEST_F(MySQLVerify, TheTargetStateSettlesTheApplyTask) { expectVerifications(commonCases()); }

TEST_F(MySQLVerify, AManualCheckSettlesOnlyWhatNoRetryCanDecide) { expectVerifications(manualCases()); }

TEST_F(MySQLVerify, OneSettlementPerApplyTask) { expectOneSettlement(); }

}  // namespace
}  // namespace vorn::workbench
