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

std::string messageOf(const platform::Status& st) { return st ? std::string() : st.error().message(); }

domain::PGTypeDependency enumOf(std::vector<std::string> labels) {
  return domain::PGTypeDependency{
      .Namespace = "app", .Name = "mood", .Kind = "enum", .Labels = std::move(labels)};
}

domain::PGTypeDependency domainOver(std::string base) {
  return domain::PGTypeDependency{
      .Namespace = "app", .Name = "amount", .Kind = "domain", .PlainBase = std::move(base)};
}

TEST(PGManualColumnIssue, ReasonWithPrefixNameAndTypeExceptForUserTypes) {
  domain::Column dependent = col("c", "tid");
  dependent.PGType = enumOf({"a"});
  struct row {
    std::string name;
    domain::Column column;
    std::string engine, prefix, want;
  };
  const row rows[] = {
      {"source row position", col("c", "pg_catalog.tid"), "openGauss", "来源",
       "来源字段 c（pg_catalog.tid）引用来源表中的物理行位置，需要按业务主键重新定位目标行"},
      {"OceanBase has no such types", col("c", "pg_catalog.tid"), "OceanBase", "来源", ""},
      {"quoted object-number vector", col("v", R"("pg_catalog"."oidVector")"), "KingbaseES", "目标",
       R"(目标字段 v（"pg_catalog"."oidVector"）引用来源库的对象编号，需要核对目标对象，直接复制编号可能指向其他对象)"},
      {"centroids as a scalar", col("d", "tdigestdata"), "openGauss", "",
       "字段 d（tdigestdata）保存分位统计质心，文本读回会舍入，当前无法无损写入"},
      {"centroids in an array", col("d", "tdigestdata[]"), "openGauss", "", ""},
      {"a user type named tid", dependent, "KingbaseES", "来源", ""},
  };
  for (const row& r : rows)
    EXPECT_EQ(messageOf(pgManualColumnIssue(r.column, r.engine, r.prefix)), r.want) << r.name;
}

TEST(ManualDataSourceIssue, FirstSourceColumnOutsideTheExceptions) {
  const std::vector<domain::Column> columns = {key("id", "integer"), col("loc", "tid"),
                                               col("tx", "xid"), col("note", "text")};
  EXPECT_EQ(messageOf(ManualDataSourceIssue(columns, "KingbaseES")),
            "来源字段 loc（tid）引用来源表中的物理行位置，需要按业务主键重新定位目标行");
  EXPECT_EQ(messageOf(manualDataSourceIssueExcept(columns, "KingbaseES", {"loc"})),
            "来源字段 tx（xid）依赖来源库的事务和可见性，目标需要使用本地事务状态");
  EXPECT_TRUE(manualDataSourceIssueExcept(columns, "KingbaseES", {"loc", "tx"}));
  EXPECT_TRUE(ManualDataSourceIssue(columns, "OceanBase"));
}

TEST(CheckPGProtectedPlan, SourceDesiredThenTargetColumnsAndNeverEmptyingTheTarget) {
  const std::string baseline = "KingbaseES V008R030C011";
  domain::Column bare = col("s", "pg_catalog.byteawithoutordercol");
  bare.PGProtectedStorage = "bare";
  domain::Column unproved = bare;
  unproved.PGProtectedStorage = "encrypted";
  const domain::Column defaulted = withDefault(bare, "'\\x'");
  const domain::Column nullDefault = withDefault(bare, " null ");

  struct row {
    std::string name;
    domain::Column source, desired;
    std::optional<domain::Column> target;
    std::string kind = "data", mode = "upsert", sourceVersion = "KingbaseES V008R030C011";
    std::string want{};
  };
  const row rows[] = {
      {.name = "proved bare everywhere", .source = bare, .desired = nullDefault, .target = bare},
      {.name = "no target table", .source = bare, .desired = bare, .target = std::nullopt},
      {.name = "source on another build", .source = bare, .desired = bare, .target = bare,
       .sourceVersion = "KingbaseES V008R030C010",
       .want = "来源字段 s 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"},
      {.name = "desired with a default", .source = bare, .desired = defaulted, .target = bare,
       .want = "拟写入的目标字段 s 的密态列带有生成、默认值或主键定义，需要手工处理"},
      {.name = "target not proved bare", .source = bare, .desired = bare, .target = unproved,
       .want = "目标字段 s 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"},
      {.name = "emptying the target", .source = bare, .desired = bare, .target = bare,
       .mode = "truncate-insert", .want = "字段 s 是密态字段，不能清空目标表"},
      {.name = "a structure plan empties nothing", .source = bare, .desired = bare, .target = bare,
       .kind = "structure", .mode = "truncate-insert"},
  };
  for (const row& r : rows) {
    PlanTable p;
    p.Source.Columns = {key("id", "integer"), r.source};
    p.Desired = table({key("id", "integer"), r.desired});
    if (r.target) p.Target = table({key("id", "integer"), *r.target});
    p.WriteMode = r.mode;
    const PlanConfig config{.Kind = r.kind, .SourceEngine = "KingbaseES", .SourceMode = "MySQL",
                            .SourceVersion = r.sourceVersion, .TargetEngine = "KingbaseES",
                            .TargetMode = "mysql", .TargetVersion = baseline};
    EXPECT_EQ(messageOf(checkPGProtectedPlan(p, config)), r.want) << r.name;
  }
}

TEST(PGDependencyField, EnumsAndPlainDomainsOfNumbersOrTruth) {
  const PlanConfig kb{.TargetEngine = "KingbaseES", .TargetMode = "mysql"};
  auto field = [&](const domain::PGTypeDependency& d) {
    return pgDependencyField(classifyTarget("mood", kb), d, kb);
  };
  domain::PGTypeDependency arrayOfEnum = enumOf({"a"});
  arrayOfEnum.Array = true;
  struct row {
    std::string name;
    domain::PGTypeDependency dependency;
    FieldKind want;
  };
  const row rows[] = {
      {"enum", enumOf({"a", "b"}), FieldKind::PGEnum},
      {"array of an enum", arrayOfEnum, FieldKind::Unsupported},
      {"domain over int4", domainOver("int4"), FieldKind::Integer},
      {"domain over numeric", domainOver("numeric(10,2)"), FieldKind::Decimal},
      {"domain over boolean", domainOver("boolean"), FieldKind::Boolean},
      {"domain over text", domainOver("text"), FieldKind::Unsupported},
      {"domain without a plain base", domainOver(""), FieldKind::Unsupported},
      {"composite", domain::PGTypeDependency{.Name = "pair", .Kind = "composite"},
       FieldKind::Unsupported},
  };
  for (const row& r : rows) {
    const fieldType f = field(r.dependency);
    EXPECT_EQ(f.kind, r.want) << r.name;
    ASSERT_TRUE(f.pgType) << r.name;
    EXPECT_EQ(f.pgType->Kind, r.dependency.Kind) << r.name;
    EXPECT_EQ(f.pgType->Labels, r.dependency.Labels) << r.name;
  }
  EXPECT_EQ(field(domainOver("int4")).parts, classifyTarget("int4", kb).parts);

  // OceanBase has no user-defined types: the column is what its type says.
  domain::Column c = col("c", "int");
  c.PGType = enumOf({"a"});
  const fieldType ocean = pgDependencyColumnField(c, PlanConfig{.TargetEngine = "OceanBase",
                                                                 .TargetMode = "MySQL"});
  EXPECT_EQ(ocean.kind, FieldKind::Integer);
  EXPECT_FALSE(ocean.pgType);
  EXPECT_EQ(pgDependencyColumnField(c, kb).kind, FieldKind::PGEnum);
}

TEST(CompatiblePGDependency, SameLabelsInOrderOrTheSamePlainBase) {
  const PlanConfig kb{.TargetEngine = "KingbaseES", .TargetMode = "mysql"};
  auto field = [&](const domain::PGTypeDependency& d) {
    return pgDependencyField(classifyTarget("t", kb), d, kb);
  };
  struct row {
    std::string name;
    domain::PGTypeDependency a, b;
    bool want;
  };
  const row rows[] = {
      {"same labels", enumOf({"x", "y"}), enumOf({"x", "y"}), true},
      {"labels in another order", enumOf({"x", "y"}), enumOf({"y", "x"}), false},
      {"one label more", enumOf({"x"}), enumOf({"x", "y"}), false},
      {"enum and domain", enumOf({"x"}), domainOver("int4"), false},
      {"domains over int4", domainOver("int4"), domainOver("integer"), true},
      {"domains over different integers", domainOver("int4"), domainOver("int8"), false},
      {"domains over text", domainOver("text"), domainOver("text"), false},
  };
  for (const row& r : rows)
    EXPECT_EQ(compatiblePGDependency(field(r.a), field(r.b)), r.want) << r.name;
}

TEST(ExistingPGDependencyColumn, ReusesACompatibleNamesake) {
  const PlanConfig source{.TargetEngine = "KingbaseES", .TargetMode = "mysql"};
  const PlanConfig target{.TargetEngine = "openGauss", .TargetMode = "A"};
  domain::Column mood = col("m", "src.mood");
  mood.PGType = enumOf({"happy", "sad"});
  domain::Column same = col("m", "app.mood");
  same.PGType = enumOf({"happy", "sad"});
  same.PGType->Namespace = "app2";
  domain::Column reordered = same;
  reordered.PGType->Labels = {"sad", "happy"};
  domain::Column otherName = same;
  otherName.Name = "M";

  const domain::DbTable withSame = table({key("id", "integer"), otherName, same});
  reusedColumn got = existingPGDependencyColumn(mood, &withSame, source, target);
  EXPECT_TRUE(got.reused);
  EXPECT_EQ(got.column.Name, "m");
  EXPECT_EQ(got.column.Type, "app.mood");
  ASSERT_TRUE(got.column.PGType);
  EXPECT_EQ(got.column.PGType->Namespace, "app2");

  const domain::DbTable withReordered = table({key("id", "integer"), reordered});
  got = existingPGDependencyColumn(mood, &withReordered, source, target);
  EXPECT_FALSE(got.reused);
  EXPECT_EQ(got.column.Type, "src.mood");
  EXPECT_FALSE(existingPGDependencyColumn(mood, nullptr, source, target).reused);
  EXPECT_FALSE(existingPGDependencyColumn(col("m", "app.mood"), &withSame, source, target).reused);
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
