/*
 * Pins the exact text of cookies, header fields and query strings by comparing whole strings
 * rather than parts. The first test writes cookies and passes two of them on to a Header, the
 * second reads cookies back out of one, and the last two exercise Header and Values alone. The
 * tests share no state, so each builds the input it needs.
 */
#include "platform/http/cookie.h"

#include <gtest/gtest.h>

namespace vorn::platform::http {
namespace {

TEST(Cookie, SetCookieLayout) {
  const SysTime expires = SysTime(std::chrono::seconds(1704164645));
  struct Case {
    Cookie c;
    const char* want;
  };
  // Every case starts from the same valid cookie and changes only what it tests, so a difference
  // in the output comes from that change.
  auto cookie = [](auto f) {
    Cookie c;
    c.Name = "vorn_session";
    c.Value = "abc";
    f(c);
    return c;
  };
  const Case cases[] = {
      {cookie([](Cookie&) {}), "vorn_session=abc"},
      {cookie([&](Cookie& c) {
         c.Path = "/";
         c.Expires = expires;
         c.MaxAge = 3600;
         c.HttpOnly = true;
         c.Secure = true;
         c.SameSite = SameSite::Strict;
       }),
       "vorn_session=abc; Path=/; Expires=Tue, 02 Jan 2024 03:04:05 GMT; Max-Age=3600; HttpOnly; Secure; "
       "SameSite=Strict"},
      {cookie([](Cookie& c) {
         // An empty value still leaves the "=" in place, and a negative MaxAge is written as
         // Max-Age=0.
         c.Value = "";
         c.MaxAge = -1;
         c.SameSite = SameSite::Lax;
       }),
       "vorn_session=; Max-Age=0; SameSite=Lax"},
      {cookie([](Cookie& c) { c.SameSite = SameSite::None; }), "vorn_session=abc; SameSite=None"},
      {cookie([](Cookie& c) { c.Value = "a b,c"; }), "vorn_session=\"a b,c\""},
      {cookie([](Cookie& c) { c.Value = "a;\"\\b\x7f"; }), "vorn_session=ab"},
      {cookie([](Cookie& c) { c.Path = "/x;y\n"; }), "vorn_session=abc; Path=/xy"},
      {cookie([](Cookie& c) { c.Domain = ".example.com"; }), "vorn_session=abc; Domain=example.com"},
      {cookie([](Cookie& c) { c.Domain = "bad domain"; }), "vorn_session=abc"},
      {cookie([](Cookie& c) { c.Name = "bad name"; }), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(tc.c.String(), tc.want);
  }
  Header h;
  AddSetCookie(h, cases[1].c);
  AddSetCookie(h, cases[9].c);  // invalid: no line
  EXPECT_EQ(h.Values("set-cookie").size(), 1u);
}

TEST(Cookie, ReadsCookieHeaders) {
  Header h;
  // "bad name" is dropped for the space in its name and c for the quote inside its value. The last
  // pair shows the uneven trimming: "d " loses its space, while " 4 " keeps the leading one.
  h.Add("cookie", "a=1; vorn_session=\"s1\"; bad name=x; b=; c=x\"y;  d = 4 ");
  h.Add("Cookie", "vorn_session=s2");
  std::string got;
  for (const auto& c : ReadCookies(h)) got += c.Name + "=" + c.Value + "|";
  EXPECT_EQ(got, "a=1|vorn_session=s1|b=|d= 4|vorn_session=s2|");
  auto only = ReadCookies(h, "vorn_session");
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[0].Value, "s1");
}

TEST(Header, CaseInsensitiveAndCanonical) {
  Header h;
  h.Add("content-type", "a");
  h.Add("X-FORWARDED-FOR", "b");
  h.Add("x-forwarded-for", "c");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.Values("X-Forwarded-For"), (std::vector<std::string>{"b", "c"}));
  std::string names;
  for (const auto& [k, v] : h) names += k + ",";
  EXPECT_EQ(names, "Content-Type,X-Forwarded-For,X-Forwarded-For,");
  h.Set("X-Forwarded-For", "d");
  EXPECT_EQ(h.Values("x-forwarded-for"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  EXPECT_TRUE(HeaderHasToken("keep-alive, Close", "close"));
  EXPECT_FALSE(HeaderHasToken("closed", "close"));
}

TEST(Query, ParsesLikeAFormDecoder) {
  // The pairs with ";" and "%zz" are dropped while their neighbours survive. A bare "empty" counts
  // as present and gains a "=" when encoded again.
  auto [v, err] = ParseQuery("after=3&name=a+b%2Fc&after=4&x;y=1&bad=%zz&empty");
  EXPECT_EQ(v.Get("after"), "3");
  EXPECT_EQ(v.Find("after")->size(), 2u);
  EXPECT_EQ(v.Get("name"), "a b/c");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(v.Encode(), "after=3&after=4&empty=&name=a+b%2Fc");
}

}  // namespace
}  // namespace vorn::platform::http
