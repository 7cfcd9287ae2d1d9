#include "transfer/conversion.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/json/marshal_test.h"

namespace vorn::transfer {
namespace {

constexpr std::string_view kOcean = "OceanBase";
constexpr std::string_view kKingbase = "KingbaseES";
constexpr std::string_view kGauss = "openGauss";
constexpr std::string_view kKingbaseBaseline = "KingbaseES V008R030C011";
constexpr std::string_view kGaussBaseline = "(openGauss-lite 7.0.0-RC1 build 10d38387) compiled";

domain::RuleMapping rule(std::string source, std::string target) {
  domain::RuleMapping m;
  m.SourceType = std::move(source);
  m.TargetType = std::move(target);
  return m;
}
domain::RuleMapping fixedRule(std::string source, std::string target, std::string fixed) {
  domain::RuleMapping m = rule(std::move(source), std::move(target));
  m.Parameters = "fixed";
  m.FixedParameters = std::move(fixed);
  return m;
}

struct side {
  std::string_view engine;
  std::string_view mode = "";
  std::string_view version = "";
};

PlanConfig settingsFor(side source, side target, std::vector<domain::RuleMapping> rules) {
  PlanConfig c;
  c.SourceEngine = std::string(source.engine);
  c.SourceMode = std::string(source.mode);
  c.SourceVersion = std::string(source.version);
  c.TargetEngine = std::string(target.engine);
  c.TargetMode = std::string(target.mode);
  c.TargetVersion = std::string(target.version);
  if (!rules.empty()) {
    domain::RuleSet set;
    set.TargetEngine = c.TargetEngine;
    set.Mappings = std::move(rules);
    c.Rule = std::move(set);
  }
  return c;
}

domain::Column columnOf(std::string type) {
  domain::Column c;
  c.Name = "c";
  c.Type = std::move(type);
  c.Nullable = true;
  return c;
}

struct conversionCase {
  std::string_view name;
  domain::Column column;
  side source;
  side target;
  std::vector<domain::RuleMapping> rules;
  std::string_view want;  // the target type, or "!" + the refusal
  bool precisionIssue = false;
};

domain::Column with(domain::Column c, auto change) {
  change(c);
  return c;
}

TEST(ConvertColumn, StepsInOrder) {
  const side ocean{kOcean}, kingbase{kKingbase}, gauss{kGauss}, gaussA{kGauss, "A"};
  const side kingbaseMySQL{kKingbase, "mysql"};
  const side kingbaseBase{kKingbase, "mysql", kKingbaseBaseline};
  const side gaussBase{kGauss, "A", kGaussBaseline};
  const domain::Column bare = with(columnOf("pg_catalog.byteawithoutordercol"),
                                   [](domain::Column& c) { c.PGProtectedStorage = "bare"; });
  const conversionCase cases[] = {
      // Defaults and the adjustments after them.
      {"unsigned int", columnOf("INT UNSIGNED"), ocean, kingbase, {}, "NUMERIC(10,0)"},
      {"bigint unsigned", columnOf("bigint(20) unsigned"), ocean, gauss, {}, "NUMERIC(20,0)"},
      {"decimal", columnOf("DECIMAL(12,4)"), ocean, kingbase, {}, "NUMERIC(12,4)"},
      {"varchar gains the character unit in A compatibility", columnOf("VARCHAR(20)"), ocean,
       gaussA, {}, "VARCHAR(20 CHAR)"},
      {"varchar from openGauss keeps no unit", columnOf("VARCHAR(20)"), gauss, {kKingbase}, {},
       "VARCHAR(20)"},
      {"a byte source unit is kept", columnOf("VARCHAR(20 BYTE)"), kingbase, gaussA, {},
       "VARCHAR(20 BYTE)"},
      {"a rule target gains the unit too", columnOf("TEXT"), ocean, gaussA,
       {rule("TEXT", "VARCHAR(70000)")}, "!c 的 VARCHAR(70000 CHAR) 会缩小来源字段的范围"},
      {"widening rule", columnOf("NUMERIC(10,2)"), kingbase, gauss,
       {rule("NUMERIC", "NUMERIC(12,4)")}, "NUMERIC(12,4)"},
      {"int to bigint by rule", columnOf("integer"), gauss, ocean, {rule("INTEGER", "BIGINT")},
       "BIGINT"},
      // KingbaseES takes a JSON column only in its own spelling.
      {"JSON into KingbaseES SYS.JSON", columnOf("JSON"), ocean, kingbase,
       {rule("JSON", "SYS.JSON")}, "SYS.JSON"},
      {"JSON into KingbaseES by default", columnOf("JSON"), ocean, kingbase, {}, "sys.json"},
      // Refusals, one per message.
      {"conflict", columnOf("INT"), ocean, kingbase,
       {rule("INT", "BIGINT"), rule("INT", "VARCHAR(20)")}, "!c 的 INT 命中多个冲突规则"},
      {"type dependency",
       with(columnOf("mood"),
            [](domain::Column& c) {
              c.PGType = domain::PGTypeDependency{.Namespace = "app", .Name = "mood", .Kind = "enum"};
            }),
       kingbase, gauss, {}, "!字段 c 引用类型 app.mood，需先在目标库建立并核对该类型及其依赖"},
      {"instance-bound source", columnOf("tid"), kingbase, gauss, {},
       "!字段 c（tid）引用来源表中的物理行位置，需要按业务主键重新定位目标行"},
      {"sparse source", columnOf("pg_catalog.sparsevec(3)"), gauss, kingbase, {},
       "!字段 c 的原生稀疏向量当前仅支持 openGauss 同库同步"},
      {"identity", with(columnOf("INT"), [](domain::Column& c) { c.Identity = "auto_increment"; }),
       ocean, kingbase, {}, "!标识字段 c 的跨库生成方式需要手工处理"},
      {"catalog reference", columnOf("regclass"), kingbase, gauss, {},
       "!字段 c 的数据库目录引用不能直接跨引擎转换"},
      {"protected without proof", columnOf("pg_catalog.byteawithoutordercol"), kingbaseBase,
       gaussBase, {}, "!来源字段 c 的密态列缺少裸列及无密钥绑定证明，请重新采集或手工处理"},
      {"protected towards a non-baseline", bare, kingbaseBase, gauss, {},
       "!字段 c 的密态类型不能直接跨数据库引擎转换"},
      {"protected between baselines", bare, kingbaseBase, gaussBase, {},
       "pg_catalog.byteawithoutordercol"},
      {"protected with a same-type rule", bare, kingbaseBase, gaussBase,
       {rule("pg_catalog.byteawithoutordercol", "PG_CATALOG.BYTEAWITHOUTORDERCOL")},
       "pg_catalog.byteawithoutordercol"},
      {"protected with another-type rule", bare, kingbaseBase, gaussBase,
       {rule("pg_catalog.byteawithoutordercol", "BYTEA")},
       "!字段 c 的裸密态列必须保留完全相同的原生类型"},
      {"kingbase BIT", columnOf("bit"), kingbase, gauss, {},
       "!字段 c 的金仓 BIT 缺少原生目录类型，请重新采集来源结构"},
      {"instance-bound rule target", columnOf("INT"), ocean, kingbase, {rule("INT", "tid")},
       "!字段 c 的目标类型 TID 引用来源表中的物理行位置，需要按业务主键重新定位目标行"},
      {"sparse rule target", columnOf("TEXT"), ocean, gauss,
       {rule("TEXT", "pg_catalog.sparsevec(3)")}, "!字段 c 的原生稀疏向量当前仅支持 openGauss 同库同步"},
      {"catalog reference rule target", columnOf("INT"), ocean, kingbase, {rule("INT", "regclass")},
       "!字段 c 的目标目录引用需要手工核对"},
      {"protected rule target", columnOf("BLOB"), ocean, gauss,
       {rule("BLOB", "pg_catalog.byteawithoutordercol")},
       "!字段 c 的密态类型不能作为跨数据库引擎的转换目标"},
      {"kingbase TIME to openGauss", columnOf("time(3)"), kingbaseMySQL, gauss, {},
       "!字段 c 的金仓 TIME 可以保存负时长及超过 24 小时的值，目标 TIME 是时钟时间"},
      {"kingbase TIME to openGauss even by rule", columnOf("time(3)"), kingbaseMySQL, gauss,
       {rule("TIME", "TIME")},
       "!字段 c 的金仓 TIME 可以保存负时长及超过 24 小时的值，目标 TIME 是时钟时间"},
      {"no default", columnOf("TIME"), ocean, gauss, {},
       "!字段 c（TIME）可以保存负时长和超过 24 小时的值，目标的时钟时间类型无法覆盖来源范围"},
      {"zerofill", columnOf("int(5) zerofill"), ocean, kingbase, {},
       "!字段 c（int(5) zerofill）包含零填充显示属性，当前映射无法在目标保留"},
      {"decimal without precision to OceanBase", columnOf("NUMERIC"), kingbase, ocean, {},
       "!字段 c（NUMERIC）没有固定精度，目标的默认精度会缩小来源可表示的范围", true},
      {"kingbase native target", columnOf("BIGINT"), ocean, kingbase, {rule("BIGINT", "INT16")},
       "!字段 c 的金仓原生类型 INT16 需要核对跨库约束"},
      {"unknown rule target", columnOf("INT"), ocean, kingbase, {rule("INT", "FOO(3)")},
       "!c 的目标类型 FOO(3) 需要手工核对"},
      {"decimal beyond the target's limits", columnOf("NUMERIC(70,2)"), kingbase, ocean, {},
       "!字段 c 的目标类型 DECIMAL(70,2) 超出 OceanBase 支持的范围（精度需为 1 至 65）", true},
      {"kingbase timestamp needs a zoned target", columnOf("timestamp(6)"), kingbaseMySQL, ocean,
       {rule("TIMESTAMP", "DATETIME")},
       "!字段 c 的目标类型 DATETIME(6) 无法保留金仓 TIMESTAMP 的绝对时间和秒精度"},
      {"byte-limited target", columnOf("VARCHAR(20)"), ocean, kingbase,
       {rule("VARCHAR", "VARCHAR(40 BYTE)")},
       "!字段 c 的目标类型 VARCHAR(40 BYTE) 按字节限制长度，不能保证保留来源字符；请使用 CHAR 长度语义"},
      {"byte source into a character target", columnOf("VARCHAR(20 BYTE)"), kingbase, gaussA,
       {rule("VARCHAR", "VARCHAR(40 CHAR)")},
       "!字段 c 的来源类型 VARCHAR(20 BYTE) 按字节限制长度，目标类型 VARCHAR(40 CHAR) "
       "按字符限制，无法保留相同的长度约束"},
      {"narrowing text", columnOf("VARCHAR(20)"), ocean, kingbase,
       {fixedRule("VARCHAR", "VARCHAR", "10")}, "!c 的 VARCHAR(10) 会缩小来源字段的范围"},
      {"narrowing unbounded text", columnOf("TEXT"), ocean, kingbase, {rule("TEXT", "VARCHAR(10)")},
       "!c 的 VARCHAR(10) 会缩小来源字段的范围"},
      {"narrowing decimal", columnOf("NUMERIC(10,2)"), kingbase, gauss,
       {rule("NUMERIC", "NUMERIC(10,4)")}, "!c 的 NUMERIC(10,4) 会缩小来源字段的范围"},
      {"a bare decimal target on OceanBase is DECIMAL(10,0)", columnOf("NUMERIC(8,2)"), kingbase,
       ocean, {fixedRule("NUMERIC", "DECIMAL", "")}, "!c 的 DECIMAL(10,0) 会缩小来源字段的范围"},
      {"signed into unsigned of the same width", columnOf("integer"), gauss, ocean,
       {rule("INTEGER", "INT UNSIGNED")}, "!c 的 INT UNSIGNED 会缩小来源字段的范围"},
      {"into fewer bits", columnOf("BIGINT"), ocean, kingbase, {rule("BIGINT", "INTEGER")},
       "!c 的 INTEGER 会缩小来源字段的范围"},
  };
  for (const auto& c : cases) {
    const PlanConfig settings = settingsFor(c.source, c.target, c.rules);
    auto got = convertColumn(c.column, "t", c.source.engine, c.source.mode, settings);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got) << c.name << ": converted to " << got->Type;
      EXPECT_EQ(got.error().message, c.want.substr(1)) << c.name;
      EXPECT_EQ(got.error().precision.has_value(), c.precisionIssue) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    domain::Column expected = c.column;
    expected.Type = std::string(c.want);
    // Only the type changes.
    EXPECT_EQ(platform::json::fixture::marshal(*got), platform::json::fixture::marshal(expected))
        << c.name;
  }
}

TEST(ConvertColumn, PrecisionIssuesCarryTheirFields) {
  const PlanConfig settings = settingsFor({kKingbase}, {kOcean}, {});
  auto missing = convertColumn(columnOf("NUMERIC"), "t", kKingbase, "", settings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().precision,
            (DecimalPrecisionIssue{"t", "c", "NUMERIC", "", "OceanBase",
                                   "没有固定精度，目标的默认精度会缩小来源可表示的范围"}));
  auto tooWide = convertColumn(columnOf("NUMERIC(70,2)"), "t", kKingbase, "", settings);
  ASSERT_FALSE(tooWide);
  EXPECT_EQ(tooWide.error().precision,
            (DecimalPrecisionIssue{"t", "c", "NUMERIC(70,2)", "DECIMAL(70,2)", "OceanBase",
                                   "精度需为 1 至 65"}));
}

TEST(ConvertColumnWithTrial, RecordsWhatDecided) {
  RuleTrialResult builtin;
  auto a = convertColumnWithTrial(columnOf("INT UNSIGNED"), "t", kOcean, "",
                                  settingsFor({kOcean}, {kKingbase}, {}), &builtin);
  ASSERT_TRUE(a);
  EXPECT_EQ(builtin.TargetType, "NUMERIC(10,0)");
  EXPECT_EQ(builtin.Match, "builtin");
  EXPECT_EQ(builtin.Basis, "使用 10 位精确整数保留完整无符号值域");
  EXPECT_FALSE(builtin.Mapping);
  EXPECT_FALSE(builtin.SourceShape);  // an integer source has no decimal shape
  EXPECT_EQ(builtin.TargetShape, (decimalShape{10, 0}));

  RuleTrialResult ruled;
  domain::RuleMapping widen = rule("DECIMAL(12,4)", "NUMERIC(14,4)");
  auto b = convertColumnWithTrial(columnOf("decimal(12,4)"), "t", kOcean, "",
                                  settingsFor({kOcean}, {kKingbase}, {widen}), &ruled);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(ruled.Match, "special");
  ASSERT_TRUE(ruled.Mapping);
  EXPECT_EQ(ruled.Mapping->TargetType, "NUMERIC(14,4)");
  EXPECT_EQ(ruled.SourceShape, (decimalShape{8, 4}));
  EXPECT_EQ(ruled.TargetShape, (decimalShape{10, 4}));
}

}  // namespace
}  // namespace vorn::transfer
