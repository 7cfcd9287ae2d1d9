/*
 * Checks record encoding and decoding on small local record types, mostly by comparing exact JSON
 * text and exact error messages. The first tests cover absent, null and empty members, embedded
 * records, key matching, number ranges, raw members and streams. The last ones generate a long
 * list of tables, write it through a parallel writer into a recording sink, and hold the result
 * against plain Marshal output or its error.
 */
#include "platform/json/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace vorn::platform::json {
namespace {

struct Choice {
  std::vector<std::string> Members;
  std::string Charset;
};

struct Column {
  std::string Name;
  std::optional<std::string> DefaultValue;
  bool Nullable = false;
  std::vector<std::string> Labels;
  std::optional<std::vector<std::string>> Collations;  // null kept apart from []
  std::optional<Choice> Choices;
  std::int32_t Width = 0;
  std::optional<std::int64_t> Cleared;
};

struct TableRec {
  std::string Name;
  std::vector<Column> Columns;
  std::vector<std::map<std::string, Value>> Rows;
  std::string Definition;
};

// A table of a snapshot: the table's members flat, then its own.
struct SnapTable {
  TableRec Table;
  bool IncludeData = false;
  std::int32_t RowCount = 0;
  std::string Name;  // shadows the embedded table's "name"
};

// One member for several widths of integer and for both floating types, so the range tests can
// reach the limits of each.
struct Numbers {
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  double F64 = 0;
  float F32 = 0;
};

struct Loose {
  Value Any;
  RawJSON Raw;
  std::string Text;
  bool Flag = false;
};

}  // namespace

// The anonymous namespace is closed around these specialisations because they must be declared in
// a namespace that encloses the primary template, not in one nested inside it.
template <>
struct Record<Choice> {
  static constexpr std::string_view name = "Choice";
  static constexpr auto fields =
      std::make_tuple(Field("members", &Choice::Members), Field("charset", &Choice::Charset));
};
template <>
struct Record<Column> {
  static constexpr std::string_view name = "Column";
  static constexpr auto fields = std::make_tuple(
      Field("name", &Column::Name), Field("defaultValue", &Column::DefaultValue, OmitEmpty),
      Field("nullable", &Column::Nullable), Field("labels", &Column::Labels),
      Field("collations", &Column::Collations), Field("choices", &Column::Choices, OmitEmpty),
      Field("width", &Column::Width, OmitEmpty), Field("cleared", &Column::Cleared, OmitEmpty));
};
template <>
struct Record<TableRec> {
  static constexpr std::string_view name = "TableRec";
  static constexpr auto fields = std::make_tuple(
      Field("name", &TableRec::Name), Field("columns", &TableRec::Columns), Field("rows", &TableRec::Rows),
      Field("definition", &TableRec::Definition, OmitEmpty));
};
template <>
struct Record<SnapTable> {
  static constexpr std::string_view name = "SnapTable";
  // The embedded table stands first, so its members are written first. Its "name" and the outer
  // one share a key on purpose.
  static constexpr auto fields = std::make_tuple(
      Embedded(&SnapTable::Table), Field("includeData", &SnapTable::IncludeData),
      Field("rowCount", &SnapTable::RowCount, OmitEmpty), Field("name", &SnapTable::Name));
};
template <>
struct Record<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields = std::make_tuple(
      Field("u8", &Numbers::U8), Field("i16", &Numbers::I16), Field("i64", &Numbers::I64),
      Field("u64", &Numbers::U64), Field("f64", &Numbers::F64), Field("f32", &Numbers::F32));
};
template <>
struct Record<Loose> {
  // No name is declared, so messages call this type "record". OmitEmpty on raw leaves it out while
  // its text is empty, since an empty text is not a JSON value.
  static constexpr auto fields =
      std::make_tuple(Field("any", &Loose::Any), Field("raw", &Loose::Raw, OmitEmpty),
                      Field("text", &Loose::Text), Field("flag", &Loose::Flag));
};

namespace {

TEST(Record, AbsentNullAndEmptyStayApart) {
  struct Case {
    Column column;
    std::string json;
  };
  Column base;
  base.Name = "id";
  // An engaged optional holding "" is not empty: the expected text has "defaultValue":"" where the
  // base column has no such member at all.
  Column emptyDefault = base;
  emptyDefault.DefaultValue = "";
  Column full = base;
  full.DefaultValue = "0";
  full.Labels = {"a", "<b>"};
  // An engaged but empty list must be written [], against the null that the base column gets for
  // the same member.
  full.Collations = std::vector<std::string>{};
  full.Choices = Choice{{"x"}, "utf8"};
  full.Width = 8;
  full.Cleared = 0;  // zero is a value: written
  const Case cases[] = {
      {base, R"({"name":"id","nullable":false,"labels":[],"collations":null})"},
      {emptyDefault, R"({"name":"id","defaultValue":"","nullable":false,"labels":[],"collations":null})"},
      {full,
       R"({"name":"id","defaultValue":"0","nullable":false,"labels":["a","\u003cb\u003e"],)"
       R"("collations":[],"choices":{"members":["x"],"charset":"utf8"},"width":8,"cleared":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<std::string> text = Marshal(c.column);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
    Result<Column> back = Unmarshal<Column>(*text);
    ASSERT_TRUE(back) << back.error().message();
    // Encoding again compares all members at once. The optionals are then compared directly, as
    // they are where absent, null and empty could be mixed up.
    EXPECT_EQ(*Marshal(*back), c.json);
    EXPECT_EQ(back->DefaultValue, c.column.DefaultValue);
    EXPECT_EQ(back->Collations, c.column.Collations);
    EXPECT_EQ(back->Cleared, c.column.Cleared);
  }
}

TEST(Record, EmbeddedMembersAreFlatAndMapsSorted) {
  SnapTable t;
  t.Table.Name = "inner";
  t.Table.Columns.emplace_back();
  t.Table.Columns.back().Name = "c";
  // Keys are expected in byte order, so "B" (0x42) comes before "a" (0x61) and "b" (0x62),
  // whatever the order here.
  t.Table.Rows.push_back({{"b", Value(1)}, {"a", Value("x")}, {"B", Value()}});
  t.IncludeData = true;
  t.Name = "outer";
  // The encoder writes both members called "name": the inner one at the place of the embedded
  // record, the outer one where its own field is declared. rowCount is 0 and carries OmitEmpty, so
  // it is left out.
  const std::string want =
      R"({"name":"inner","columns":[{"name":"c","nullable":false,"labels":[],"collations":null}],)"
      R"("rows":[{"B":null,"a":"x","b":1}],"includeData":true,"name":"outer"})";
  Result<std::string> text = Marshal(t);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);

  // Reading back: the outer record's own "name" wins over the embedded one.
  Result<SnapTable> back = Unmarshal<SnapTable>(R"({"name":"n","rows":[{"k":1.50}],"rowCount":3})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Name, "n");
  // The lookup stops at the outer record's own field, so the embedded name keeps its initial
  // value.
  EXPECT_EQ(back->Table.Name, "");
  EXPECT_EQ(back->RowCount, 3);
  ASSERT_EQ(back->Table.Rows.size(), 1u);
  // A Value keeps a number as its source text; a detour through double would have lost the
  // trailing zero.
  EXPECT_EQ(back->Table.Rows[0].at("k").numberText(), "1.50");
}

TEST(Record, DecodingFollowsTheDesignRules) {
  // Case-insensitive second match, null leaves the zero value, last duplicate wins.
  Result<Column> c = Unmarshal<Column>(
      R"({"NAME":"a","nullable":null,"Nullable":true,"labels":["x"],"labels":["y","z"],"extra":{"deep":[1]}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Name, "a");
  EXPECT_TRUE(c->Nullable);
  // The second list replaces the first: decoding a vector clears it before filling, so "x" is
  // gone.
  EXPECT_EQ(c->Labels, (std::vector<std::string>{"y", "z"}));

  // Exact keys only: "NAME" is then unknown, and refused when asked.
  Result<Column> exact = Unmarshal<Column>(R"({"NAME":"a"})", DecodeOptions{.exactKeys = true});
  // This succeeds with an empty Name because exactKeys merely skips the second match; the key that
  // found no field is ignored under the default setting.
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Name, "");
  // The unknown key sits in a nested record, which shows that the options reach inner levels. The
  // message has the key alone, without a path.
  Result<Column> refused = Unmarshal<Column>(
      R"({"name":"a","choices":{"members":[],"extra":1}})", DecodeOptions{.unknown = Unknown::Refuse});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(json: unknown field "extra")");
  EXPECT_TRUE(refused.error().Is(ErrUnknownField));
  // The same shape without the extra key is accepted, so the refusal above was due to that key.
  EXPECT_TRUE(Unmarshal<Column>(R"({"name":"a","choices":{"members":[]}})",
                                DecodeOptions{.unknown = Unknown::Refuse}));

  // null into lists and optionals resets them.
  Column into;
  // The members start out filled, because the defaults would already look like the expected result
  // and could not show that null clears them.
  into.Labels = {"old"};
  into.Collations = std::vector<std::string>{"c"};
  into.DefaultValue = "d";
  ASSERT_TRUE(Unmarshal(R"({"labels":null,"collations":null,"defaultValue":null})", into));
  EXPECT_TRUE(into.Labels.empty());
  EXPECT_FALSE(into.Collations.has_value());
  EXPECT_FALSE(into.DefaultValue.has_value());
}

TEST(Record, MismatchesAndRangesAreErrorsNamingTheField) {
  struct Case {
    std::string json;
    std::string message;  // empty: accepted
  };
  // The first rows sit on or near the limits: 3.4e38 is just below the float maximum, and 1e-400
  // underflows to zero without an error. The others go past a limit, have the wrong kind, or use a
  // form refused for integers, such as 1e2, although it equals 100.
  const Case cases[] = {
      {R"({"u8":255,"i16":-32768,"i64":-9223372036854775808,"u64":18446744073709551615})", ""},
      {R"({"f64":1e-400,"f32":3.4e38})", ""},
      {R"({"u8":256})", "json: cannot unmarshal number 256 into record field Numbers.u8 of type uint8"},
      {R"({"u8":-1})", "json: cannot unmarshal number -1 into record field Numbers.u8 of type uint8"},
      {R"({"i16":1.5})", "json: cannot unmarshal number 1.5 into record field Numbers.i16 of type int16"},
      {R"({"i64":1e2})", "json: cannot unmarshal number 1e2 into record field Numbers.i64 of type int64"},
      {R"({"u64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into record field Numbers.u64 of type uint64"},
      {R"({"f64":1E400})", "json: cannot unmarshal number 1E400 into record field Numbers.f64 of type float64"},
      {R"({"f32":3.5e38})", "json: cannot unmarshal number 3.5e38 into record field Numbers.f32 of type float32"},
      {R"({"i64":"1"})", "json: cannot unmarshal string into record field Numbers.i64 of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type Numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Numbers> n = Unmarshal<Numbers>(c.json);
    if (c.message.empty()) {
      EXPECT_TRUE(n) << n.error().message();
      continue;
    }
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), c.message);
    // The message is built afresh for each case, yet the error still answers to the sentinel it
    // wraps, so callers can test for the kind without comparing text.
    EXPECT_TRUE(n.error().Is(ErrUnmarshalType));
  }
  // The bad value is in the second column, but the expected path shows no position, since it is
  // made of record keys only.
  Result<TableRec> nested = Unmarshal<TableRec>(R"({"columns":[{"name":"a"},{"choices":{"charset":true}}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "json: cannot unmarshal bool into record field TableRec.columns.choices.charset of type string");
  // The object itself is complete; the text after it is what fails. The parser's error comes back
  // as it is, before any decoding into the record starts.
  Result<TableRec> syntax = Unmarshal<TableRec>(R"({"name":"a"} x)");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Is(ErrTrailingData));
}

TEST(Record, ValueAndRawMembers) {
  // -0 and 1E400 would not survive as an integer and a double, so they show that numbers inside a
  // Value keep their text.
  Result<Loose> l = Unmarshal<Loose>(R"({"any":{"n":-0,"s":[1E400]},"raw":[ 1 , "<a>" ],"text":"t"})");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Any.find("n")->numberText(), "-0");
  // Reading drops the white space but leaves "<a>" unescaped, because the compact text is made
  // with HTML escapes off. Marshal below uses the default options and does escape it.
  EXPECT_EQ(l->Raw.text, R"([1,"<a>"])");
  EXPECT_EQ(*Marshal(*l), R"({"any":{"n":-0,"s":[1E400]},"raw":[1,"\u003ca\u003e"],"text":"t","flag":false})");

  Loose raw;
  // Hand-made raw text with white space between tokens, a quote escaped inside a key, and a space
  // inside a string. The white space between tokens has to go and the space in "x y" has to stay.
  raw.Raw.text = "{ \"a\" : [ 1, 2 ] ,\n \"b\\\"\" : \"x y\" }";
  EXPECT_EQ(*Marshal(raw), R"({"any":null,"raw":{"a":[1,2],"b\"":"x y"},"text":"","flag":false})");
  // One value followed by another is not a single JSON text, so the check made while writing must
  // refuse it.
  raw.Raw.text = "{\"a\":1} {}";
  Result<std::string> bad = Marshal(raw);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrTrailingData));

  Loose nan;
  // NaN has no JSON form. The failure arises deep inside the writer and has to come out as the
  // result of Marshal.
  nan.Any = Value(std::nan(""));
  EXPECT_FALSE(Marshal(nan));
}

TEST(Record, StreamsAndValues) {
  // A blank line lies between the values and a line break follows the last; neither may produce an
  // extra element.
  Decoder d("{\"name\":\"a\"}\n\n{\"name\":\"b\",\"width\":3}\n");
  std::vector<std::string> names;
  for (;;) {
    Result<std::optional<Column>> c = Next<Column>(d);
    ASSERT_TRUE(c) << c.error().message();
    // The empty optional marks the end, while a read error would already have stopped the test at
    // the assertion above.
    if (!c->has_value()) break;
    names.push_back((*c)->Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  Column col;
  col.Name = "<x>";
  col.Width = 2;
  Result<Value> v = ToValue(col);
  ASSERT_TRUE(v);
  // Although the conversion goes through text, the string comes back as it was, with no escapes
  // left in it.
  EXPECT_EQ(v->find("name")->asString(), "<x>");
  EXPECT_EQ(v->find("width")->numberText(), "2");
  // *v is an lvalue, so this picks the overload that copies and leaves the tree intact.
  Result<Column> back = FromValue<Column>(*v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "<x>");
  EXPECT_EQ(back->Width, 2);

  // "0.10" must keep its last digit, and the keys must come out sorted although "z" is listed
  // first.
  std::map<std::string, Value> row{{"z", Value(true)}, {"a", Value::Number("0.10")}};
  EXPECT_EQ(*Marshal(row), R"({"a":0.10,"z":true})");
  // A list element has no key that could be left out, so nullopt has to appear as null.
  EXPECT_EQ(*Marshal(std::vector<std::optional<Column>>{std::nullopt}), "[null]");
}


// A long list of tables whose texts need every kind of escape; some have lists long enough to be
// split themselves, a few are far larger than a piece.
std::vector<TableRec> manyTables(std::size_t n) {
  std::vector<TableRec> tables(n);
  for (std::size_t i = 0; i < n; ++i) {
    TableRec& t = tables[i];
    // Mixes HTML characters, U+2028 in UTF-8, a byte that is not valid UTF-8, a quote and a
    // control character, so that one name goes through several kinds of escape.
    t.Name = "t<" + std::to_string(i) + ">\xE2\x80\xA8\xFF\"\x01";
    t.Columns.resize(i % 3);
    for (Column& c : t.Columns) {
      c.Name = "c\n" + std::to_string(i);
      // 300 labels exceed kParallelElements (256), so the inner list qualifies for splitting too.
      // Table 401 is an example: 401 % 3 is 2, so it has two such columns, whereas table 0 has
      // none.
      if (i % 401 == 0) c.Labels.assign(300, "l&\\");
    }
    // Most tables get 0 to 3 rows, which includes empty lists; each 211th gets 300, again above
    // the threshold.
    const std::size_t rows = i % 211 == 0 ? 300 : i % 4;
    for (std::size_t r = 0; r < rows; ++r)
      t.Rows.push_back({{"b", Value(r % 2 == 0)},
                        {"a & b", Value("x\t" + std::to_string(r))},
                        {"o", Value(Value::Object{{"z", Value::Number("-0.5e3")}, {"a", Value(nullptr)}})}});
    // With 3000 tables this hits 0, 997, 1994 and 2991. At 40000 bytes, one text is more than
    // twice a piece of 16384 bytes.
    if (i % 997 == 0) t.Definition.assign(40000, 'd');
  }
  return tables;
}

struct Streamed {
  std::string text;
  Status status;
  bool overlapped = false;    // two sink calls at once
  bool afterFailure = false;  // a call after the sink failed
};

// `value` written through a sink of `piece` bytes on `threads` threads; `sinkFails` makes the
// sink's call of that number (from 1) fail.
template <class T>
Streamed stream(const T& value, WriteOptions options, std::size_t piece, std::size_t threads,
                int sinkFails = 0) {
  Streamed got;
  std::string buffer;
  std::atomic<int> inSink{0};
  int calls = 0;
  Writer w(buffer, options);
  w.flushTo(
      [&](std::string_view data) -> Status {
        // fetch_add returns the count before the call, so anything but 0 means another sink call
        // is still running. The matching fetch_sub has to stay at the end of the callback.
        if (inSink.fetch_add(1) != 0) got.overlapped = true;
        ++calls;
        // With sinkFails at 5, the sixth call sets the flag. Zero turns the failure off: calls is
        // at least 1 here, so it cannot equal 0 below.
        if (sinkFails && calls > sinkFails) got.afterFailure = true;
        Status st;
        if (calls == sinkFails) {
          st = Fail("disk full");
        } else {
          got.text += data;
        }
        inSink.fetch_sub(1);
        return st;
      },
      piece);
  // The sink and the thread count are set before Encode, because encodeValue asks the writer
  // whether it is parallel when it reaches a list.
  w.encodeInParallel(threads);
  Encode(w, value);
  // The tail of the text may still be in the buffer, so got.text is complete only after this
  // flush, which also yields the final status.
  got.status = w.flush();
  return got;
}

TEST(ParallelEncoding, WritesTheTextOfThePlainEncoder) {
  const std::vector<TableRec> tables = manyTables(3000);
  struct Case {
    const char* name;
    WriteOptions options;
    std::size_t piece;
  };
  // Piece sizes from 1 to 65536 bytes move the points at which the text is handed on. The pretty
  // case also checks that indentation and key order hold for elements that are encoded separately.
  const Case cases[] = {
      {"compact", {}, 1 << 14},
      {"plain escapes", {.escapeHTML = false}, 1 << 16},
      {"pretty, sorted", {.sortKeys = true, .indent = "  "}, 1 << 12},
      {"one element a piece", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> plain = Marshal(tables, c.options);
    ASSERT_TRUE(plain);
    Streamed got = stream(tables, c.options, c.piece, 4);
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_FALSE(got.overlapped);
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the two lengths and not both
    // very long texts.
    EXPECT_TRUE(got.text == *plain) << "lengths " << got.text.size() << " and " << plain->size();
  }
}

TEST(ParallelEncoding, TheFirstFailureWinsAndNothingFollowsIt) {
  std::vector<TableRec> tables = manyTables(3000);
  // Two elements are bad, and with several threads the later one may well be met first. The error
  // reported must still be that of element 1700, the first in list order, as in the plain encoder.
  tables[1700].Rows.push_back({{"n", Value::Number("1x")}});
  tables[2900].Rows.push_back({{"n", Value::Number("NaN")}});
  Result<std::string> plain = Marshal(tables);
  ASSERT_FALSE(plain);
  Streamed failed = stream(tables, {}, 1 << 12, 4);
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), plain.error().message());
  // Checked against a fixed text as well, so that both encoders agreeing on the wrong error would
  // not pass.
  EXPECT_EQ(failed.status.error().message(), "json: invalid number literal \"1x\"");

  // The four long definitions alone come to 160000 bytes, so much text is still waiting when the
  // fifth sink call fails.
  Streamed full = stream(manyTables(3000), {}, 1 << 12, 4, /*sinkFails=*/5);
  ASSERT_FALSE(full.status);
  EXPECT_EQ(full.status.error().message(), "disk full");
  EXPECT_FALSE(full.afterFailure);
}

}  // namespace
}  // namespace vorn::platform::json
