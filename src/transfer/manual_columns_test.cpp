#include "transfer/manual_columns.h"

#include <gtest/gtest.h>

#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using namespace fixture;

TEST(PGProtectedStorage, DesiredOrExistingTargetButNotSource) {
  const domain::Column protectedColumn = col("secret", " PG_CATALOG.byteawithoutordercol ");
  const domain::DbTable plain = table({key("id", "integer")});
  const domain::DbTable withProtected = table({key("id", "integer"), protectedColumn});
  struct row {
    const char* name;
    domain::DbTable source, desired;
    std::optional<domain::DbTable> target;
    bool want;
  };
  const row rows[] = {
      {"nothing protected", plain, plain, plain, false},
      {"only the source", withProtected, plain, std::nullopt, false},
      {"the desired table", plain, withProtected, std::nullopt, true},
      {"only the existing target", plain, plain, withProtected, true},
      {"equal-order variant", plain, table({col("x", "pg_catalog.byteawithoutorderwithequalcol")}), plain, true},
  };
  for (const row& r : rows) {
    PlanTable p;
    p.Source.Columns = r.source.Columns;
    p.Desired = r.desired;
    p.Target = r.target;
    EXPECT_EQ(UsesPGProtectedStorage(p), r.want) << r.name;
  }
}

TEST(ManualDataSourceIssue, NoneWhileTheRulesAreNotPartOfTheEngine) {
  EXPECT_TRUE(ManualDataSourceIssue({col("c", "pg_catalog.tid")}, "openGauss"));
}

}  // namespace
}  // namespace vorn::transfer
