// The closed loop on MariaDB used as OceanBase. Each test works in two databases of its own
// (source and target).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "closed_loop/loop.h"
#include "database/mysql/config.h"
#include "database/mysql/driver.h"
#include "platform/sql/db.h"
#include "support/databases.h"
#include "support/mysql_pair.h"

namespace vorn::closedloop {
namespace {

using platform::Context;
namespace sql = platform::sql;

// Handed as one string to a parameter of type engines, so source and target are both this engine.
// snapshotOf and the plan settings compare it with exactly "OceanBase" to choose the mode "MySQL";
// another spelling would leave the mode empty.
constexpr std::string_view kEngine = "OceanBase";

class ClosedLoopMySQL : public testsupport::MySQLPair {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    // The prefix differs from that of the choice tests, so equal test identifiers in the two
    // fixtures still give different databases.
    src = "vorn_loop_src_" + testsupport::testIdentifier();
    dst = "vorn_loop_dst_" + testsupport::testIdentifier();
    openPair(my);
  }
};

TEST_F(ClosedLoopMySQL, UpsertComesBackAsPlanned) {
  both(
      "CREATE TABLE $S.orders (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL, amount "
      "DECIMAL(10,2), "
      "note TEXT, placed DATETIME(3), bin VARBINARY(8), ratio DOUBLE, big BIGINT UNSIGNED)");
  // The big values are the largest unsigned 64-bit number and 2^53 + 1, which a double cannot
  // hold. Row 3 has an empty bin, which must stay distinct from the NULL in row 2.
  exec("INSERT INTO " + src +
       ".orders VALUES "
       "(1, 'same', 1.50, 'kept', '2024-01-02 03:04:05.250', x'00ff', 0.1, 18446744073709551615), "
       "(2, 'changed', 2.00, '新的', NULL, NULL, NULL, NULL), "
       "(3, 'new', 3.25, NULL, '2024-03-03 10:00:00', x'', -1.5e300, 9007199254740993)");
  // Row 1 equals the source although its amount is written 1.5 instead of 1.50, since the column
  // stores both alike. Row 2 differs in note alone, row 3 is absent, and row 9 exists only here.
  exec("INSERT INTO " + dst +
       ".orders VALUES "
       "(1, 'same', 1.5, 'kept', '2024-01-02 03:04:05.250', x'00ff', 0.1, 18446744073709551615), "
       "(2, 'changed', 2, 'old', NULL, NULL, NULL, NULL), "
       "(9, 'target only', 9, NULL, NULL, NULL, NULL, NULL)");

  loopResult loop;
  planAndApply(source, target, bg, kEngine, src, dst, "orders", "upsert", loop);
  // An ASSERT inside planAndApply leaves only that helper, so the test has to stop here itself
  // before it uses a half-filled loop.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(loop.plan.Data);
  // One update for row 2 and one insert for row 3. Row 1 needs no change and an upsert plans
  // nothing for row 9, whose presence must not disturb the verification either.
  EXPECT_EQ(loop.plan.Data->size(), 2u);
  EXPECT_EQ(verifyError(loop, target, bg, dst, "orders"), "");

  // One less than the planned 9007199254740993. As doubles the two would be equal, so this is
  // noticed only if the integers are compared exactly.
  exec("UPDATE " + dst + ".orders SET big = 9007199254740992 WHERE id = 3");
  EXPECT_EQ(verifyError(loop, target, bg, dst, "orders"),
            "目标表回读数据与预期不一致，请核对主键对应的字段值");
  // Row 3 gets its planned big back, so the only thing wrong in it now is bin, x'00fe' where the
  // plan had no bytes. Row 1, which the plan left alone, is altered in both columns.
  exec("UPDATE " + dst + ".orders SET big = 9007199254740993, bin = x'00fe' WHERE id IN (1, 3)");
  EXPECT_EQ(verifyError(loop, target, bg, dst, "orders"),
            "目标表回读数据与预期不一致，请核对主键对应的字段值");
}

TEST_F(ClosedLoopMySQL, KeylessDuplicatesComeBackAsAMultiset) {
  both("CREATE TABLE $S.events (kind VARCHAR(10), n INT, at DATE)");
  // The two 'a' rows are identical and the table has no key, so only their number can tell whether
  // both arrived. The target already holds one such row.
  exec("INSERT INTO " + src +
       ".events VALUES ('a', 1, '2024-01-01'), ('a', 1, '2024-01-01'), ('b', NULL, NULL)");
  exec("INSERT INTO " + dst + ".events VALUES ('a', 1, '2024-01-01')");

  loopResult loop;
  planAndApply(source, target, bg, kEngine, src, dst, "events", "insert", loop);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(loop, target, bg, dst, "events"), "");

  // LIMIT 1 alters a single one of the identical rows. With no key to name, the expected message
  // speaks of field values and duplicate records.
  exec("UPDATE " + dst + ".events SET n = 2 WHERE kind = 'a' LIMIT 1");
  EXPECT_EQ(verifyError(loop, target, bg, dst, "events"),
            "目标表回读数据与预期不一致，请核对字段值和重复记录");
}

// Covers both ways to reach the structure: altering a table that exists, then creating one that
// does not.
TEST_F(ClosedLoopMySQL, StructureComesBackAsPlanned) {
  // Defaults of every form MariaDB reports: quoted literals (a quote inside, the empty text, a
  // date), none on a nullable column (the text NULL), an expression.
  exec("CREATE TABLE " + src +
       ".shop (id INT PRIMARY KEY, qty DECIMAL(12,2) DEFAULT 0, "
       "amount DECIMAL(12,2) DEFAULT 0, note INT DEFAULT 0, made BIGINT DEFAULT 1, "
       "label VARCHAR(20) DEFAULT 'it''s a b', blank VARCHAR(5) NOT NULL DEFAULT '', "
       "memo VARCHAR(10) NULL, seen DATETIME NULL, due DATE DEFAULT '2024-02-29', "
       "stamp DATETIME(3) DEFAULT CURRENT_TIMESTAMP(3), KEY ix_shop_note (note))");
  // The target starts with narrower decimals, 8 and 10 digits against 12, and lacks the other
  // columns and the index.
  exec("CREATE TABLE " + dst +
       ".shop (id INT PRIMARY KEY, qty DECIMAL(8,2) DEFAULT 0, "
       "amount DECIMAL(10,2) DEFAULT 0)");

  loopResult loop;
  planAndApplyStructure(source, target, bg, kEngine, src, dst, "shop", loop);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyStructureError(loop, target, bg, dst, "shop"), "");

  exec("DROP INDEX ix_shop_note ON " + dst + ".shop");
  EXPECT_EQ(verifyStructureError(loop, target, bg, dst, "shop"),
            "目标索引 ix_shop_note 的定义与预期不一致");
  // Puts the index back so that the next mismatch can come only from qty.
  exec("CREATE INDEX ix_shop_note ON " + dst + ".shop (note)");
  exec("ALTER TABLE " + dst + ".shop MODIFY qty DECIMAL(11,2) DEFAULT 0");
  EXPECT_EQ(verifyStructureError(loop, target, bg, dst, "shop"), "目标字段 qty 的定义与预期不一致");

  loopResult created;
  exec("DROP TABLE " + dst + ".shop");
  // With the table dropped, the helper finds no table of that name and plans against an empty
  // target list, which leads to creation.
  planAndApplyStructure(source, target, bg, kEngine, src, dst, "shop", created);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyStructureError(created, target, bg, dst, "shop"), "");

  // The created table has the source's defaults, as the server itself reports them.
  auto defaults = [&](const std::string& db) {
    auto rows = raw->QueryContext(bg,
                                  "SELECT COLUMN_NAME, COALESCE(COLUMN_DEFAULT, '<none>') FROM information_schema.COLUMNS "
                                  "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'shop' ORDER BY COLUMN_NAME",
                                  {db});
    // ASSERT cannot be used in a lambda that returns a value, so the loop tests rows again and a
    // failed query yields an empty list.
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    while (rows && rows->Next()) {
      std::string name, value;
      EXPECT_TRUE(rows->Scan(name, value));
      out.push_back(name + "=" + value);
    }
    return out;
  };
  EXPECT_EQ(defaults(dst), defaults(src));
  const auto srcDefaults = defaults(src);
  // Two empty lists would also be equal, so one known default is looked up, in the quoted form the
  // server reports.
  EXPECT_NE(std::find(srcDefaults.begin(), srcDefaults.end(), "label='it''s a b'"), srcDefaults.end());
}


// Values the engine converts or range-checks, each written by an update and by an insert.
class ClosedLoopMySQLValues : public ClosedLoopMySQL,
                              public ::testing::WithParamInterface<valueCase> {};

TEST_P(ClosedLoopMySQLValues, ComeBackAsWritten) {
  const valueCase& c = GetParam();
  both("CREATE TABLE $S.vals (id INT PRIMARY KEY, v " + c.type + ")");
  // For bit1 the source gets ids 1 to 6 as 0, 1, NULL, 0, 1, NULL and the target ids 1 to 3 as 1,
  // NULL, 0: three updates and three inserts. Neighbouring values of a case, the last and first
  // included, must differ, or a row would need no update and the count would fail. The prefix is
  // repeated on each insert because SET STATEMENT lasts for one statement.
  exec(c.insertPrefix + "INSERT INTO " + src + ".vals VALUES " + valueRows(c, true));
  exec(c.insertPrefix + "INSERT INTO " + dst + ".vals VALUES " + valueRows(c, false));
  // The server itself stores the expected rows in a second source table, so the target is compared
  // with what the engine makes of the literals, roundings included. Cases that leave stored empty
  // get the same literals as the source.
  exec("CREATE TABLE " + src + ".expect (id INT PRIMARY KEY, v " + c.type + ")");
  exec(c.insertPrefix + "INSERT INTO " + src + ".expect VALUES " +
       valueRows(c.expected(), true));
  valuesComeBack(source, target, bg, kEngine, src, dst, "vals", "expect", c);
}

// A bit literal of n equal digits: bits(53, '1') is 2^53 - 1, and bits(64, '1') fills a BIT(64)
// column.
std::string bits(size_t n, char c) { return "b'" + std::string(n, c) + "'"; }

// The values sit at range ends and where precision is lost: -16777217 needs one bit more than a
// FLOAT has, and DECIMAL(65,30) leaves 35 digits before the point. The name of a case becomes part
// of the test name, so it must be unique here.
INSTANTIATE_TEST_SUITE_P(
    Types, ClosedLoopMySQLValues,
    ::testing::Values(
        // Stored as UTC, read and written by the engine in UTC: literals given at +08:00 reach
        // both ends of the range (1970-01-01 00:00:01 and 2038-01-19 03:14:07.999999 UTC).
        valueCase{.name = "timestamp",
                  .type = "TIMESTAMP(6) NULL",
                  .values = {"'1970-01-01 08:00:01'", "'2024-02-29 23:59:59.999999'", "NULL",
                             "'2038-01-19 11:14:07.999999'", "'2000-01-01 00:00:00.000001'"},
                  .insertPrefix = "SET STATEMENT time_zone = '+08:00' FOR "},
        valueCase{"float",
                  "FLOAT",
                  {"0", "3.40282e38", "-1.17549e-38", "0.1", "NULL", "-0", "1.4013e-45",
                   "-16777217"}},
        valueCase{"double",
                  "DOUBLE",
                  {"0", "1.7976931348623157e308", "-2.2250738585072014e-308", "NULL", "-0",
                   "5e-324", "0.1", "9007199254740993"}},
        valueCase{"time",
                  "TIME(6)",
                  {"'-838:59:59'", "'838:59:59'", "'00:00:00'", "NULL",
                   "'-00:00:00.000001'", "'12:34:56.5'"}},
        valueCase{"year", "YEAR", {"1901", "2155", "0", "NULL", "2024"}},
        valueCase{"bit1", "BIT(1)", {"b'0'", "b'1'", "NULL"}},
        valueCase{"bit64",
                  "BIT(64)",
                  {bits(64, '1'), "b'0'", "NULL", "b'1" + std::string(63, '0') + "'",
                   bits(53, '1'), "b'1'"}},
        valueCase{"decimal65",
                  "DECIMAL(65,30)",
                  {"99999999999999999999999999999999999.999999999999999999999999999999",
                   "-99999999999999999999999999999999999.999999999999999999999999999999",
                   "0.000000000000000000000000000001", "0", "NULL", "-1.5",
                   "12345678901234567890.5"}}),
    valueCaseName);

}  // namespace
}  // namespace vorn::closedloop
