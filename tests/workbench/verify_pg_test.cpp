// The verify task on PostgreSQL used as KingbaseES, between two schemas of one database.
#include "workbench/verify_live.h"

namespace vorn::workbench {
namespace {

namespace sql = platform::sql;

constexpr const char* kDB = "vorn_verify_pg";

// Runs the shared verify cases between two schemas of kDB. Source and target share the one
// connection kb, so a case that deletes or alters it affects both sides, and saveConnections has
// to restore it before the next plan.
class PGVerify : public testing::verifyLive {
 protected:
  // Once for the suite; the schemas inside are made anew for each case.
  static void SetUpTestSuite() { testsupport::preparePGDatabases(7710312, {kDB}); }

  void SetUp() override {
    VORN_REQUIRE_PG(pg);
    pg_ = pg;
    // Kept under PostgreSQL's 63-byte identifier limit, past which names are truncated.
    src = ("s_" + testsupport::testIdentifier()).substr(0, 60);
    dst = ("d_" + testsupport::testIdentifier()).substr(0, 60);
    db_.emplace(testsupport::openPG(pg_, kDB));
    startWorkbench();
  }
  void TearDown() override {
    if (db_) {
      for (const auto& s : {src, dst})
        (void)db_->ExecContext(platform::Context::Background(), "DROP SCHEMA IF EXISTS " + s + " CASCADE");
      (void)db_->Close();
    }
    verifyLive::TearDown();
  }

  void run(const std::string& q) override { testsupport::exec(*db_, q); }
  domain::Scope scopeOf(const std::string& schema) const override { return {"kb", kDB, schema}; }
  std::string targetConnection() const override { return "kb"; }
  std::string targetDatabase() const override { return kDB; }
  void saveConnections() override {
    saveConnection(domain::Connection{.ID = "kb", .Name = "kb", .Engine = "KingbaseES", .Host = pg_.host,
                                      .Port = pg_.port, .Username = pg_.user, .Databases = {kDB}},
                   pg_.password);
  }
  // CASCADE takes along the tables the previous case left, as a schema that still holds objects
  // can't otherwise be dropped.
  void resetSchemas() override {
    for (const auto& s : {src, dst}) run("DROP SCHEMA IF EXISTS " + s + " CASCADE; CREATE SCHEMA " + s);
  }
  // The ids run from 1 to 100001 without repeats, so the primary key of t accepts them all.
  std::string manyRows() const override {
    return "INSERT INTO {d}.t SELECT g, 'x' FROM generate_series(1, 100001) g";
  }

  testsupport::PGServer pg_;
  std::optional<sql::DB> db_;
};

TEST_F(PGVerify, TheTargetStateSettlesTheApplyTask) { expectVerifications(commonCases()); }

TEST_F(PGVerify, AManualCheckSettlesOnlyWhatNoRetryCanDecide) { expectVerifications(manualCases()); }

TEST_F(PGVerify, OneSettlementPerApplyTask) { expectOneSettlement(); }

}  // namespace
}  // namespace vorn::workbench
