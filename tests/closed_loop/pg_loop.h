/*
 * Gives each test two fresh schemas, a direct SQL connection and an open adapter on the same
 * database. Setup creates the shared database if it is absent, connects, recreates the schemas and
 * then opens the adapter. Tests prepare and disturb data through raw, while planning and read-back
 * go through adapter, so what one commits the other sees. Teardown drops the schemas over raw
 * before both are closed.
 */
#pragma once
// The fixture of the closed loops on PostgreSQL used as KingbaseES. Each test works in two schemas
// of its own (source and target) inside the database vorn_closed_loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "closed_loop/loop.h"
#include "database/postgres/driver.h"
#include "platform/sql/db.h"
#include "support/databases.h"

namespace vorn::closedloop {

using platform::Context;
namespace sql = platform::sql;

inline constexpr const char* kDB = "vorn_closed_loop";
inline constexpr std::string_view kEngine = "KingbaseES";

inline sql::DB connect(const testsupport::PGServer& pg, const std::string& db) { return testsupport::openPG(pg, db); }

// Creates the database the loops share, unless it exists. Test processes run in parallel: one at
// a time creates it.
inline void createLoopDatabase(const testsupport::PGServer& pg, const Context& bg) {
  sql::DB admin = connect(pg, "postgres");
  // An advisory lock belongs to its session, so locking, checking, creating and unlocking must
  // share this one connection. The count comes after the lock: a process that had to wait then
  // finds 1 and skips the create.
  auto conn = admin.Connection(bg);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->ExecContext(bg, "SELECT pg_advisory_lock(hashtext('vorn_closed_loop'))"));
  std::int64_t exists = 0;
  ASSERT_TRUE(
      conn->QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {kDB})
          .Scan(exists));
  if (!exists) {
    ASSERT_TRUE(conn->ExecContext(bg, std::string("CREATE DATABASE ") + kDB));
  }
  ASSERT_TRUE(conn->ExecContext(bg, "SELECT pg_advisory_unlock(hashtext('vorn_closed_loop'))"));
  (void)conn->Close();
  (void)admin.Close();
}

class ClosedLoopPG : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_PG(pg);
    createLoopDatabase(pg, bg);
    if (HasFatalFailure()) return;
    const std::string name = testsupport::testIdentifier();
    src = "loop_src_" + name;
    dst = "loop_dst_" + name;
    raw = connect(pg, kDB);
    for (const auto& s : {src, dst}) {
      exec("DROP SCHEMA IF EXISTS " + s + " CASCADE");
      exec("CREATE SCHEMA " + s);
    }
    domain::Connection c{.Engine = std::string(kEngine),
                         .Host = pg.host,
                         .Port = pg.port,
                         .Username = pg.user,
                         .Databases = {kDB}};
    auto a = database::Open(bg, c, pg.password, kDB);
    ASSERT_TRUE(a) << a.error().message();
    adapter = std::move(*a);
  }

  void TearDown() override {
    // raw is empty when setup ended before connecting, and then there are no schemas to drop.
    if (raw) {
      for (const auto& s : {src, dst})
        (void)raw->ExecContext(bg, "DROP SCHEMA IF EXISTS " + s + " CASCADE");
      (void)raw->Close();
    }
    (void)adapter.Close();
  }

  // A failed ASSERT leaves only exec, so the test goes on unless it checks HasFatalFailure.
  void exec(const std::string& q) {
    auto r = raw->ExecContext(bg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  // The same statement in both schemas.
  void both(const std::string& q) {
    for (const auto& s : {src, dst}) {
      std::string text = q;
      // Repeats until no "$S" is left, which ends only because the schema names do not contain it.
      for (size_t at; (at = text.find("$S")) != std::string::npos;) text.replace(at, 2, s);
      exec(text);
    }
  }

  Context bg = Context::Background();
  std::string src, dst;
  std::optional<sql::DB> raw;
  database::Adapter adapter;
};

}  // namespace vorn::closedloop
