// The piecewise JSON reader: whatever the sizes of the pieces the file arrives in, and however
// small its window starts, every member is found, kept values are whole and skipped ones are
// stepped over, escapes included.
#include "workbench/json_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/json/writer.h"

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
    } else if (key.starts_with("copy")) {
      // Copied through in pieces no larger than the window, which never grows for it (a key
      // kept before may have grown a tiny one to 16).
      std::string copied;
      s.copy([&](std::string_view piece) {
        EXPECT_LE(piece.size(), std::max<std::size_t>(window, 16));
        EXPECT_FALSE(piece.empty());
        copied += piece;
        return true;
      });
      out += key + ">" + copied + ";";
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
      {"copied values", R"({"copya":[1,{"b":"x\"]}\\"}] ,"copyb":"\\","copyc":12.5,"d":2})",
       R"(copya>[1,{"b":"x\"]}\\"}];copyb>"\\";copyc>12.5;d=2;)"},
      {"ends inside a copied value", R"({"copya":[1,"x)", "failed"},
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

// The compactor gives what AppendCompactJSON gives for the whole text, wherever the pieces are
// cut: inside strings, escapes, and the three bytes of U+2028 and U+2029.
TEST(JSONCompactor, MatchesTheWholeTextCompactedAtEveryCut) {
  const std::string texts[] = {
      "{ \"a<b>&c\" : [ 1 , -2.50e+10 , [ [ ] , { } ] ] ,\n\t\"s\" : \"q\\\"uote \\\\ back\\\\\" }",
      "[\"line\xE2\x80\xA8sep\xE2\x80\xA9par\", \"\xE2\x82\xAC euro\", \"\xE2\xE2\x80\xA8\", \"\xE2\x80\"]",
      "[\"\\u2028 \\< \\\" <&>\", \"\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\", true , null , \"\\\\\"]",
      "  \"ends in a lead \xE2\x80",  // not valid JSON: the held bytes still come out
      "\"a backslash last \\",
  };
  for (bool html : {true, false}) {
    for (const std::string& text : texts) {
      std::string whole;
      platform::json::AppendCompactJSON(whole, text, html);
      auto compacted = [&](std::vector<std::string_view> pieces) {
        jsonCompactor c(html);
        std::string out;
        for (auto p : pieces) c.append(out, p);
        c.finish(out);
        return out;
      };
      const std::string_view t(text);
      for (std::size_t cut = 0; cut <= t.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "html " << html << ", cut at " << cut << " of " << text);
        EXPECT_EQ(compacted({t.substr(0, cut), t.substr(cut)}), whole);
      }
      std::vector<std::string_view> bytes;
      for (std::size_t i = 0; i < t.size(); ++i) bytes.push_back(t.substr(i, 1));
      EXPECT_EQ(compacted(bytes), whole) << "byte by byte: " << text;
    }
  }
}

}  // namespace
}  // namespace vorn::workbench
