// Our own keys are taken out of the settings text before libpq, which refuses unknown keys.
#include <gtest/gtest.h>

#include <map>

#include "database/postgres/driver.h"

namespace vorn::database::postgres {
namespace {

std::map<std::string, std::string> params(const Settings& s) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : s.Params) m[k] = v;
  return m;
}

TEST(ParseSettings, SplitsOurKeysFromLibpqKeys) {
  auto s = ParseSettings(
      "postgresql://u%40x:p%3Aw@db.example:5433/a%2Fb?binary_parameters=yes&connect_timeout=8"
      "&extra_float_digits=3&sslmode=require&timezone=America%2FNew%20York");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->BinaryParameters);
  EXPECT_EQ(s->ConnectTimeoutSeconds, 8);
  auto m = params(*s);
  EXPECT_EQ(m["user"], "u@x");
  EXPECT_EQ(m["password"], "p:w");
  EXPECT_EQ(m["host"], "db.example");
  EXPECT_EQ(m["port"], "5433");
  EXPECT_EQ(m["dbname"], "a/b");
  EXPECT_EQ(m["sslmode"], "require");
  EXPECT_EQ(m["client_encoding"], "UTF8");
  EXPECT_EQ(m["options"], "-c extra_float_digits=3 -c timezone=America/New\\ York -c DateStyle=ISO");
  EXPECT_EQ(m.count("binary_parameters"), 0u);
  EXPECT_EQ(m.count("timezone"), 0u);
}

TEST(ParseSettings, KeepsWhatTheTextGives) {
  auto s = ParseSettings("postgresql://h/db?options=-c%20search_path%3Dx&client_encoding=LATIN1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->BinaryParameters);
  EXPECT_TRUE(s->ClientEncodingGiven);
  auto m = params(*s);
  EXPECT_EQ(m["options"], "-c search_path=x -c DateStyle=ISO");
  EXPECT_EQ(m["client_encoding"], "LATIN1");

  auto kv = ParseSettings("host=h dbname=d sslmode=disable");
  ASSERT_TRUE(kv) << kv.error().message();
  EXPECT_EQ(params(*kv)["sslmode"], "disable");
}

TEST(ParseSettings, Refusals) {
  for (const char* bad : {"postgresql://h/db?binary_parameters=maybe", "postgresql://h/db?timezone=%zz",
                          "postgresql://h/db?novalue", "host=h timezone=UTC"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSettings(bad));
  }
}

}  // namespace
}  // namespace vorn::database::postgres
