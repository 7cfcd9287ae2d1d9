// Plans between two engines on the local servers: MariaDB as OceanBase, PostgreSQL as KingbaseES.
// A table goes from MariaDB into PostgreSQL and then from PostgreSQL into a fresh MariaDB
// database, and every value must come back with the key it started with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "closed_loop/loop.h"
#include "platform/sql/db.h"
#include "support/databases.h"
#include "transfer/types.h"
#include "transfer/value.h"

namespace vorn::closedloop {
namespace {

using platform::Context;
namespace sql = platform::sql;

constexpr std::string_view kOcean = "OceanBase";
constexpr std::string_view kKingbase = "KingbaseES";
constexpr const char* kPGDatabase = "vorn_closed_loop";

class CrossEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    VORN_REQUIRE_PG(pg);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
      return std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
    });
    oceanSource = "vorn_cross_src_" + name;
    oceanBack = "vorn_cross_back_" + name;
    pgSchema = "cross_" + name;

    auto opened = testsupport::openMySQL(my);
    ASSERT_TRUE(opened) << opened.error().message();
    rawOcean = std::move(*opened);
    for (const auto& db : {oceanSource, oceanBack}) {
      oceanExec("DROP DATABASE IF EXISTS " + db);
      oceanExec("CREATE DATABASE " + db + " CHARACTER SET utf8mb4");
    }
    {
      sql::DB admin = testsupport::openPG(pg, "postgres");
      auto conn = admin.Connection(bg);
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE(conn->ExecContext(bg, "SELECT pg_advisory_lock(hashtext('vorn_closed_loop'))"));
      std::int64_t exists = 0;
      ASSERT_TRUE(conn->QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1",
                                        {kPGDatabase})
                      .Scan(exists));
      if (!exists) {
        ASSERT_TRUE(conn->ExecContext(bg, std::string("CREATE DATABASE ") + kPGDatabase));
      }
      ASSERT_TRUE(conn->ExecContext(bg, "SELECT pg_advisory_unlock(hashtext('vorn_closed_loop'))"));
      (void)conn->Close();
      (void)admin.Close();
    }
    rawPG = testsupport::openPG(pg, kPGDatabase);
    pgExec("DROP SCHEMA IF EXISTS " + pgSchema + " CASCADE");
    pgExec("CREATE SCHEMA " + pgSchema);

    for (auto [db, adapter] : {std::pair{oceanSource, &ocean}, std::pair{oceanBack, &oceanAgain}}) {
      domain::Connection conn{.Engine = std::string(kOcean),
                              .Host = my.host,
                              .Port = my.port,
                              .Username = my.user,
                              .Databases = {db},
                              .Mode = "MySQL"};
      auto a = database::Open(bg, conn, my.password, db);
      ASSERT_TRUE(a) << a.error().message();
      *adapter = std::move(*a);
    }
    domain::Connection c{.Engine = std::string(kKingbase),
                         .Host = pg.host,
                         .Port = pg.port,
                         .Username = pg.user,
                         .Databases = {kPGDatabase}};
    auto a = database::Open(bg, c, pg.password, kPGDatabase);
    ASSERT_TRUE(a) << a.error().message();
    kingbase = std::move(*a);
  }

  void TearDown() override {
    (void)ocean.Close();
    (void)oceanAgain.Close();
    (void)kingbase.Close();
    if (rawOcean) {
      for (const auto& db : {oceanSource, oceanBack})
        (void)rawOcean->ExecContext(bg, "DROP DATABASE IF EXISTS " + db);
      (void)rawOcean->Close();
    }
    if (rawPG) {
      (void)rawPG->ExecContext(bg, "DROP SCHEMA IF EXISTS " + pgSchema + " CASCADE");
      (void)rawPG->Close();
    }
  }

  void oceanExec(const std::string& q) {
    auto r = rawOcean->ExecContext(bg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  void pgExec(const std::string& q) {
    auto r = rawPG->ExecContext(bg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }

  // The declaration of every column of the table, in column order.
  std::vector<std::string> declarations(database::Adapter& adapter, const std::string& schema) {
    auto table = adapter.Table(bg, schema, "t");
    EXPECT_TRUE(table) << table.error().message();
    std::vector<std::string> out;
    if (table)
      for (const auto& c : table->Columns) out.push_back(c.Name + " " + c.Type);
    return out;
  }

  Context bg = Context::Background();
  std::string oceanSource, oceanBack, pgSchema;
  std::optional<sql::DB> rawOcean, rawPG;
  database::Adapter ocean, oceanAgain, kingbase;
};

// The value key of every cell, row by row, under the table's own column types.
std::vector<std::string> cellKeys(const domain::DbTable& table, std::string_view engine) {
  const transfer::fieldMap fields = transfer::dataColumns(table.Columns, engine, "");
  std::vector<std::string> keys;
  for (const auto& row : *table.Rows) {
    for (const auto& [name, value] : row) {
      const auto r = transfer::valueFor(transfer::inputValue(value), fields.at(std::string(name)));
      keys.push_back(std::string(name) + "=" + (r.ok ? r.key : "<no key>"));
    }
  }
  return keys;
}

TEST_F(CrossEngine, ColumnsConvertCopyAndComeBack) {
  oceanExec("CREATE TABLE " + oceanSource +
            ".t (id INT PRIMARY KEY, i INT, ti TINYINT, bu BIGINT UNSIGNED, d DECIMAL(12,4), "
            "f DOUBLE, v VARCHAR(20), c CHAR(3), tx TEXT, dt DATE, ts DATETIME(3), b BLOB)");
  oceanExec("INSERT INTO " + oceanSource +
            ".t VALUES (1, -2147483648, -128, 18446744073709551615, -12345678.1234, 2.5, "
            "'汉字与表情😀', 'abc', '长文本 text', '2024-02-29', '2024-02-29 23:59:59.123', "
            "X'00FF0001'), (2, 2147483647, 127, 0, 0.0001, -1e300, '', 'x', '', '1000-01-01', "
            "'1970-01-01 00:00:00.000', X''), "
            "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");

  // Forward: structure, then data, then verification.
  loopResult structure;
  planAndApplyStructure(ocean, kingbase, bg, {kOcean, kKingbase}, oceanSource, pgSchema, "t",
                        structure);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyStructureError(structure, kingbase, bg, pgSchema, "t"), "");
  EXPECT_EQ(declarations(kingbase, pgSchema),
            (std::vector<std::string>{"id integer", "i integer", "ti smallint",
                                      "bu numeric(20,0)", "d numeric(12,4)", "f double precision",
                                      "v character varying(20)", "c character(3)", "tx text",
                                      "dt date", "ts timestamp(3) without time zone", "b bytea"}));

  loopResult data;
  planAndApply(ocean, kingbase, bg, {kOcean, kKingbase}, oceanSource, pgSchema, "t", "upsert",
               data);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(data, kingbase, bg, pgSchema, "t"), "");

  // A second compare finds nothing to do.
  auto pending =
      pendingChanges(ocean, kingbase, bg, {kOcean, kKingbase}, oceanSource, pgSchema, "t");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, 0u);
  {
    auto sourceTable = ocean.Table(bg, oceanSource, "t");
    auto targetTable = kingbase.Table(bg, pgSchema, "t");
    ASSERT_TRUE(sourceTable && targetTable);
    transfer::PlanConfig config{.Kind = "structure",
                                .TargetEngine = std::string(kKingbase),
                                .TargetSchema = pgSchema};
    auto plans = transfer::MakePlan(snapshotOf(kOcean, oceanSource, *sourceTable, false),
                                    {*targetTable}, config);
    ASSERT_TRUE(plans) << plans.error().message();
    const transfer::PlanTable& again = plans->front();
    EXPECT_TRUE(!again.Structure || again.Structure->empty());
    EXPECT_TRUE(!again.StructureIssues || again.StructureIssues->empty())
        << transfer::joinIssues(*again.StructureIssues);
  }

  // Back into a fresh MariaDB database.
  loopResult backStructure;
  planAndApplyStructure(kingbase, oceanAgain, bg, {kKingbase, kOcean}, pgSchema, oceanBack, "t",
                        backStructure);
  if (HasFatalFailure()) return;
  EXPECT_EQ(declarations(oceanAgain, oceanBack),
            (std::vector<std::string>{"id int(11)", "i int(11)", "ti smallint(6)",
                                      "bu decimal(20,0)", "d decimal(12,4)", "f double",
                                      "v varchar(20)", "c char(3)", "tx text", "dt date",
                                      "ts datetime(3)", "b longblob"}));
  loopResult backData;
  planAndApply(kingbase, oceanAgain, bg, {kKingbase, kOcean}, pgSchema, oceanBack, "t", "upsert",
               backData);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(backData, oceanAgain, bg, oceanBack, "t"), "");

  auto original = readTable(ocean, bg, oceanSource, "t");
  auto back = readTable(oceanAgain, bg, oceanBack, "t");
  ASSERT_TRUE(original && back);
  EXPECT_EQ(cellKeys(*back, kOcean), cellKeys(*original, kOcean));
}

}  // namespace
}  // namespace vorn::closedloop
