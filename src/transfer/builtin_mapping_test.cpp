/*
 * Pins the built-in mapping with two tables. The first runs defaultMapping on a source
 * declaration, an engine pair and a target mode, and compares the declaration, its availability
 * and the Basis left in the trial. The second classifies a declaration and compares the exact
 * reason from missingDefaultMapping. Several declarations stand in both tables, refused in the
 * first and explained in the second, so a rule that gains or loses a default may need both tables
 * changed.
 */
#include "transfer/builtin_mapping.h"

#include <gtest/gtest.h>

namespace vorn::transfer {
namespace {

// Spelled out here and not taken from the domain constants, so a changed engine name makes rows
// fail.
constexpr std::string_view kOcean = "OceanBase";
constexpr std::string_view kKingbase = "KingbaseES";
constexpr std::string_view kGauss = "openGauss";

// Sets just the two settings the mapping table varies. An empty mode stands for no declared mode,
// so rules tied to MySQL mode stay off.
PlanConfig towards(std::string_view engine, std::string_view mode = "") {
  PlanConfig c;
  c.TargetEngine = std::string(engine);
  c.TargetMode = std::string(mode);
  return c;
}

TEST(DefaultMapping, KindTable) {
  // An empty want checks two things, an empty type and available being false. The default for
  // basis means that a row without one requires the trial to stay untouched.
  struct testCase {
    std::string_view source;
    std::string_view sourceEngine;
    std::string_view target;
    std::string_view mode;
    std::string_view want;  // "" when there is no default
    std::string_view basis = "";
  };
  // Neighbouring rows mark the edges of a rule. BIT(8) maps and BIT(65) does not; DECIMAL(10,2)
  // loses UNSIGNED on KingbaseES; the two DATETIME(3) rows differ in mode alone, and the padded "
  // MySQL " shows that spaces around a mode are ignored. TINYINT from openGauss becomes SMALLINT
  // or TINYINT UNSIGNED depending on the target, and TINYINT[] shows that an array follows its
  // element. INT UNSIGNED ZEROFILL is refused even between two OceanBase sides.
  const testCase cases[] = {
      // Unsigned integers keep their whole range as exact integers.
      {"INT UNSIGNED", kOcean, kGauss, "", "NUMERIC(10,0)", "使用 10 位精确整数保留完整无符号值域"},
      {"bigint unsigned", kOcean, kKingbase, "", "NUMERIC(20,0)",
       "使用 20 位精确整数保留完整无符号值域"},
      {"TINYINT UNSIGNED", kOcean, kKingbase, "", "NUMERIC(3,0)",
       "使用 3 位精确整数保留完整无符号值域"},
      {"SMALLINT UNSIGNED", kOcean, kGauss, "", "NUMERIC(5,0)",
       "使用 5 位精确整数保留完整无符号值域"},
      {"MEDIUMINT UNSIGNED", kOcean, kGauss, "", "NUMERIC(8,0)",
       "使用 8 位精确整数保留完整无符号值域"},
      {"TINYINT", kGauss, kKingbase, "", "SMALLINT"},
      {"TINYINT", kGauss, kOcean, "", "TINYINT UNSIGNED"},
      {"INT UNSIGNED", kOcean, kOcean, "", "INTEGER UNSIGNED"},
      {"INT UNSIGNED ZEROFILL", kOcean, kGauss, "", ""},
      {"INT UNSIGNED ZEROFILL", kOcean, kOcean, "", ""},
      {"DECIMAL(10,2) UNSIGNED", kOcean, kKingbase, "", "NUMERIC(10,2)"},
      {"DECIMAL(10,2)", kOcean, kKingbase, "", "NUMERIC(10,2)"},
      {"DECIMAL", kOcean, kKingbase, "", "pg_catalog.numeric"},
      {"NUMERIC", kKingbase, kOcean, "", ""},
      {"NUMERIC(12,4)", kKingbase, kOcean, "", "DECIMAL(12,4)"},
      {"DOUBLE(10,2)", kOcean, kKingbase, "", ""},
      {"DOUBLE", kOcean, kKingbase, "", "DOUBLE PRECISION"},
      {"FLOAT", kOcean, kGauss, "", "REAL"},
      {"INT", kOcean, kKingbase, "", "INTEGER"},
      {"MEDIUMINT", kOcean, kGauss, "", "INTEGER"},
      {"BOOLEAN", kGauss, kOcean, "", "TINYINT(1)"},
      {"BOOLEAN", kKingbase, kOcean, "", "TINYINT(1)"},
      {"BOOLEAN", kGauss, kKingbase, "", "BOOLEAN"},
      {"VARCHAR(20)", kOcean, kGauss, "", "VARCHAR(20)"},
      {"CHAR(3)", kOcean, kKingbase, "", "CHAR(3)"},
      {"VARCHAR", kKingbase, kOcean, "", ""},
      {"VARCHAR(20 CHAR)", kKingbase, kOcean, "", "VARCHAR(20)"},
      {"CHAR(4 BYTE)", kKingbase, kOcean, "", ""},
      {"NVARCHAR2(10)", kGauss, kKingbase, "", ""},
      {"LONGTEXT", kOcean, kKingbase, "", "TEXT"},
      {"TEXT", kOcean, kKingbase, "", "TEXT"},
      {"TEXT", kKingbase, kOcean, "", "TEXT"},
      {"TIME", kOcean, kGauss, "", ""},
      {"TIME", kOcean, kKingbase, "", ""},
      {"DATE", kOcean, kKingbase, "", "DATE"},
      {"DATETIME(3)", kOcean, kKingbase, "", "TIMESTAMP(3)"},
      {"DATETIME(3)", kOcean, kKingbase, " MySQL ", "TIMESTAMP(3) WITHOUT TIME ZONE"},
      {"TIMESTAMP(6)", kKingbase, kOcean, "", "DATETIME(6)"},
      {"TIMESTAMP WITH TIME ZONE", kGauss, kOcean, "", ""},
      {"TIMESTAMPTZ(3)", kGauss, kKingbase, "", "TIMESTAMP(3) WITH TIME ZONE"},
      {"UUID", kGauss, kOcean, "", "VARCHAR(36)"},
      {"UUID", kGauss, kKingbase, "", "UUID"},
      {"BLOB", kOcean, kKingbase, "", "BYTEA"},
      {"VARBINARY(16)", kOcean, kGauss, "", "BYTEA"},
      {"BYTEA", kGauss, kOcean, "", "LONGBLOB"},
      {"JSON", kOcean, kGauss, "", "JSON"},
      {"PG_CATALOG.JSON", kKingbase, kOcean, "", "JSON"},
      {"JSONB", kGauss, kOcean, "", "JSON"},
      {"INTEGER[]", kGauss, kKingbase, "", "INTEGER[]"},
      {"TINYINT[]", kGauss, kKingbase, "", "SMALLINT[]"},
      {"INTEGER[]", kGauss, kOcean, "", ""},
      {"BIT(8)", kGauss, kOcean, "", "BIT(8)"},
      {"BIT(65)", kGauss, kOcean, "", ""},
      {"BIT VARYING(8)", kGauss, kOcean, "", ""},
      {"INET", kGauss, kKingbase, "", "INET"},
      {"TSQUERY", kKingbase, kGauss, "", ""},
      {"INET", kGauss, kOcean, "", ""},
      {"YEAR", kOcean, kKingbase, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh trial for each row keeps a Basis written by one row from satisfying or breaking the
    // next.
    RuleTrialResult trial;
    const defaultTarget got =
        defaultMapping(c.source, c.sourceEngine, towards(c.target, c.mode), &trial);
    const std::string where =
        std::string(c.source) + " " + std::string(c.sourceEngine) + "->" + std::string(c.target);
    EXPECT_EQ(got.type, c.want) << where;
    // Checked apart from the type, so a result that is available but empty, or refused with
    // leftover text, fails too.
    EXPECT_EQ(got.available, !c.want.empty()) << where;
    EXPECT_EQ(trial.Basis, c.basis) << where;
  }
}

TEST(MissingDefaultMapping, ReasonRowsInOrder) {
  // No field for "has a default" is needed: missingDefaultMapping returns a reason without looking
  // at that.
  struct testCase {
    std::string_view source;
    std::string_view sourceEngine;
    std::string_view target;
    std::string_view reason;
  };
  // The rows follow the order of the tests in the function. NVARCHAR2(10) matches no specific
  // reason and gets the general one, while the two ZEROFILL rows reach the last return, with and
  // without UNSIGNED.
  const testCase cases[] = {
      {"VARCHAR(0)", kOcean, kGauss, "长度为 0，目标 CHAR 与 VARCHAR 要求最小长度为 1"},
      {"VARCHAR", kKingbase, kOcean, "没有声明长度，目标 VARCHAR 必须指定长度，无法保留来源定义"},
      {"BPCHAR", kGauss, kOcean, "没有声明长度，目标定长字符类型无法保留来源定义"},
      {"TIME", kOcean, kGauss, "可以保存负时长和超过 24 小时的值，目标的时钟时间类型无法覆盖来源范围"},
      {"GEOMETRY", kOcean, kKingbase, "需要保留空间参考标识和几何定义，目标未确认有等价空间类型"},
      {"YEAR", kOcean, kKingbase, "需要保留包括零年在内的 YEAR 值域，目标原生定义不等价"},
      {"HASH32", kGauss, kKingbase,
       "的原生值使用 32 个十六进制字符，金仓同名类型要求 64 个字符，无法保留原生哈希定义"},
      {"TIMETZ", kGauss, kOcean, "保存时钟时间和偏移量，目标数据库缺少对应的带时区时钟类型"},
      {"TIMESTAMPTZ", kKingbase, kOcean, "保存带时区的时间点，目标时间点类型的范围不能覆盖来源"},
      {"NUMERIC", kGauss, kOcean, "没有固定精度，目标的默认精度会缩小来源可表示的范围"},
      {"BIT VARYING(8)", kGauss, kOcean, "目标只支持最长 64 位的定长位串"},
      {"ENUM('a','b')", kOcean, kKingbase, "需要在目标保留有序成员和字符排序规则，当前未确认等价声明"},
      {"NVARCHAR2(10)", kGauss, kKingbase, "缺少适用于此方向的字段类型规则，请核对目标声明并配置规则"},
      {"INT(5) ZEROFILL", kOcean, kKingbase, "包含零填充显示属性，当前映射无法在目标保留"},
      {"INT UNSIGNED ZEROFILL", kOcean, kGauss, "包含零填充显示属性，当前映射无法在目标保留"},
  };
  for (const auto& c : cases) {
    // classify supplies the parts, the kind, the size and the source engine that the reason is
    // chosen from, so a failing row can also come from the classification.
    EXPECT_EQ(missingDefaultMapping(classify(c.source, c.sourceEngine), c.target), c.reason)
        << c.source << " " << c.sourceEngine << "->" << c.target;
  }
}

}  // namespace
}  // namespace vorn::transfer
