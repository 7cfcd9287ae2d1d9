/*
 * Exercises percent-escaping, URL parsing and raw-query reading through tables of inputs with
 * their expected results. The escape and unescape tests fix which bytes each form touches. The
 * ParseURL tests check first the decoded parts and error texts, then that String writes the same
 * text back. A row with a non-empty error expects a refusal, and the loops then skip the value
 * checks.
 */
#include "platform/text/url.h"

#include <gtest/gtest.h>

namespace vorn::platform::text {
namespace {

TEST(URLEscape, EachFormKeepsItsOwnSet) {
  // The sample mixes a blank, unreserved bytes, reserved ones, a percent sign and a two-byte UTF-8
  // character, so each form shows its differences in one line.
  const std::string all = "a Z9-._~$&+:=@,;/?#%\xc3\xa9";
  EXPECT_EQ(QueryEscape(all), "a+Z9-._~%24%26%2B%3A%3D%40%2C%3B%2F%3F%23%25%C3%A9");
  EXPECT_EQ(PathEscape(all), "a%20Z9-._~$&+:=@%2C%3B%2F%3F%23%25%C3%A9");
  // Only "," and ";" are kept here, and the blank becomes "%20" because spaceAsPlus defaults to
  // false.
  EXPECT_EQ(PercentEncode(all, ",;"), "a%20Z9-._~%24%26%2B%3A%3D%40,;%2F%3F%23%25%C3%A9");
}

TEST(URLUnescape, DecodesAndRefusesBadEscapes) {
  const struct {
    std::string in;
    // Both are nullopt in a refused row, since the loop looks at query alone to decide.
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
    // PercentDecode shares the path column because both leave "+" as it is; a refusal is nullopt
    // there too.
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

TEST(ParseURL, PartsDecodedAndTheAuthorityChecked) {
  const struct {
    std::string in;
    std::string error;  // empty: parses
    // The default values let a refused row stop after its error text.
    std::string scheme = {}, user = {}, host = {}, path = {}, query = {};
    std::optional<std::string> password = {};
  } cases[] = {
      {"postgresql://u%40x:p%3Aw@h1:5433,h2:5434/d%20b?sslmode=disable", "", "postgresql", "u@x", "h1:5433,h2:5434",
       "/d b", "sslmode=disable", "p:w"},
      {"postgres://u@[::1]:5432/db", "", "postgres", "u", "[::1]:5432", "/db", "", std::nullopt},
      {"postgres://u:@h/", "", "postgres", "u", "h", "/", "", ""},
      {"opengauss://[fe80::1%25eth0]:5432/x", "", "opengauss", "", "[fe80::1%eth0]:5432", "/x", "", std::nullopt},
      // Only the text after the last colon of a host list is checked.
      {"postgres://h:port,h2/d", "invalid port after host"},
      {"postgres://h:port/d", "invalid port after host"},
      {"postgres://h:1,x:y/d", "invalid port after host"},
      {"postgres://[::1/d", "missing ']' in host"},
      {"postgres://u:p%zz@h/d", "invalid URL escape in user information"},
      {"postgres://u:p w@h/d", "net/url: invalid userinfo"},
      {"postgres://h/d%4", "invalid URL escape in path"},
      {"postgres://h/d\x01", "net/url: invalid control character in URL"},
      {"://h/d", "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    // No user information and an empty name without a password look alike in the table, so such a
    // row expects no User at all; "u:@" differs by its present but empty password.
    if (c.user.empty() && !c.password) {
      EXPECT_FALSE(u->User);
    } else {
      ASSERT_TRUE(u->User);
      EXPECT_EQ(u->User->Username, c.user);
      EXPECT_EQ(u->User->Password, c.password);
    }
  }
}

TEST(ParseURL, WritesBackWhatItRead) {
  // The "%zz" survives because the query stays raw, and "%3A" must be escaped again or the
  // password would change.
  for (std::string s : {"postgresql://u%40x:p%3Aw@h1:5433,h2:5434/d%20b?sslmode=disable&a=%zz",
                        "postgres://[::1]:5432/db#frag", "mailto:someone", "postgres://u:@h/"}) {
    auto u = ParseURL(s);
    ASSERT_TRUE(u) << s;
    EXPECT_EQ(u->String(), s);
  }
}

TEST(QueryPairs, DecodesInOrderAndSkipsWhatDoesNotDecode) {
  // The bad escape, the pair with ";" and the empty piece between "&&" drop out, while "flag"
  // stays with an empty value.
  auto pairs = QueryPairs("a=1&b=x+y%21&a=2&bad=%zz&semi=1;2&&flag");
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"flag", ""}};
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(QueryFirst("a=1&a=2", "a"), "1");
  EXPECT_EQ(QueryFirst("a=1", "b"), std::nullopt);
}

}  // namespace
}  // namespace vorn::platform::text
