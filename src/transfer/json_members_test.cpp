/*
 * Checks duplicate detection, canonical text and the nesting limit of the JSON functions. Each
 * canonical case also goes through wellFormedJSON, because the two use different token handlers
 * over the same reader and must accept the same texts. Inputs are given as raw text, so escapes
 * reach the reader undecoded.
 */
#include "transfer/json_members.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn::transfer {
namespace {

TEST(JSONMembers, Duplicates) {
  // A repeat counts only within one object and only if the entire text is well formed: a repeated
  // name followed by trailing characters or a missing brace still gives false. Names differ by
  // case, so a and A are no repeat.
  struct C {
    std::string text;
    bool duplicate;
  } cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"\u0061":2})", true},  // equal after unescaping
      {R"({"x":{"b":1,"c":{},"b":2}})", true},
      {R"([{"a":1},{"a":2}])", false},  // two objects
      {R"({"a":{"a":1}})", false},
      {R"(["a","a"])", false},
      {R"({"a":1,"b":2,"A":3})", false},
      {R"({"a":1,"a":2} x)", false},  // trailing characters
      {R"({"a":1,"a":2)", false},     // unfinished
      {R"({"a":1,"a":})", false},
      {R"({1:2,1:2})", false},
      {R"({"a":1,,"a":2})", false},
      {"  {\"a\":1,\"a\":2}\n", true},
      {R"({"\ud800":1,"\udfff":2})", true},  // both lone halves read as U+FFFD
      {"", false},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(duplicateJSONMember(c.text), c.duplicate);
  }
}

TEST(JSONMembers, CanonicalText) {
  // Names sort after unescaping and by UTF-8 bytes, so U+FFFD (EF) precedes the emoji (F0).
  // Dropping an earlier repeated member drops everything nested in it, and the kept value is
  // itself reduced: [{"y":1,"y":2}] becomes [{"y":2}].
  struct C {
    std::string text;
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {R"({"b":1,"a":[2,{"d":true,"c":null}]})", R"({"a":[2,{"c":null,"d":true}],"b":1})"},
      {" {\n \"z\" : [ ] ,\t\"y\" : { } } ", R"({"y":{},"z":[]})"},
      // Of repeated names the last is kept, with whatever it holds.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":[1,{"q":1}]},"b":0,"a":[{"y":1,"y":2}]})", R"({"a":[{"y":2}],"b":0})"},
      {R"({"\u0062":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"([-0,1E400,0.10,-1.5e+10])", R"([-0,1E400,0.10,-1.5e+10])"},
      {R"("<\u0041&\u2028\/")", R"("\u003cA\u0026\u2028/")"},
      {R"({"\ud800":"x\udc00y","\ud83d\ude00":1})", "{\"\xEF\xBF\xBD\":\"x\xEF\xBF\xBDy\",\"\xF0\x9F\x98\x80\":1}"},
      {"\"a\xFFz\"", "\"a\xEF\xBF\xBDz\""},
      {"7", "7"},
      {"", std::nullopt},
      {"{} x", std::nullopt},
      {"[1,]", std::nullopt},
      {R"({"a"})", std::nullopt},
      {R"({"a":1)", std::nullopt},
      {"[01]", std::nullopt},
      {"\"\x01\"", std::nullopt},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    // The prefix shows that the result is appended, and that a refused text leaves the buffer as
    // it was.
    std::string out = "j:";
    bool ok = canonicalJSON(c.text, out);
    EXPECT_EQ(ok, c.want.has_value());
    EXPECT_EQ(out, "j:" + c.want.value_or(""));
    EXPECT_EQ(wellFormedJSON(c.text), c.want.has_value());
  }
}

TEST(JSONMembers, DepthLimit) {
  // Depth 2 gives [[0]] or {"k":{"k":0}}; the innermost number adds no level.
  auto nested = [](size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (size_t i = 0; i < depth; ++i) s += objects ? '}' : ']';
    return s;
  };
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    std::string deepest = nested(kMaxJSONDepth, objects);
    std::string out;
    EXPECT_TRUE(canonicalJSON(deepest, out));
    // The nested text is already compact with one member per object, so its canonical form is the
    // input itself.
    EXPECT_EQ(out, deepest);
    EXPECT_TRUE(wellFormedJSON(deepest));
    // A single further level must turn both functions from accepting to refusing, for objects as
    // for arrays.
    std::string tooDeep = nested(kMaxJSONDepth + 1, objects);
    EXPECT_FALSE(wellFormedJSON(tooDeep));
    EXPECT_FALSE(canonicalJSON(tooDeep, out));
  }
}

}  // namespace
}  // namespace vorn::transfer
