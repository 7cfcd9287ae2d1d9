#include "transfer/json_members.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::transfer {
namespace {

TEST(JSONMembers, Duplicates) {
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

TEST(JSONMembers, TokensAndDepth) {
  jsonTokenReader reader(R"({"k":[1,"v",true,null]})");
  std::vector<jsonTokenType> got;
  for (jsonTokenType t = reader.next(); t != jsonTokenType::End && t != jsonTokenType::Error;
       t = reader.next())
    got.push_back(t);
  using T = jsonTokenType;
  EXPECT_EQ(got, (std::vector<T>{T::BeginObject, T::String, T::BeginArray, T::Number, T::String,
                                 T::True, T::Null, T::EndArray, T::EndObject}));

  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_TRUE(wellFormedJSON(deep));
  std::string tooDeep = "[" + deep + "]";
  EXPECT_FALSE(wellFormedJSON(tooDeep));
  std::string out;
  EXPECT_TRUE(canonicalJSON(deep, out));
  EXPECT_EQ(out, deep);
}

}  // namespace
}  // namespace vorn::transfer
