// The piecewise JSON reader: whatever the sizes of the pieces the file arrives in, and however
// small its window starts, every member is found, kept values are whole and skipped ones are
// stepped over, escapes included.
#include "workbench/json_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace vorn::workbench {
namespace {

// The members of the top object as "key=value" (skipped values as "key~"), or "failed".
std::string members(const std::string& doc, std::size_t piece, std::size_t window) {
  std::size_t at = 0;
  jsonStream s(
      [&](char* into, std::size_t size) -> platform::Result<std::size_t> {
        const std::size_t n = std::min({piece, size, doc.size() - at});
        std::memcpy(into, doc.data() + at, n);
        at += n;
        return n;
      },
      window);
  std::string out;
  s.enter('{');
  while (s.next('}')) {
    const std::string key = s.key();
    if (key.starts_with("skip")) {
      s.skip();
      out += key + "~;";
    } else {
      out += key + "=" + std::string(s.value()) + ";";
    }
  }
  return s.failed() ? "failed" : out;
}

TEST(JSONStream, ReadsTheSameMembersInAnyPieces) {
  const struct {
    const char* name;
    std::string doc, members;
  } cases[] = {
      {"scalars", R"({"a":1,"b":-2.5e3,"c":true,"d":null})", "a=1;b=-2.5e3;c=true;d=null;"},
      {"strings with escapes", R"({"a":"x\"y","b":"\\","c":"\\\"","d":"\u0041"})",
       R"(a="x\"y";b="\\";c="\\\"";d="\u0041";)"},
      {"brackets and quotes inside strings", R"({"a":"}]{[","skipb":["\"]",{"x":"}"}],"c":[1,{"y":[2]}]})",
       R"(a="}]{[";skipb~;c=[1,{"y":[2]}];)"},
      {"white space", "{ \"a\" : [ 1 , 2 ] ,\n\t\"skipb\" : { \"x\" : \"y\" } , \"c\" : 3 }", "a=[ 1 , 2 ];skipb~;c=3;"},
      {"an escaped key", R"({"k\"ey":1})", R"(k\"ey=1;)"},
      {"empty", "{}", ""},
      {"ends inside a string", R"({"a":"xyz)", "failed"},
      {"ends inside a container", R"({"skipa":[1,2)", "failed"},
      {"not an object", "[1]", "failed"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1, 2, 3, 7, 1000}) {
      for (std::size_t window : {1, 4, 1 << 20}) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) + ", window " + std::to_string(window));
        EXPECT_EQ(members(c.doc, piece, window), c.members);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::workbench
