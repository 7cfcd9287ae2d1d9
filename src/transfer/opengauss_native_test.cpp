#include "transfer/opengauss_native.h"

#include <gtest/gtest.h>

#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using namespace fixture;

TEST(OpenGaussSparseType, DeclaredDimension) {
  struct row {
    const char* declaration;
    std::optional<uint32_t> want;
  };
  const row rows[] = {
      {"pg_catalog.sparsevec", 0},
      {"PG_CATALOG.SPARSEVEC(3)", 3},
      {"pg_catalog.sparsevec(1000000000)", 1000000000},
      {"pg_catalog.sparsevec[][][][][][]", 0},
      {"pg_catalog.sparsevec(0)", std::nullopt},
      {"pg_catalog.sparsevec(1000000001)", std::nullopt},
      {"pg_catalog.sparsevec(99999999999)", std::nullopt},
      {"pg_catalog.sparsevec(3,1)", std::nullopt},
      {"pg_catalog.sparsevec[][][][][][][]", std::nullopt},
      {"sparsevec", std::nullopt},  // only the qualified name
      {"pg_catalog.vector(3)", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(openGaussSparseType(parseType(r.declaration)), r.want) << r.declaration;
}

TEST(OpenGaussSparseStorage, AnyOfSourceDesiredOrTarget) {
  const domain::DbTable plain = table({key("id", "integer")});
  const domain::DbTable sparse = table({key("id", "integer"), col("v", "pg_catalog.sparsevec(4)")});
  PlanTable p;
  p.Source.Columns = plain.Columns;
  p.Desired = plain;
  EXPECT_FALSE(UsesOpenGaussSparseStorage(p));
  p.Target = plain;
  EXPECT_FALSE(UsesOpenGaussSparseStorage(p));

  PlanTable fromSource = p;
  fromSource.Source.Columns = sparse.Columns;
  PlanTable fromDesired = p;
  fromDesired.Desired = sparse;
  PlanTable fromTarget = p;
  fromTarget.Target = sparse;
  for (const PlanTable* t : {&fromSource, &fromDesired, &fromTarget}) EXPECT_TRUE(UsesOpenGaussSparseStorage(*t));
}

}  // namespace
}  // namespace vorn::transfer
