/*
 * Checks the JSON readers against exact values, token sequences and error texts. One-shot parsing
 * is tested first for number text, structure, string repair, error wording and depth. The token
 * reader is then compared with expected logs and with the failures of the one-shot parser. Last,
 * the stream reader is fed the same input whole and in small pieces, and must give equal values
 * both ways, keep its errors and tell an empty stream from a broken one.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace vorn::platform::json {
namespace {

// Parses and writes back numbers that a conversion would change: -0 as an integer loses its sign,
// 0.10 its last zero, 1E400 exceeds a double, and 18446744073709551616 is one more than a 64-bit
// unsigned integer holds.
TEST(Parse, NumbersKeepTheirTextThroughARoundTrip) {
  for (std::string_view text : {"-0", "1E400", "0.10", "12345678901234567890123", "1e-400",
                                "-1.5e+10", "18446744073709551616", "0", "-9223372036854775809"}) {
    // Names the failing input in the output, which a loop over cases would otherwise hide.
    SCOPED_TRACE(text);
    // The array brackets send the number through the container path as well, and give it a
    // following byte that ends it.
    std::string doc = "[" + std::string(text) + "]";
    Result<Value> v = Parse(doc);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->asArray()[0].numberText(), text);
    Result<std::string> back = Write(*v);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, doc);
  }
}

// Covers member order, an empty object, and the literals inside an array. The name "b" appears
// twice with different kinds of value, so isArray below proves which one find returns.
TEST(Parse, BuildsStructureInOrder) {
  Result<Value> v = Parse(R"( {"b": [true, false, null, "x"], "a": {}, "b": 2} )");
  ASSERT_TRUE(v);
  const Value::Object& o = v->asObject();
  ASSERT_EQ(o.size(), 3u);  // duplicates kept as read; find gives the first
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_TRUE(v->find("a")->isObject());
  EXPECT_TRUE(v->find("b")->isArray());
  EXPECT_EQ(v->find("zz"), nullptr);
  const Value::Array& arr = v->find("b")->asArray();
  EXPECT_TRUE(arr[0].asBool());
  EXPECT_FALSE(arr[1].asBool());
  EXPECT_TRUE(arr[2].isNull());
  EXPECT_EQ(arr[3].asString(), "x");
}

// Expected strings are written as raw bytes: EF BF BD is U+FFFD in UTF-8, and its count shows that
// replacement goes byte by byte, not once for a whole bad sequence.
TEST(Parse, StringsDecodeEscapesAndReplaceInvalidUTF8) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},                          // stray byte
      {"\"\xE4\xB8\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // truncated: one each
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"a very long string that is not inline \xC0\xAF\"",
       "a very long string that is not inline \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Value> v = Parse(c.json);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->asString(), c.want);
  }
  // Member names take a different path through the Builder than string values, so their repair
  // needs a check of its own.
  Result<Value> key = Parse("{\"k\xFF\":1}");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->asObject()[0].first, "k\xEF\xBF\xBD");
}

// Compares the full message as well as the kind. "01" counts as trailing data because a JSON
// number ends after a leading zero, leaving '1' behind a complete value.
TEST(Parse, ErrorsTellTrailingDataFromSyntax) {
  struct Case {
    std::string json;
    const Error* kind;
    std::string message;
  };
  const Case cases[] = {
      {R"({"a":1} x)", &ErrTrailingData, "invalid character 'x' after top-level value"},
      {"[1]\n[2]", &ErrTrailingData, "invalid character '[' after top-level value"},
      {"01", &ErrTrailingData, "invalid character '1' after top-level value"},
      {"", &ErrSyntax, "unexpected end of JSON input"},
      {"  \n", &ErrSyntax, "unexpected end of JSON input"},
      {R"({"a":1)", &ErrSyntax, "unexpected end of JSON input"},
      {"tru", &ErrSyntax, "unexpected end of JSON input"},
      {"[1,]", &ErrSyntax, "invalid character ']' looking for beginning of value"},
      {"x", &ErrSyntax, "invalid character 'x' looking for beginning of value"},
      {R"({"a" 1})", &ErrSyntax, "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", &ErrSyntax, "invalid character '\"' after object key:value pair"},
      {"[1 2]", &ErrSyntax, "invalid character '2' after array element"},
      {"{1:2}", &ErrSyntax, "invalid character '1' looking for beginning of object key string"},
      {"\"a\x01\"", &ErrSyntax, "invalid character '\\x01' in string literal"},
      {R"("\x")", &ErrSyntax, "invalid character 'x' in string escape code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Value> v = Parse(c.json);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_TRUE(v.error().Is(*c.kind));
    // Guards the other direction: a syntax error must not also match the trailing data sentinel,
    // or callers could not tell them apart.
    EXPECT_EQ(v.error().Is(ErrTrailingData), c.kind == &ErrTrailingData);
  }
}

TEST(Parse, DepthLimit) {
  // Gives `depth` opening brackets and as many closing ones, so nested(3) is [[[]]].
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  // The limit itself is allowed and one level more fails; the same edge is tested below for the
  // default of 1000.
  EXPECT_TRUE(Parse(nested(3), ParseOptions{3}));
  Result<Value> deep = Parse(nested(4), ParseOptions{3});
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(ErrTooDeep));
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
  EXPECT_TRUE(Parse(nested(1000)));
  EXPECT_FALSE(Parse(nested(1001)));
  // Objects and arrays count together: two objects and the array inside them make depth 3, over
  // the limit of 2.
  EXPECT_FALSE(Parse(R"({"a":{"b":[1]}})", ParseOptions{2}));
}

// Collects values until the end or the first error. EXPECT is used since ASSERT returns without a
// value and cannot stand in a function that returns one; the explicit return stops the loop after
// a failure.
std::vector<Value> readAll(Decoder& d) {
  std::vector<Value> out;
  for (;;) {
    Result<std::optional<Value>> v = d.next();
    EXPECT_TRUE(v) << v.error().message();
    if (!v || !v->has_value()) return out;
    out.push_back(std::move(**v));
  }
}

// Records each token as one short line.
class tokenLog final : public TokenHandler {
 public:
  // Copies every token into one string, as the views passed in expire when the call returns. The
  // prefixes k, s and n keep a name, a string and a number with equal text apart.
  std::string log;
  void beginObject() override { log += "{ "; }
  void endObject() override { log += "} "; }
  void beginArray() override { log += "[ "; }
  void endArray() override { log += "] "; }
  void key(std::string_view n) override { log += "k:" + std::string(n) + " "; }
  void string(std::string_view s) override { log += "s:" + std::string(s) + " "; }
  void number(std::string_view t) override { log += "n:" + std::string(t) + " "; }
  void literal(std::string_view w) override { log += std::string(w) + " "; }
};

TEST(Tokens, ReportEachTokenAsTheReaderReadsIt) {
  struct Case {
    std::string json;
    std::string tokens;
  };
  // An escape in the middle of ten thousand plain characters; the handler must still get one
  // string, not fragments.
  const std::string longEscaped = std::string(5000, 'x') + "\\n" + std::string(5000, 'y');
  const Case cases[] = {
      {R"( {"b": [true, null, -0, 1E400], "a\u0041": {}} )",
       "{ k:b [ true null n:-0 n:1E400 ] k:aA { } } "},
      {"\"a\xFFz\"", "s:a\xEF\xBF\xBDz "},
      // A lone surrogate escape is U+FFFD; a pair is one character; an escaped backslash
      // before "ud800" is no escape at all.
      {R"(["\ud800", "x\udc00\ud83d\ude00", "\ud800\ud800\udc00", "\\ud800"])",
       "[ s:\xEF\xBF\xBD s:x\xEF\xBF\xBD\xF0\x9F\x98\x80 s:\xEF\xBF\xBD\xF0\x90\x80\x80 "
       "s:\\ud800 ] "},
      // Long enough to arrive from the tokenizer in pieces.
      {"[\"" + longEscaped + "\"]",
       "[ s:" + std::string(5000, 'x') + "\n" + std::string(5000, 'y') + " ] "},
  };
  for (const Case& c : cases) {
    // Shortened because the last case would flood the output.
    SCOPED_TRACE(c.json.substr(0, 60));
    tokenLog log;
    Status st = Tokens(c.json, log);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(log.log, c.tokens);
  }
}

// Both readers run on the same texts with the same options, so their messages cannot drift apart.
// The limit of 2 is there for [[[1]]], which fails by depth rather than by syntax.
TEST(Tokens, FailLikeParse) {
  for (std::string_view text : {"", "[1,]", "{\"a\" 1}", "[1] x", "[1 2]", "[[[1]]]"}) {
    SCOPED_TRACE(text);
    tokenLog log;
    Status st = Tokens(text, log, ParseOptions{.maxDepth = 2});
    Result<Value> v = Parse(text, ParseOptions{.maxDepth = 2});
    ASSERT_FALSE(st);
    ASSERT_FALSE(v);
    EXPECT_EQ(st.error().message(), v.error().message());
    EXPECT_EQ(st.error().Is(ErrTrailingData), v.error().Is(ErrTrailingData));
  }
}

// The input mixes newlines, blank lines, a carriage return and plain spaces as separators, and has
// an escape and an exponent for the pieces to cut through.
TEST(Decoder, ReadsLineDelimitedValuesInAnyPieces) {
  const std::string input =
      "{\"id\":1,\"name\":\"a b\"}\n\n  \r\n{\"id\":-0.50e3,\"s\":\"\\u00e9\\n\"}\n[]\ntrue 12 \"x\"\n\n";
  Result<Value> first = Parse(R"({"id":1,"name":"a b"})");
  Result<Value> second = Parse(R"({"id":-0.50e3,"s":"\u00e9\n"})");
  ASSERT_TRUE(first && second);
  const std::vector<Value> want = {*first, *second, Value::MakeArray(), Value(true),
                                   Value::Number("12"), Value("x")};

  Decoder whole(input);
  EXPECT_EQ(readAll(whole), want);
  // The trailing newlines count as consumed once the end has been reported.
  EXPECT_EQ(whole.offset(), input.size());

  // Pieces of every size split tokens, escapes and numbers at every position.
  for (std::size_t size : {1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(size);
    std::size_t at = 0;
    Decoder pieces([&]() -> Result<std::string_view> {
      // `at` grows by the length really taken, so it stops at input.size(), where substr gives an
      // empty piece, the sign for the end. Going beyond it would throw.
      std::string_view piece = std::string_view(input).substr(at, size);
      at += piece.size();
      return piece;
    });
    EXPECT_EQ(readAll(pieces), want);
  }
}

// Four separate streams: one cut off inside a value, one with a bad value after a good one, one
// whose source fails, and one of white space alone.
TEST(Decoder, ErrorsAreFinal) {
  Decoder d("{\"a\":1}\n{\"a\":\n");
  Result<std::optional<Value>> one = d.next();
  ASSERT_TRUE(one && one->has_value());
  Result<std::optional<Value>> two = d.next();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "unexpected end of JSON input");
  // The input is used up by now, so without the stored error this call would report a normal end.
  EXPECT_FALSE(d.next());

  Decoder bad("[1]\n[1 2]\n");
  // The good value is delivered although a broken one follows it, since the stream is read one
  // value at a time.
  ASSERT_TRUE(bad.next());
  Result<std::optional<Value>> err = bad.next();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "invalid character '2' after array element");

  // A failure of the source must come through with its own text, not as an early end of the JSON.
  Decoder source([]() -> Result<std::string_view> { return Fail("disk gone"); });
  Result<std::optional<Value>> failed = source.next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk gone");

  Decoder empty("  \n\n");
  Result<std::optional<Value>> none = empty.next();
  // Success without a value is how the end is told, which differs from Parse, where blank text is
  // an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vorn::platform::json
