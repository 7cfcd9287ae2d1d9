// The row reader on MariaDB used as OceanBase. Each test works in a database of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "database/adapter.h"
#include "database/mysql/config.h"
#include "database/mysql/driver.h"
#include "database/rows.h"
#include "platform/json/record.h"
#include "platform/sql/db.h"
#include "platform/text/encoding.h"
#include "support/databases.h"

namespace vorn::database {
namespace {

using platform::Context;
namespace json = platform::json;
namespace sql = platform::sql;

// Fills tables in a MariaDB database through a plain pool and reads them back through an adapter
// opened on the same database, comparing whole pages as JSON text. SetUp names the database after
// the running test and creates it before it opens the adapter; TearDown drops it again. The tests
// cover the server's view of a page transaction, the JSON form of the column types, and row order
// with limits and refusals.
class RowsMySQL : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    server = my;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The cast to unsigned char keeps tolower within the values it accepts, since a plain char may
    // be negative.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    db = "vorn_rows_" + name;

    auto opened = testsupport::openMySQL(my);
    ASSERT_TRUE(opened) << opened.error().message();
    raw = std::move(*opened);
    // A run that ended before TearDown can leave the database behind, and CREATE DATABASE would
    // then fail.
    exec("DROP DATABASE IF EXISTS " + db);
    exec("CREATE DATABASE " + db + " CHARACTER SET utf8mb4");

    domain::Connection conn{.Engine = "OceanBase", .Host = my.host, .Port = my.port, .Username = my.user,
                            .Databases = {db}, .Mode = "MySQL"};
    auto a = Open(bg, conn, my.password, db);
    ASSERT_TRUE(a) << a.error().message();
    adapter = std::move(*a);
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp skipped or failed, and raw is still empty if that
    // happened before the pool opened.
    if (raw) {
      (void)raw->ExecContext(bg, "DROP DATABASE IF EXISTS " + db);
      (void)raw->Close();
    }
    (void)adapter.Close();
  }

  void exec(const std::string& q) {
    auto r = raw->ExecContext(bg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }

  std::string page(const std::string& table, std::int64_t limit = 100, std::int64_t offset = 0) {
    auto p = Rows(adapter, bg, "", table, limit, offset);
    if (!p) return "error: " + p.error().message();
    return json::Marshal(*p).value_or("unwritable");
  }

  Context bg = Context::Background();
  testsupport::MySQLServer server;
  std::string db;
  std::optional<sql::DB> raw;
  Adapter adapter;
};

// The transaction of a page that needs a second look (sparse vectors, which this server has
// not) is, as the server sees it, repeatable read and read-only.
TEST_F(RowsMySQL, PageTransactionIsReadOnlyRepeatableReadOnTheServer) {
  exec("CREATE TABLE " + db + ".t (id INT PRIMARY KEY) ENGINE=InnoDB");
  exec("INSERT INTO " + db + ".t VALUES (1)");
  auto tx = adapter.BeginTx(bg, kPageTxOptions);
  ASSERT_TRUE(tx) << tx.error().message();
  // InnoDB lists a transaction in INNODB_TRX once it has used an InnoDB table, so this count has
  // to run before the query on that view.
  std::int64_t n = 0;
  ASSERT_TRUE(tx->QueryRowContext(bg, "SELECT COUNT(*) FROM " + db + ".t").Scan(n));
  std::string isolation;
  std::int64_t readOnly = -1;
  ASSERT_TRUE(tx->QueryRowContext(bg, "SELECT trx_isolation_level, trx_is_read_only FROM "
                                      "information_schema.INNODB_TRX WHERE trx_mysql_thread_id = CONNECTION_ID()")
                  .Scan(isolation, readOnly));
  EXPECT_EQ(isolation, "REPEATABLE READ");
  EXPECT_EQ(readOnly, 1);
  auto write = tx->ExecContext(bg, "INSERT INTO " + db + ".t VALUES (?)", {2});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().server()->Code, 1792) << write.error().message();
  ASSERT_TRUE(tx->Rollback());
}

TEST_F(RowsMySQL, EngineConversions) {
  exec("CREATE TABLE " + db + ".v (id INT PRIMARY KEY, b8 BIT(8), b12 BIT(12), ts TIMESTAMP(6) NULL, "
                              "ts0 TIMESTAMP NULL, g POINT NULL, u BIGINT UNSIGNED, f FLOAT, d DOUBLE, "
                              "dec30 DECIMAL(30,10), dt DATETIME(6), da DATE, tm TIME(3), j JSON, vb VARBINARY(8), "
                              "s VARCHAR(20), yr YEAR)");
  // TIMESTAMP literals are read in the session zone; the adapter's sessions are UTC.
  exec("SET STATEMENT time_zone = '+00:00' FOR INSERT INTO " + db + ".v VALUES "
       "(1, b'10100101', b'000000000101', '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05', "
       "ST_GeomFromText('POINT(1 2)'), 18446744073709551615, 0.1, 0.1, 12345678901234567890.0123456789, "
       "'2024-01-02 03:04:05.500000', '2024-02-29', '-838:59:59.000', '{\"a\": [1, 2.50]}', x'00ff', '中文', 2024),"
       "(2, b'0', NULL, '2024-01-02 03:04:05.100000', NULL, NULL, 9007199254740991, -1.5, 1e300, -0.5, "
       "NULL, NULL, '01:02:03.040', NULL, x'', '', NULL),"
       "(3, NULL, NULL, NULL, NULL, NULL, 9007199254740992, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  std::string point;
  ASSERT_TRUE(raw->QueryRowContext(bg, "SELECT HEX(g) FROM " + db + ".v WHERE id = 1").Scan(point));
  const std::string pointB64 = platform::text::Base64Encode(platform::text::HexDecode(point).value_or(""));
  // Base64 turns each started group of three bytes into four characters: 25 bytes make 9 groups,
  // so 36 characters.
  ASSERT_EQ(pointB64.size(), 36u);  // SRID and the WKB of a point: 25 bytes

  // Keys are sorted as text, so b12 stands before b8. Integers stay JSON numbers up to
  // 9007199254740991, which is 2^53 - 1, and become strings from 9007199254740992 on, where
  // doubles no longer tell neighbours apart. FLOAT 0.1 shows its single-precision value widened to
  // double. BIT(12) with value 5 fills the bytes 00 05, hence AAU=. TIMESTAMP drops trailing zeros
  // and ends in Z, so .100000 becomes .1Z, while DATETIME(6) keeps its six digits.
  EXPECT_EQ(page("v"),
            R"([{"b12":"b64:AAU=","b8":"b64:pQ==","d":0.1,"da":"2024-02-29","dec30":"12345678901234567890.0123456789",)"
            R"("dt":"2024-01-02 03:04:05.500000","f":0.10000000149011612,"g":")" + pointB64 +
                R"(","id":1,"j":"{\"a\": [1, 2.50]}","s":"中文","tm":"-838:59:59.000",)"
                R"("ts":"2024-01-02T03:04:05.123456Z","ts0":"2024-01-02T03:04:05Z","u":"18446744073709551615",)"
                R"("vb":"AP8=","yr":2024},)"
                R"({"b12":null,"b8":"b64:AA==","d":1e+300,"da":null,"dec30":"-0.5000000000","dt":null,"f":-1.5,)"
                R"("g":null,"id":2,"j":null,"s":"","tm":"01:02:03.040","ts":"2024-01-02T03:04:05.1Z","ts0":null,)"
                R"("u":9007199254740991,"vb":"","yr":null},)"
                R"({"b12":null,"b8":null,"d":null,"da":null,"dec30":null,"dt":null,"f":null,"g":null,"id":3,"j":null,)"
                R"("s":null,"tm":null,"ts":null,"ts0":null,"u":"9007199254740992","vb":null,"yr":null}])");
}

TEST_F(RowsMySQL, OrderAndPaging) {
  // The key lists b`q before a, so the rows sort by the text first and then by the number: x1, x2,
  // y1. The doubled backtick stands for one backtick inside the column's name, so the reader also
  // meets a name that contains the quote character.
  exec("CREATE TABLE " + db + ".k (a INT, `b``q` VARCHAR(4), PRIMARY KEY (`b``q`, a))");
  exec("INSERT INTO " + db + ".k VALUES (2, 'x'), (1, 'y'), (1, 'x')");
  EXPECT_EQ(page("k"), R"([{"a":1,"b`q":"x"},{"a":2,"b`q":"x"},{"a":1,"b`q":"y"}])");
  EXPECT_EQ(page("k", 1, 2), R"([{"a":1,"b`q":"y"}])");
  EXPECT_EQ(page("k", 0, 0), "error: 分页行数或偏移量超出允许范围。");

  // Another database than the adapter's is refused before anything is read.
  auto other = Rows(adapter, bg, "mysql", "user", 1, 0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "请求的数据库与已选择的连接范围不一致。");
}

}  // namespace
}  // namespace vorn::database
