/*
 * Checks the type trial in three layers: the zero-fill rewriting, the rewording of messages, and
 * whole trials from OceanBase to KingbaseES. The whole trials run the real conversion, so their
 * expected targets and reasons depend on the conversion rules and their exact wording. A row with
 * an empty target expects a refusal.
 */
#include "transfer/type_trial.h"

#include <gtest/gtest.h>

#include "platform/text/unicode.h"

namespace vorn::transfer {
namespace {

// The versions are left at their defaults. An empty mode makes the trial fall back to the
// profiles' modes.
domain::RuleSet oceanToKingbase(std::string mode = "", bool builtIn = false,
                                std::vector<domain::RuleMapping> mappings = {}) {
  domain::RuleSet set;
  set.ID = "set";
  set.SourceEngine = "OceanBase";
  set.TargetEngine = "KingbaseES";
  set.Mode = std::move(mode);
  set.BuiltIn = builtIn;
  set.Mappings = std::move(mappings);
  return set;
}

TEST(TrialSourceDeclaration, ZerofillFormsOnOceanBaseOnly) {
  struct row {
    std::string_view declaration, engine, want;
  };
  // The row already in UNSIGNED ZEROFILL form comes back in lower case, which shows that unchanged
  // declarations are returned as given and not reformatted.
  const row rows[] = {
      {"int zerofill", "OceanBase", "INT UNSIGNED ZEROFILL"},
      {"int(11) zerofill", "OceanBase", "INT(11) UNSIGNED ZEROFILL"},
      {"int(11) unsigned zerofill", "OceanBase", "int(11) unsigned zerofill"},
      {"int", "OceanBase", "int"},
      {"int zerofill", "KingbaseES", "int zerofill"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(trialSourceDeclaration(r.declaration, r.engine), r.want) << r.declaration;
}

TEST(TrialFailureReason, RewordsTheTrialColumn) {
  struct row {
    std::string_view message, want;
  };
  // The last row mentions the column after other words; the rewording looks at the start of a
  // message, so it stays as it is.
  const row rows[] = {
      {"字段 试算字段（TIME）可以保存负时长", "该类型可以保存负时长"},
      {"字段 试算字段（INT）包含", "该字段（INT）包含"},  // another declaration than the trial's
      {"字段 试算字段 的目标目录引用需要手工核对", "该字段的目标目录引用需要手工核对"},
      {"试算字段 的 VARCHAR(10) 会缩小来源字段的范围", "该字段的 VARCHAR(10) 会缩小来源字段的范围"},
      {"标识字段 试算字段 的跨库生成方式需要手工处理", "标识字段 试算字段 的跨库生成方式需要手工处理"},
  };
  for (const auto& r : rows) EXPECT_EQ(trialFailureReason(r.message, "TIME"), r.want) << r.message;
}

TEST(TrialRuleType, ConvertsAsAPlanWould) {
  struct row {
    std::string_view name;
    std::string_view declaration;
    domain::RuleSet rules;
    std::string_view target;  // empty: refused with reason
    std::string_view match;
    std::string_view reason;
  };
  const domain::RuleMapping text{.ID = "m1", .SourceType = "TEXT", .TargetType = "TEXT"};
  // As a user rule this mapping decides the target. In a built-in set it is merely compared with
  // the result, and BIGINT does not equal NUMERIC(10,0), so it is not reported.
  const domain::RuleMapping wrong{.ID = "m2", .SourceType = "INT UNSIGNED", .TargetType = "BIGINT"};
  // INT UNSIGNED becomes NUMERIC(10,0) because its largest value, 4294967295, has ten digits.
  const row rows[] = {
      {"zerofill, trimmed", "  int zerofill ", oceanToKingbase(), "", "",
       "该类型包含零填充显示属性，当前映射无法在目标保留"},
      {"not a declaration of the source", "NOT A TYPE", oceanToKingbase(), "", "",
       "请填写该来源库支持的类型声明。"},
      {"source precision", "DECIMAL(70,2)", oceanToKingbase(), "", "",
       "来源类型的精度超出范围（精度需为 1 至 65）。"},
      {"builtin", "INT UNSIGNED", oceanToKingbase(), "NUMERIC(10,0)", "builtin", ""},
      {"user rule", "INT UNSIGNED", oceanToKingbase("", false, {wrong}), "BIGINT", "special", ""},
      {"a built-in set's mapping that reproduces the result", "TEXT",
       oceanToKingbase("", true, {text}), "TEXT", "general", ""},
      {"a built-in set's mapping that does not", "INT UNSIGNED", oceanToKingbase("", true, {wrong}),
       "NUMERIC(10,0)", "builtin", ""},
      // An empty mode takes the KingbaseES profile's MySQL mode.
      {"profile mode", "DATETIME(3)", oceanToKingbase(), "TIMESTAMP(3) WITHOUT TIME ZONE",
       "builtin", ""},
      {"modes of the set", "DATETIME(3)", oceanToKingbase("MySQL → PG"), "TIMESTAMP(3)", "builtin",
       ""},
  };
  for (const auto& r : rows) {
    const RuleTrialResult got = TrialRuleType(r.declaration, r.rules);
    EXPECT_EQ(got.SourceType, std::string(platform::text::TrimSpace(r.declaration))) << r.name;
    EXPECT_EQ(got.Available, !r.target.empty()) << r.name;
    EXPECT_EQ(got.Reason, r.reason) << r.name;
    // A refused trial has no target to compare; its source text and reason were checked above.
    if (r.target.empty()) continue;
    EXPECT_EQ(got.TargetType, r.target) << r.name;
    EXPECT_EQ(got.Match, r.match) << r.name;
    // A mapping is reported exactly when something other than the built-in conversion is named as
    // the match.
    EXPECT_EQ(got.Mapping.has_value(), r.match != "builtin") << r.name;
  }
}

}  // namespace
}  // namespace vorn::transfer
