// Version packages of PostgreSQL tables read as KingbaseES.
#include <gtest/gtest.h>

#include "closed_loop/pg_loop.h"
#include "package/package_loop.h"

namespace vorn::closedloop {
namespace {

using PackagePG = ClosedLoopPG;

// Fills a source and a destination table with differing rows, sends the pair through the package
// round trip and checks that the plan that comes back carries data changes.
TEST_F(PackagePG, PackageSnapshotPlansAsTheLiveCapture) {
  both("CREATE TABLE $S.orders (id bigint PRIMARY KEY, name text NOT NULL, amount numeric(20,2), "
       "bin bytea, big numeric(30,0), placed timestamptz, flags jsonb, ok boolean, ratio double precision)");
  exec("INSERT INTO " + src + ".orders VALUES "
       "(1, '<same> & \"q\"', 1.50, '\\x00ff', 123456789012345678901234567890, "
       "'2024-01-02 03:04:05.25+00', '{\"k\": [1, 2.50]}', true, 0.1), "
       "(2, '新的', 2.00, NULL, NULL, NULL, NULL, NULL, NULL), "
       "(9223372036854775807, 'max', -0.01, '\\x', 1, '2024-03-03 10:00:00+08', '[]', false, -1.5e300)");
  // Key 2 is on both sides with another name, 7 is here alone, and 1 and the bigint maximum are in
  // the source alone.
  exec("INSERT INTO " + dst + ".orders VALUES (2, 'old', 2, NULL, NULL, NULL, NULL, NULL, NULL), "
       "(7, 'gone', 7, NULL, NULL, NULL, NULL, NULL, NULL)");
  transfer::PlanTable plan;
  packagetest::roundTrip(adapter, adapter, bg, kEngine, src, dst, "orders", plan);
  // A fatal failure inside the helper returns from the helper alone, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(plan.Data);
  EXPECT_FALSE(plan.Data->empty());
}

}  // namespace
}  // namespace vorn::closedloop
