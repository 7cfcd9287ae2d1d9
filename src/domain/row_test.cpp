// The row behaves as the ordered map it replaces: byte order of names, first value kept by
// emplace, JSON as an object with sorted keys, and names that stay valid.
#include "domain/row.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "domain/records.h"
#include "platform/json/record.h"

namespace vorn::domain {
namespace {

using platform::json::Value;

std::vector<std::string> names(const Row& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r) out.emplace_back(name);
  return out;
}

TEST(Row, KeepsByteOrderAndMapSemantics) {
  Row r{{"b", Value("1")}, {"B", Value("2")}, {"a", Value("3")}, {"b", Value("dropped")}};
  EXPECT_EQ(names(r), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(r.at("b").asString(), "1");

  EXPECT_FALSE(r.emplace("a", Value("x")).second);
  EXPECT_EQ(r.at("a").asString(), "3");
  EXPECT_FALSE(r.insert_or_assign("a", Value("y")).second);
  EXPECT_EQ(r.at("a").asString(), "y");

  EXPECT_TRUE(r["ab"].isNull());  // inserted between "a" and "b"
  EXPECT_EQ(names(r), (std::vector<std::string>{"B", "a", "ab", "b"}));
  auto hinted = r.emplace_hint(r.begin(), "zz", Value("wrong hint"));
  EXPECT_EQ(hinted->first, "zz");
  EXPECT_EQ(names(r).back(), "zz");

  EXPECT_EQ(r.erase("ab"), 1u);
  EXPECT_EQ(r.erase("ab"), 0u);
  EXPECT_EQ(r.count("B"), 1u);
  EXPECT_THROW(r.at("missing"), std::out_of_range);
  EXPECT_TRUE(r.find("missing") == r.end());

  Row same{{"zz", Value("wrong hint")}, {"b", Value("1")}, {"a", Value("y")}, {"B", Value("2")}};
  EXPECT_EQ(r, same);
  same["b"] = Value("2");
  EXPECT_FALSE(r == same);
}

TEST(Row, NamesAreInternedAndOutliveTheirSource) {
  std::string name = "column_with_a_long_name_beyond_inline";
  Row r;
  r.emplace(name, Value(true));
  name.assign(name.size(), 'x');  // the row's name does not view the caller's buffer
  EXPECT_EQ(r.begin()->first, "column_with_a_long_name_beyond_inline");
  std::string_view other;
  std::thread([&] { other = InternName("column_with_a_long_name_beyond_inline"); }).join();
  EXPECT_EQ(other.data(), r.begin()->first.data());
}

TEST(Row, JSONIsAnObjectWithSortedKeys) {
  auto row = platform::json::Unmarshal<Row>(R"({"b":1,"a":"x","b":2,"c":null})");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->at("b").numberText(), "2");  // a later duplicate wins, as for a map
  auto text = platform::json::Marshal(*row);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":"x","b":2,"c":null})");

  auto bad = platform::json::Unmarshal<Row>("[1]");
  EXPECT_FALSE(bad);

  DbTable t;
  t.Rows = std::vector<Row>{Row{{"id", Value(1)}}};
  auto table = platform::json::Marshal(t);
  ASSERT_TRUE(table);
  EXPECT_NE(table->find(R"("rows":[{"id":1}])"), std::string::npos) << *table;
}

}  // namespace
}  // namespace vorn::domain
