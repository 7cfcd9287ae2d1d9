/*
 * Pins the contents of both tables and the mapping from declarations to families. Expected values
 * are written out as literals instead of being derived from the tables, so an accidental edit to
 * an entry checked here shows up as a failure.
 */
#include "transfer/profiles.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::transfer {
namespace {

TEST(RuleCatalogProfiles, FixedEnginesAndSamples) {
  const auto profiles = ruleCatalogProfiles();
  // ASSERT rather than EXPECT, because the indexing below would run past the span if a profile
  // were missing.
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].engine, "OceanBase");
  EXPECT_EQ(profiles[0].version, "CE 4.6.0.1");
  EXPECT_EQ(profiles[0].mode, "MySQL");
  ASSERT_EQ(profiles[0].samples.size(), 22u);
  EXPECT_EQ(profiles[0].samples[5], "BIGINT UNSIGNED");
  // Index 21 is the last of the 22 samples; together with index 5 it catches an insertion or
  // removal that shifts positions.
  EXPECT_EQ(profiles[0].samples[21], "TIMESTAMP(4)");
  EXPECT_EQ(profiles[1].engine, "KingbaseES");
  EXPECT_EQ(profiles[1].version, "V008R030C011");
  EXPECT_EQ(profiles[1].mode, "mysql");
  EXPECT_EQ(profiles[2].engine, "openGauss");
  EXPECT_EQ(profiles[2].version, "7.0.0-RC1 Lite");
  EXPECT_EQ(profiles[2].mode, "A");
  // Skips the first profile; the two others must show the same 19 samples.
  for (const auto& p : profiles.subspan(1)) {
    ASSERT_EQ(p.samples.size(), 19u);
    EXPECT_EQ(p.samples[0], "BOOLEAN");
    EXPECT_EQ(p.samples[16], "TIMESTAMP(4) WITHOUT TIME ZONE");
    EXPECT_EQ(p.samples[18], "BIT VARYING(17)");
  }
}

TEST(CommonTypeFamilies, FiftyOneDistinctNames) {
  const auto families = commonTypeFamilies();
  // The set drops duplicates, so a repeated name would bring the size below 51.
  EXPECT_EQ(std::set<std::string_view>(families.begin(), families.end()).size(), 51u);
  EXPECT_TRUE(commonTypeFamily("NATIONAL CHARACTER VARYING"));
  EXPECT_FALSE(commonTypeFamily("INT"));
}

TEST(CommonRuleTypeName, FindsTheFamily) {
  struct Row {
    std::string_view type, schema, want;
  };
  // Covers each way to an empty answer (local time zone, array, foreign schema, unknown name) as
  // well as aliases, lower case, and lengths or modifiers that must not affect the family.
  const Row rows[] = {
      {"TIMESTAMP(6) WITH TIME ZONE", "", "TIMESTAMPTZ"},
      {"time with time zone", "", "TIMETZ"},
      {"TIMESTAMP WITH LOCAL TIME ZONE", "", ""},
      {"timestamp without time zone", "", "TIMESTAMP"},
      {"INTEGER[]", "", ""},
      {"integer", "public", ""},
      {"int4", "PG_CATALOG", "INTEGER"},
      {"varchar2(10)", "", "VARCHAR"},
      {"character varying(10)", "pg_catalog", "VARCHAR"},
      {"tinyint(1)", "", "TINYINT"},
      {"int unsigned", "", "INTEGER"},
      {"double", "", "DOUBLE PRECISION"},
      {"bpchar", "", "CHAR"},
      {"int16", "", ""},
  };
  for (const auto& row : rows) {
    // The streamed type and schema identify the failing row, and EXPECT lets the remaining rows
    // still run.
    EXPECT_EQ(commonRuleTypeName(row.type, row.schema), row.want)
        << row.type << " / " << row.schema;
  }
}

}  // namespace
}  // namespace vorn::transfer
