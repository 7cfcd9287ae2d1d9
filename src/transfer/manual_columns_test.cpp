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

namespace vorn::transfer {
namespace {

TEST(PGManualFieldReason, InstanceBoundNamesByEngine) {
  struct row {
    std::string_view type, engine;
    std::string_view want;
  };
  const row rows[] = {
      {"tid", "KingbaseES", "引用来源表中的物理行位置，需要按业务主键重新定位目标行"},
      {"pg_catalog.xid[]", "openGauss", "依赖来源库的事务和可见性，目标需要使用本地事务状态"},
      {R"("PG_CATALOG"."OID")", "openGauss",
       "引用来源库的对象编号，需要核对目标对象，直接复制编号可能指向其他对象"},
      {"tid", "OceanBase", ""},
      {"PG_CATALOG.PG_NODE_TREE", "KingbaseES",
       "金仓内部表达式树由数据库根据对象定义生成，不能作为普通字段值同步"},
      {"pg_ndistinct", "openGauss", ""},
      {"tdigestdata", "openGauss", "保存分位统计质心，文本读回会舍入，当前无法无损写入"},
      {"tdigestdata[]", "openGauss", ""},
      {"pg_catalog.sparsevec(0)", "openGauss", "缺少可核验的稀疏向量原生定义，请重新采集来源结构或数据"},
      {"pg_catalog.sparsevec(3)", "openGauss", ""},
      {"integer", "KingbaseES", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(pgManualFieldReason(r.type, r.engine), r.want) << r.type << " on " << r.engine;
}

TEST(PGProtectedColumnIssue, NeedsBareStorageOnABaselineAndNoDefinitions) {
  domain::Column bare = fixture::col("secret", "pg_catalog.byteawithoutordercol");
  bare.PGProtectedStorage = "bare";
  const std::string_view engine = "KingbaseES", mode = "mysql", version = "KingbaseES V008R030C011";
  EXPECT_TRUE(pgProtectedColumnIssue(bare, engine, mode, version, "来源"));
  EXPECT_TRUE(pgProtectedColumnIssue(fixture::col("n", "integer"), engine, "", "", "来源"));

  auto message = [&](const domain::Column& c, std::string_view v) {
    auto s = pgProtectedColumnIssue(c, engine, mode, v, "来源");
    return s ? std::string() : s.error().message();
  };
  EXPECT_EQ(message(bare, "KingbaseES V008R030C010"),
            "来源字段 secret 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理");
  domain::Column nullDefault = fixture::withDefault(bare, " null ");
  EXPECT_EQ(message(nullDefault, version), "");
  EXPECT_EQ(message(fixture::withDefault(bare, "'x'"), version),
            "来源字段 secret 的密态列带有生成、默认值或主键定义，需要手工处理");
}

}  // namespace
}  // namespace vorn::transfer
