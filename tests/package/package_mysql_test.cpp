// Version packages of MariaDB tables read as OceanBase.
#include <gtest/gtest.h>

#include <string>

#include "database/mysql/config.h"
#include "database/mysql/driver.h"
#include "package/package_loop.h"
#include "platform/sql/db.h"
#include "support/databases.h"
#include "support/mysql_pair.h"

namespace vorn::packagetest {
namespace {

using platform::Context;
namespace sql = platform::sql;

// Fills an orders table in two MariaDB schemas and sends it through roundTrip, which compares the
// plan made from a package with the plan from the live capture.
constexpr std::string_view kEngine = "OceanBase";

class PackageMySQL : public testsupport::MySQLPair {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    src = "vorn_package_src";
    dst = "vorn_package_dst";
    openPair(my);
  }
};

TEST_F(PackageMySQL, PackageSnapshotPlansAsTheLiveCapture) {
  const std::string columns =
      " (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, amount DECIMAL(10,2), note TEXT, "
      "placed DATETIME(3), bin VARBINARY(8), ratio DOUBLE, big BIGINT UNSIGNED, tiny TINYINT)";
  exec("CREATE TABLE " + src + ".orders" + columns);
  exec("CREATE TABLE " + dst + ".orders" + columns);
  // The values sit at edges: the largest 64-bit unsigned number, 9007199254740993, which a double
  // cannot hold, and empty text beside NULL.
  exec("INSERT INTO " + src + ".orders VALUES "
       "(1, '<same> & \"q\"', 1.50, 'kept', '2024-01-02 03:04:05.250', x'00ff', 0.1, 18446744073709551615, -128), "
       "(2, '新的', 2.00, NULL, NULL, NULL, NULL, NULL, NULL), "
       "(3, 'new', -0.01, '', '2024-03-03 10:00:00', x'', -1.5e300, 9007199254740993, 127)");
  // Row 2 differs in its name and rows 1 and 3 are missing here, so the plan has changes to carry.
  exec("INSERT INTO " + dst + ".orders VALUES (2, 'old', 2, NULL, NULL, NULL, NULL, NULL, NULL), "
       "(9, 'gone', 9, NULL, NULL, NULL, NULL, NULL, NULL)");
  transfer::PlanTable plan;
  roundTrip(source, target, bg, kEngine, src, dst, "orders", plan);
  // A failed assertion inside roundTrip returns only from that function, and `plan` would then be
  // unset.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(plan.Data);
  EXPECT_FALSE(plan.Data->empty());
}

}  // namespace
}  // namespace vorn::packagetest
