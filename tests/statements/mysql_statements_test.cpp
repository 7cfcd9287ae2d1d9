// The data statements on MariaDB, written for OceanBase: an upsert (one insert, one optimistic
// update with a geometry, bits and a time), a stale update that must touch nothing, the preview
// texts run as they are, and a truncate-insert into a table without a key.
#include <gtest/gtest.h>

#include <cstring>

#include "live.h"
#include "platform/text/encoding.h"
#include "support/databases.h"

namespace vorn::transfer {
namespace {

using namespace live;
using testsupport::exec;
using domain::Row;
using platform::Context;

constexpr const char* kDB = "vorn_statements_my";

sql::DB open(const testsupport::MySQLServer& my) {
  auto db = testsupport::openMySQL(my);
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return std::move(*db);
}

// SRID (little-endian) and WKB of POINT(x y), as the row reader delivers a geometry.
std::string point(double x, double y) {
  std::string wkb("\x01\x01\x00\x00\x00", 5);
  for (double d : {x, y}) {
    char b[8];
    std::memcpy(b, &d, 8);  // little-endian host, as the WKB byte order says
    wkb.append(b, 8);
  }
  return std::string(4, '\0') + wkb;
}

TEST(MySQLStatements, RunAndTouchExactlyTheExpectedRows) {
  VORN_REQUIRE_MYSQL(my);
  sql::DB db = open(my);
  const auto bg = Context::Background();
  const std::string items = std::string(kDB) + ".items";
  const std::string notes = std::string(kDB) + ".notes";
  exec(db, std::string("CREATE DATABASE IF NOT EXISTS ") + kDB);
  exec(db, "DROP TABLE IF EXISTS " + items + ", " + notes);
  exec(db, "CREATE TABLE " + items +
               " (id INT PRIMARY KEY, name VARCHAR(50), amount DECIMAL(10,2), data VARBINARY(20),"
               " flag TINYINT(1), score DOUBLE, seen DATETIME(3), bits BIT(8), pt GEOMETRY,"
               " doc JSON)");
  exec(db, "INSERT INTO " + items +
               " VALUES (2, NULL, 1.50, X'00ff', 1, 0.5, '2024-01-01 08:00:00.500', b'101',"
               " ST_GeomFromText('POINT(1 2)'), '{\"a\": 1}')");
  exec(db, "CREATE TABLE " + notes + " (body VARCHAR(20) DEFAULT 'none', n INT)");
  exec(db, "INSERT INTO " + notes + " VALUES ('a', 1), ('b', 2), ('c', 3)");

  const PlanConfig config = configFor("OceanBase", kDB);
  PlanTable plan = planFor(
      "items",
      {column("id", "int", true), column("name", "varchar(50)"), column("amount", "decimal(10,2)"),
       column("data", "varbinary(20)"), column("flag", "tinyint(1)"), column("score", "double"),
       column("seen", "datetime(3)"), column("bits", "bit(8)"), column("pt", "geometry"),
       column("doc", "json")},
      "upsert");
  const std::string ff = platform::text::Base64Encode(std::string("\x00\xff", 2));
  plan.Data->push_back(DataChange{
      .Key = "[1]",
      .Status = "insert",
      .Before = {},
      .After = std::nullopt,
      .Write = Row{{"id", num("1")}, {"name", "O'Brien \\ 引号"}, {"amount", "3.5"},
                   {"data", ff}, {"flag", num("0")}, {"score", num("1e6")},
                   {"pt", platform::text::Base64Encode(point(3, 4))}, {"doc", nullptr}}});
  plan.Data->push_back(DataChange{
      .Key = "[2]",
      .Status = "update",
      .Before = Row{{"id", num("2")}, {"name", nullptr}, {"amount", "1.50"}, {"data", ff},
                    {"score", num("0.5")}, {"seen", "2024-01-01 08:00:00.5"},
                    {"bits", "b64:BQ=="}, {"pt", platform::text::Base64Encode(point(1, 2))},
                    {"doc", "{\"a\": 1}"}},
      .After = std::nullopt,
      .Write = Row{{"name", "x'y"}, {"amount", "2.25"},
                   {"data", platform::text::Base64Encode("AB")}, {"score", num("0.25")},
                   {"seen", "2024-06-01 00:00:00"}, {"bits", "b64:Bw=="},
                   {"pt", platform::text::Base64Encode(point(5, 6))}, {"doc", "{\"b\": 2}"}}});

  auto statements = buildDataStatements(plan, config, false);
  ASSERT_TRUE(statements) << statements.error().message();
  ASSERT_EQ(statements->size(), 2u);
  EXPECT_EQ(checked(*statements, run(db, *statements)), expected(*statements));

  // The update again: the row no longer holds the planned values, so nothing is touched.
  const std::vector<Statement> stale{(*statements)[1]};
  EXPECT_EQ(run(db, stale), std::vector<int64_t>{0});

  std::string name, amount, data, seen, pt;
  int64_t bits = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT name, CAST(amount AS CHAR), HEX(data), "
                                     "CAST(seen AS CHAR), bits + 0, ST_AsText(pt) FROM " +
                                         items + " WHERE id = 2")
                  .Scan(name, amount, data, seen, bits, pt));
  EXPECT_EQ(name, "x'y");
  EXPECT_EQ(amount, "2.25");
  EXPECT_EQ(data, "4142");
  EXPECT_EQ(seen, "2024-06-01 00:00:00.000");
  EXPECT_EQ(bits, 7);
  EXPECT_EQ(pt, "POINT(5 6)");
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT name, HEX(data), ST_AsText(pt) FROM " + items +
                                         " WHERE id = 1")
                  .Scan(name, data, pt));
  EXPECT_EQ(name, "O'Brien \\ 引号");
  EXPECT_EQ(data, "00FF");
  EXPECT_EQ(pt, "POINT(3 4)");

  // The preview texts are SQL too: the same insert under another key, run as printed.
  plan.Data->front().Write->insert_or_assign("id", num("3"));
  plan.Data->resize(1);
  auto preview = buildDataStatements(plan, config, true);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_TRUE(preview->front().Args.empty());
  EXPECT_EQ(run(db, *preview), std::vector<int64_t>{1});
  int64_t same = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT a.name <=> b.name AND a.amount <=> b.amount AND "
                                     "a.data <=> b.data AND a.score <=> b.score AND "
                                     "HEX(a.pt) <=> HEX(b.pt) FROM " +
                                         items + " a, " + items + " b WHERE a.id = 1 AND b.id = 3")
                  .Scan(same));
  EXPECT_EQ(same, 1);

  // Truncate-insert into a table without a key: the old rows go, a default row and one written.
  const PlanTable keyless = keylessNotes("varchar(20)", "int");
  auto emptied = buildDataStatements(keyless, config, false);
  ASSERT_TRUE(emptied) << emptied.error().message();
  ASSERT_EQ(emptied->size(), 3u);
  EXPECT_EQ(emptied->front().SQL, "DELETE FROM `" + std::string(kDB) + "`.`notes`");
  EXPECT_FALSE(emptied->front().NonTransactional);
  EXPECT_EQ(checked(*emptied, run(db, *emptied)), expected(*emptied));
  std::string rows;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT GROUP_CONCAT(CONCAT(body, ':', COALESCE(n, '-')) "
                                     "ORDER BY body) FROM " + notes)
                  .Scan(rows));
  EXPECT_EQ(rows, "none:-,z:5");
}

}  // namespace
}  // namespace vorn::transfer
