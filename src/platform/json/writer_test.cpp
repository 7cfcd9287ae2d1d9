/*
 * Checks the exact bytes the JSON writer produces and how Value stores, copies and moves its
 * content. Expected texts are spelled out in tables that go through the one-call Write, with a
 * trace naming the case at fault. The streaming tests drive a Writer directly and compare its
 * text, whole or in flushed pieces, with a literal or with what a second path gives for the same
 * document. The closing tests leave the writer and look at Value alone: child-to-parent
 * assignment, shared long texts and copies made on several threads.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "platform/json/reader.h"
#include "platform/json/record.h"

namespace vorn::platform::json {
namespace {

TEST(Write, EscapesAsStoredDocumentsNeed) {
  struct Case {
    std::string in;
    std::string html;   // escapeHTML (the default)
    std::string plain;  // escapeHTML off
  };
  // The text with a zero byte is built with an explicit length of 4, since a plain C string would
  // end at that byte. In its expected form the raw literal stops before \x7f, because raw literals
  // do not process escapes and 0x7f must come out as the byte itself.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"\b\f\n\r\t\\", R"("\u0008\u000c\n\r\t\\")", R"("\u0008\u000c\n\r\t\\")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\"",
       R"("\u0000\u0001\u001f)" "\x7f\""},
      {"\xE2\x80\xA8 \xE2\x80\xA9 \xE2\x80\xAA", "\"\\u2028 \\u2029 \xE2\x80\xAA\"",
       "\"\\u2028 \\u2029 \xE2\x80\xAA\""},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80/", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80/\"",
       "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80/\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays
      // Each invalid byte is one \ufffd: stray, truncated, overlong, surrogate, too high.
      {"a\xFF", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xE4\xB8z", R"("\ufffd\ufffdz")", R"("\ufffd\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> html = Write(Value(c.in));
    ASSERT_TRUE(html);
    EXPECT_EQ(*html, c.html);
    Result<std::string> plain = Write(Value(c.in), WriteOptions{.escapeHTML = false});
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.plain);
    // Keys are escaped the same way.
    Value::Object o;
    o.emplace_back(c.in, Value(1));
    Result<std::string> key = Write(Value(std::move(o)));
    ASSERT_TRUE(key);
    // The expected html text already carries its quotes, so it can stand as the key without adding
    // any.
    EXPECT_EQ(*key, "{" + c.html + ":1}");
  }
}

// Plain runs are copied several bytes a step: a byte that needs its escape is found wherever it
// stands in such a step, and a byte next to it that needs none is left alone.
TEST(Write, EscapesFoundAtEveryPlaceInALongText) {
  // Unlike in the test above, the expected forms here are bare fragments without quotes, because
  // filler is put around them before comparing.
  struct Case {
    std::string byte;
    std::string html;
    std::string plain;
  };
  const Case cases[] = {
      {"\"", R"(\")", R"(\")"},           {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},           {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"}, {"<", R"(\u003c)", "<"},
      {">", R"(\u003e)", ">"},            {"&", R"(\u0026)", "&"},
      {"\xFF", R"(\ufffd)", R"(\ufffd)"}, {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", R"(\u2028)", R"(\u2028)"},
      // Neighbours of the escaped bytes that stay as they are.
      {"\x7f", "\x7f", "\x7f"},           {" ", " ", " "},
      {"!", "!", "!"},                    {"#", "#", "#"},
      {"=", "=", "="},                    {"?", "?", "?"},
      {"[", "[", "["},                    {"]", "]", "]"},
  };
  for (const Case& c : cases) {
    // The filler is 19 bytes in total, so the byte under test visits each of the 20 places from
    // first to last. With at = 3 the text is three 'a', the byte, then sixteen 'b'. Inputs longer
    // than one byte push the second part further along.
    for (std::size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(testing::Message() << "byte " << c.plain << " at " << at);
      const std::string before(at, 'a'), after(19 - at, 'b');
      const std::string text = before + c.byte + after;
      EXPECT_EQ(*Write(Value(text)), "\"" + before + c.html + after + "\"");
      EXPECT_EQ(*Write(Value(text), WriteOptions{.escapeHTML = false}),
                "\"" + before + c.plain + after + "\"");
      // After a first escape the rest is copied the same way.
      EXPECT_EQ(*Write(Value("\n" + text)), "\"\\n" + before + c.html + after + "\"");
      Value::Object o;
      o.emplace_back(text, Value(1));
      EXPECT_EQ(*Write(Value(std::move(o))), "{\"" + before + c.html + after + "\":1}");
    }
  }
}

TEST(Write, FailureIsAnErrorNotAText) {
  struct Case {
    Value v;
    std::string message;
  };
  const Case cases[] = {
      {Value::Number("abc"), R"(json: invalid number literal "abc")"},
      {Value::Number(""), R"(json: invalid number literal "")"},
      {Value::Number("01"), R"(json: invalid number literal "01")"},
      {Value::Number("1."), R"(json: invalid number literal "1.")"},
      {Value::Number("+1"), R"(json: invalid number literal "+1")"},
      {Value(std::nan("")), "json: unsupported value: NaN"},
      {Value(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The bad value stands second, so an opening bracket and "before" come ahead of it. This makes
    // the failure happen after some text exists, which is the case where a partial result could
    // leak out.
    Value doc(Value::Array{Value("before"), c.v});
    Result<std::string> r = Write(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The buffer starts non-empty to show that a failed append goes back to the earlier content
    // and does not simply clear the string.
    std::string out = "kept";
    EXPECT_FALSE(Write(doc, out));
    EXPECT_EQ(out, "kept");
  }
  // Number texts are judged by their grammar and not by their range: 1E+400 is too large for a
  // double and still passes, as does a negative zero.
  for (std::string_view ok : {"0", "-0", "1.5e-3", "1E+400", "-12.0"}) {
    EXPECT_TRUE(Write(Value::Number(ok))) << ok;
  }
}

TEST(Write, SortedKeysAndIndentation) {
  Result<Value> v = Parse(R"({"b":1,"a":[],"é":{},"B":[1,{"z":null,"y":true}],"a":2})");
  ASSERT_TRUE(v);
  // Without sorting, members keep their parsed order, and both members named "a" survive. Sorted
  // by bytes, "B" (0x42) comes before "a" (0x61), and "é" goes last because its first UTF-8 byte
  // is 0xC3.
  EXPECT_EQ(*Write(*v), R"({"b":1,"a":[],"é":{},"B":[1,{"z":null,"y":true}],"a":2})");
  // Byte order; of equal keys the first stays first.
  EXPECT_EQ(*Write(*v, WriteOptions{.sortKeys = true}),
            R"({"B":[1,{"y":true,"z":null}],"a":[],"a":2,"b":1,"é":{}})");
  // Empty containers stay closed up as [] and {} even when indenting; only those with elements are
  // spread over lines.
  EXPECT_EQ(*Write(*v, WriteOptions{.indent = "  "}),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"é\": {},\n  \"B\": [\n    1,\n    {\n"
            "      \"z\": null,\n      \"y\": true\n    }\n  ],\n  \"a\": 2\n}");
}

TEST(Writer, StreamsValuesWithSeparators) {
  std::string out;
  Writer w(out);
  w.beginArray();
  w.integer(-5);
  // The largest 64-bit unsigned value, which would not fit the signed call above.
  w.unsignedInteger(18446744073709551615ull);
  w.floating(0.5);
  w.beginObject();
  w.key("k");
  // Raw text counts as the member's value, so the following key must still get its comma.
  w.raw(R"({"x":[1]})");
  w.key("<");
  w.string("v");
  w.endObject();
  w.beginArray();
  w.endArray();
  w.null();
  w.endArray();
  ASSERT_TRUE(w.status());
  EXPECT_EQ(out, R"([-5,18446744073709551615,0.5,{"k":{"x":[1]},"\u003c":"v"},[],null])");

  std::string bad;
  Writer f(bad);
  f.floating(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(f.status());
}

TEST(Writer, FlushedPiecesMakeTheSameText) {
  auto doc = Parse(R"({"a":[{"x":"<1>"},{"y":[2,3]},[]],"b":{"c":null,"d":[{"e":"long enough text"}]}})");
  ASSERT_TRUE(doc);
  auto whole = Write(*doc);
  ASSERT_TRUE(whole);
  // The whole text is 90 bytes. Limits of 1 and 7 therefore hand over pieces along the way, while
  // 1000 is never reached and leaves everything to the final flush.
  for (std::size_t every : {1, 7, 1000}) {
    std::string buffer, streamed;
    int pieces = 0;
    Writer w(buffer);
    w.flushTo(
        [&](std::string_view piece) {
          // The piece has to be copied here, as the buffer is cleared once it has been handed
          // over.
          streamed += piece;
          ++pieces;
          return Status{};
        },
        every);
    w.value(*doc);
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(streamed, *whole) << every;
    EXPECT_TRUE(buffer.empty()) << every;
    EXPECT_EQ(pieces > 1, every < whole->size()) << every;
  }

  std::string buffer;
  Writer failing(buffer);
  // A limit of 1 makes the sink fail while the document is still being written. value() returns
  // nothing, so the error has to be kept until flush() reports it.
  failing.flushTo([](std::string_view) { return Status(Fail("disk full")); }, 1);
  failing.value(*doc);
  auto st = failing.flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
}

TEST(Writer, CompactJSONIsWhatRawJSONWrites) {
  // Holds white space between tokens and inside a string, plus an escaped quote that must not be
  // taken for the string's end.
  const std::string text = "{ \"a\" : [1, \"<b> & \\\" \xE2\x80\xA8\" ] ,\n \"c\":null }";
  for (bool html : {true, false}) {
    std::string viaWriter;
    Writer w(viaWriter, WriteOptions{.escapeHTML = html});
    w.beginArray();
    Encode(w, RawJSON{text});
    w.endArray();
    ASSERT_TRUE(w.status());
    // AppendCompactJSON adds only the value, so the brackets are put on by hand to match the array
    // opened on the writer.
    std::string appended = "[";
    AppendCompactJSON(appended, text, html);
    appended += "]";
    EXPECT_EQ(appended, viaWriter) << html;
  }
}

TEST(Value, CopyMoveAndEquality) {
  const std::string longText(100, 'x');
  Value::Object members;
  members.emplace_back("s", Value(longText));
  members.emplace_back("n", Value::Number("1.50"));
  members.emplace_back("a", Value(Value::Array{Value(1), Value(false), Value()}));
  Value original(std::move(members));

  Value copy = original;
  EXPECT_EQ(copy, original);
  // Changing a member of the copy must not show through in the original, whatever the two share.
  copy.asObject()[0].second = Value("short");
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.find("s")->asString(), longText);

  Value moved = std::move(copy);
  EXPECT_TRUE(copy.isNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.find("s")->asString(), "short");

  // Assigning a child to its parent keeps the child alive through the move.
  Value tree(Value::Array{Value(longText)});
  // The source lives inside the array being replaced. An assignment that released the old array
  // first would read a destroyed child.
  tree = std::move(tree.asArray()[0]);
  EXPECT_EQ(tree.asString(), longText);
  Value self(Value::Array{Value(1)});
  // The same hazard with copy assignment, where the child is not moved from.
  self = self.asArray()[0];
  EXPECT_EQ(self, Value(1));

  EXPECT_NE(Value::Number("1.0"), Value::Number("1"));  // numbers compare by text
  EXPECT_NE(Value("1"), Value::Number("1"));
  EXPECT_EQ(Value(-3).numberText(), "-3");
  EXPECT_EQ(Value(18446744073709551615ull).numberText(), "18446744073709551615");
  // Lengths of 14 and 15 bytes lie close to the 16-byte size of a Value, where a text may stop
  // fitting inside it; both must read back whole.
  EXPECT_EQ(Value("exactly14bytes").asString(), "exactly14bytes");
  EXPECT_EQ(Value("exactly15bytes!").asString(), "exactly15bytes!");
  EXPECT_EQ(sizeof(Value), 16u);
}

TEST(Value, CopiesOfALongTextShareItAndOutliveEachOther) {
  const std::string longText = "a text longer than the inline room of a value";
  // Held by pointer so that the original can be destroyed while its copy is still in use.
  auto original = std::make_unique<Value>(longText);
  Value copy = *original;
  Value number = Value::Number("12345678901234567890.123");
  Value numberCopy;
  // Assigned after construction on purpose, to exercise copy assignment as well as the copy
  // constructor used above.
  numberCopy = number;
  EXPECT_EQ(copy.asString().data(), original->asString().data());  // one block, not two
  original.reset();
  EXPECT_EQ(copy.asString(), longText);
  copy = Value("short");
  EXPECT_EQ(numberCopy.numberText(), "12345678901234567890.123");
  EXPECT_NE(numberCopy, Value(longText));

  // Copies made and dropped on several threads at once leave the text intact.
  Value shared(longText);
  // The threads only read the common value. Each round makes and drops two copies, 80000 over the
  // four threads, so holders of the one text come and go concurrently.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        Value c = shared;
        Value d = c;
      }
    });
  // Joining comes before the last check and before the value captured by reference goes out of
  // scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.asString(), longText);
}

}  // namespace
}  // namespace vorn::platform::json
