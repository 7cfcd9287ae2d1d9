#include "platform/text/url.h"

#include <gtest/gtest.h>

namespace vorn::platform::text {
namespace {

TEST(URLEscape, EachFormKeepsItsOwnSet) {
  const std::string all = "a Z9-._~$&+:=@,;/?#%\xc3\xa9";
  EXPECT_EQ(QueryEscape(all), "a+Z9-._~%24%26%2B%3A%3D%40%2C%3B%2F%3F%23%25%C3%A9");
  EXPECT_EQ(PathEscape(all), "a%20Z9-._~$&+:=@%2C%3B%2F%3F%23%25%C3%A9");
  EXPECT_EQ(PercentEncode(all, ",;"), "a%20Z9-._~%24%26%2B%3A%3D%40,;%2F%3F%23%25%C3%A9");
}

TEST(URLUnescape, DecodesAndRefusesBadEscapes) {
  const struct {
    std::string in;
    std::optional<std::string> query, path;  // nullopt: refused
    std::string error;
  } cases[] = {
      {"a+b%20c%2b%C3%a9", "a b c+\xc3\xa9", "a+b c+\xc3\xa9", ""},
      {"", "", "", ""},
      {"%zz", std::nullopt, std::nullopt, R"(invalid URL escape "%zz")"},
      {"ab%4", std::nullopt, std::nullopt, R"(invalid URL escape "%4")"},
      {"ab%", std::nullopt, std::nullopt, R"(invalid URL escape "%")"},
      {"%4g%41", std::nullopt, std::nullopt, R"(invalid URL escape "%4g")"},
      // The escape is quoted as strconv.Quote writes it.
      {"%\"\x01", std::nullopt, std::nullopt, R"(invalid URL escape "%\"\x01")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.path);
    if (!c.query) {
      ASSERT_FALSE(q);
      ASSERT_FALSE(p);
      EXPECT_EQ(q.error().message(), c.error);
      EXPECT_EQ(p.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(q && p);
    EXPECT_EQ(*q, *c.query);
    EXPECT_EQ(*p, *c.path);
  }
}

}  // namespace
}  // namespace vorn::platform::text
