/*
 * Checks row keys with GoogleTest, from a single row's key up to the order in which a set of
 * changes may be written. The key made by compoundKey is the common thread: lookupRows files
 * target rows under it, and the upsert tests put the same string in a change's Key, so both sides
 * must be built from the same columns and field map. Constraints are derived from a table in one
 * test and written out by hand for the insert and upsert tests. Refusals are compared by their
 * full message text, so rewording a message means changing the expectation here too.
 */
#include "transfer/row_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <type_traits>

namespace vorn::transfer {
namespace {

using domain::Row;
using platform::json::Value;

constexpr std::string_view kGauss = "openGauss";

Value num(std::string_view text) { return Value::Number(text); }

// users(id integer, email varchar(20), nick text) on openGauss.
fieldMap userFields() {
  // The integer type of id matters to many cases below: it makes "1" and "1.0" the same key and
  // makes "x" or "seven" unfit as a key.
  return {{"id", classify("integer", kGauss)},
          {"email", classify("varchar(20)", kGauss)},
          {"nick", classify("text", kGauss)}};
}

// The id is passed as a number and nick is left out. Since email is a Value, a case can pass
// nullptr for a null; a missing email needs a hand-written Row instead.
Row user(std::string_view id, Value email) {
  return Row{{"id", num(id)}, {"email", std::move(email)}};
}

TEST(CompoundKey, IsCanonicalJSONOfTheValueKeys) {
  const fieldMap fields = userFields();
  const auto k = compoundKey(Row{{"id", num("7")}, {"email", Value("<a&b>")}}, {"id", "email"},
                             fields);
  ASSERT_TRUE(k.ok);
  EXPECT_FALSE(k.hasNull);
  // Equal values give equal keys whatever their spelling.
  EXPECT_EQ(k.key, compoundKey(Row{{"id", Value("7")}, {"email", Value("<a&b>")}},
                               {"id", "email"}, fields)
                       .key);
  EXPECT_EQ(k.key.front(), '[');
  EXPECT_NE(k.key.find("\\u003ca\\u0026b\\u003e"), std::string::npos) << k.key;

  // A null does not make the key fail: ok stays true and hasNull carries the news, leaving the
  // caller to decide whether a null is acceptable.
  const auto withNull = compoundKey(user("7", nullptr), {"id", "email"}, fields);
  ASSERT_TRUE(withNull.ok);
  EXPECT_TRUE(withNull.hasNull);
  EXPECT_NE(withNull.key.find("\"null\""), std::string::npos) << withNull.key;

  // A column absent from the row is a failure, unlike a null one, and so is a value that does not
  // fit the column's type.
  EXPECT_FALSE(compoundKey(Row{{"id", num("7")}}, {"id", "email"}, fields).ok);
  EXPECT_FALSE(compoundKey(Row{{"id", Value("seven")}}, {"id"}, fields).ok);
}

TEST(LookupRows, RefusesIncompleteNullOrRepeatedKeys) {
  const fieldMap fields = userFields();
  const std::vector<Row> good = {user("1", "a"), user("2", "b")};
  auto index = lookupRows(good, {"id"}, fields);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 2u);
  // "2.0" finds the row stored with id 2, and email plays no part as it is not a key column. The
  // pointer comparison shows that the index refers to the caller's rows instead of copying them,
  // so the vector must outlive the index.
  EXPECT_EQ(index->find(compoundKey(user("2.0", "x"), {"id"}, fields).key), &good[1]);
  EXPECT_EQ(*index->entries()[0].row, good[0]);

  // In order: a repeated id, a missing id, a null id and an id that is no integer. They share one
  // message, so the caller cannot tell them apart by it.
  const std::vector<std::vector<Row>> bad = {
      {user("1", "a"), user("1", "b")},
      {Row{{"email", Value("a")}}},
      {Row{{"id", nullptr}}},
      {user("x", "a")},
  };
  for (const auto& rows : bad) {
    auto refused = lookupRows(rows, {"id"}, fields);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "存在空主键、重复主键或主键值不符合目标字段类型");
  }
}

// The entries point at the keys held in the index's own map: a copy would point into the
// original, so there is none; a move takes the map's nodes along and the entries stay valid.
static_assert(!std::is_copy_constructible_v<rowIndex> && !std::is_copy_assignable_v<rowIndex>);
static_assert(std::is_nothrow_move_constructible_v<rowIndex> &&
              std::is_nothrow_move_assignable_v<rowIndex>);

TEST(LookupRows, AMovedIndexKeepsItsKeys) {
  const fieldMap fields = userFields();
  const std::vector<Row> rows = {user("1", "a"), user("2", "b"), user("3", "c")};
  auto built = lookupRows(rows, {"id"}, fields);
  ASSERT_TRUE(built);
  // Both kinds of move are exercised in turn, construction here and assignment below, and the
  // checks run on the final object only.
  rowIndex moved(std::move(*built));
  rowIndex assigned;
  assigned = std::move(moved);
  ASSERT_EQ(assigned.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Reading through e.key would show an entry left pointing into a moved-from map, and the find
    // shows that the lookup side still leads to the same row.
    const auto& e = assigned.entries()[i];
    EXPECT_EQ(*e.key, compoundKey(rows[i], {"id"}, fields).key);
    EXPECT_EQ(assigned.find(*e.key), &rows[i]);
  }
}

TEST(ConstraintsFor, PrimaryKeyThenCheckableUniqueIndexes) {
  // The three indexes cover the three outcomes: the primary one becomes the first constraint, the
  // non-unique "plain" yields none, and users_email follows as a unique constraint.
  domain::DbTable t{.Name = "users",
                    .Kind = "table",
                    .Columns = {{.Name = "id", .Type = "integer", .PrimaryKey = true},
                                {.Name = "email", .Type = "varchar(20)"}},
                    .Indexes = {{.Name = "users_pkey", .Columns = {}, .Unique = true, .Primary = true},
                                {.Name = "plain", .Columns = {"email"}},
                                {.Name = "users_email", .Columns = {"email"}, .Unique = true}}};
  auto constraints = constraintsFor(t, userFields());
  ASSERT_TRUE(constraints);
  // The primary index lists no column, so the key comes from the columns marked as key.
  const std::vector<uniqueConstraint> want = {
      {.name = "主键", .columns = {"id"}, .primary = true},
      {.name = "唯一索引 users_email", .columns = {"email"}, .primary = false}};
  EXPECT_EQ(*constraints, want);

  struct testCase {
    domain::DbIndex index;
    std::string error;
  };
  // A partial index and a non-primary one without columns get the same message, as neither can be
  // checked from column values. A column listed twice and a column the table lacks share the other
  // message.
  const testCase cases[] = {
      {{.Name = "u", .Columns = {"email"}, .Unique = true, .Partial = true},
       "唯一索引 u 使用无法预检的筛选条件或表达式"},
      {{.Name = "u", .Columns = {}, .Unique = true}, "唯一索引 u 使用无法预检的筛选条件或表达式"},
      {{.Name = "u", .Columns = {"email", "email"}, .Unique = true}, "唯一索引 u 的字段定义无效"},
      {{.Name = "u", .Columns = {"gone"}, .Unique = true}, "唯一索引 u 的字段定义无效"},
  };
  for (const auto& c : cases) {
    domain::DbTable bad = t;
    // Replacing the whole list leaves the case's index as the only one that can cause the refusal.
    bad.Indexes = {c.index};
    auto refused = constraintsFor(bad, userFields());
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

DataChange change(std::string key, std::string status, Row after) {
  return DataChange{.Key = std::move(key), .Status = std::move(status), .After = std::move(after)};
}

// Equal to what the constraintsFor test expects, but written out, so the tests below do not depend
// on that function. The names matter, as they become part of the error messages.
const std::vector<uniqueConstraint> userConstraints = {
    {.name = "主键", .columns = {"id"}, .primary = true},
    {.name = "唯一索引 users_email", .columns = {"email"}, .primary = false}};

TEST(ValidateInserts, NewRowsMustNotCollide) {
  struct testCase {
    std::string name;
    std::vector<Row> inserted;
    std::vector<Row> target;
    bool checkTarget;
    std::string error;  // empty: accepted
  };
  // Null is treated by kind of constraint: two null emails are accepted, a null id is refused. An
  // absent email is refused as well, because its final value is unknown before the write. "1" and
  // "1.0" count as a repeated key. With checkTarget false, the row equal to a target row passes.
  const std::vector<testCase> cases = {
      {"distinct rows", {user("1", "a"), user("2", "b")}, {user("3", "c")}, true, ""},
      {"nulls in a unique index", {user("1", nullptr), user("2", nullptr)}, {}, true, ""},
      {"null primary key", {Row{{"id", nullptr}, {"email", Value("a")}}}, {}, true,
       "无法核对来源数据的主键"},
      {"unique column left to a function default", {Row{{"id", num("1")}}}, {}, true,
       "无法核对来源数据的唯一索引 users_email"},
      {"repeated key", {user("1", "a"), user("1.0", "b")}, {}, true, "来源数据的主键有重复值"},
      {"repeated unique value", {user("1", "a"), user("2", "a")}, {}, true,
       "来源数据的唯一索引 users_email有重复值"},
      {"key held by the target", {user("1", "a")}, {user("1", "z")}, true, "主键与目标表已有记录冲突"},
      {"unique value held by the target", {user("1", "a")}, {user("9", "a")}, true,
       "唯一索引 users_email与目标表已有记录冲突"},
      {"target emptied first", {user("1", "a")}, {user("1", "a")}, false, ""},
      {"target value that does not fit", {user("1", "a")}, {user("x", "a")}, true,
       "无法核对目标数据的主键"},
  };
  for (const auto& c : cases) {
    std::vector<DataChange> changes;
    // The changes are labelled "#1", "#2" and so on, not with compound keys, so a repeated key can
    // only be found from the After rows.
    for (size_t i = 0; i < c.inserted.size(); ++i)
      changes.push_back(change("#" + std::to_string(i + 1), "insert", c.inserted[i]));
    auto st = validateInserts(changes, c.target, userConstraints, userFields(), c.checkTarget);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST(ValidateAndOrderUpsert, UniqueValuesAreReleasedBeforeTheyAreTaken) {
  const fieldMap fields = userFields();
  // Only id is a key column, so the null email has no effect on the key.
  const auto keyOf = [&](std::string_view id) { return compoundKey(user(id, nullptr), {"id"}, fields).key; };
  struct testCase {
    std::string name;
    std::vector<Row> target;
    std::vector<std::pair<std::string, Row>> changes;  // (id, after); status from the target
    std::vector<std::string> order;                    // ids in the expected order
    std::string error;
  };
  // A change must come after the one that gives up the value it takes. In the chain, 1 wants "b"
  // held by 2, and 2 wants "c" held by 3, which moves to the free "d"; the order is therefore 3,
  // 2, 1. A swap has no free end and is refused as a cycle. A value whose holder has no change is
  // never released, so that is a duplicate, not a cycle.
  const std::vector<testCase> cases = {
      {"no dependencies keep their order",
       {user("1", "a"), user("2", "b")},
       {{"2", user("2", "y")}, {"1", user("1", "x")}, {"3", user("3", "z")}},
       {"2", "1", "3"},
       ""},
      {"an insert waits for the update that frees its value",
       {user("1", "a"), user("2", "b")},
       {{"3", user("3", "b")}, {"2", user("2", "c")}},
       {"2", "3"},
       ""},
      {"a chain runs from its free end",
       {user("1", "a"), user("2", "b"), user("3", "c")},
       {{"1", user("1", "b")}, {"2", user("2", "c")}, {"3", user("3", "d")}},
       {"3", "2", "1"},
       ""},
      {"keeping one's own value is no dependency",
       {user("1", "a")},
       {{"1", Row{{"id", num("1")}, {"email", Value("a")}, {"nick", Value("n")}}}},
       {"1"},
       ""},
      {"swapped values", {user("1", "a"), user("2", "b")},
       {{"1", user("1", "b")}, {"2", user("2", "a")}}, {},
       "唯一索引键值存在循环依赖，需要手工处理"},
      {"value held by a row without change", {user("1", "a"), user("2", "b")},
       {{"1", user("1", "b")}}, {}, "唯一索引 users_email写入后会有重复值"},
      {"two changes end on one value", {user("1", "a"), user("2", "b")},
       {{"1", user("1", "z")}, {"2", user("2", "z")}}, {},
       "唯一索引 users_email写入后会有重复值"},
      {"target already repeats a value", {user("1", "a"), user("2", "a")},
       {{"3", user("3", "z")}}, {}, "目标表的唯一索引 users_email存在重复值"},
      {"after value that does not fit", {user("1", "a")},
       {{"1", Row{{"id", num("1")}}}}, {}, "无法核对唯一索引 users_email写入之后的值"},
  };
  for (const auto& c : cases) {
    auto index = lookupRows(c.target, {"id"}, fields);
    ASSERT_TRUE(index) << c.name;
    std::vector<DataChange> changes;
    for (const auto& [id, after] : c.changes) {
      const std::string key = keyOf(id);
      // The status follows from the target: a key the index holds is an update, any other an
      // insert.
      changes.push_back(change(key, index->contains(key) ? "update" : "insert", after));
    }
    auto ordered = validateAndOrderUpsert(changes, *index, userConstraints, fields);
    if (!c.error.empty()) {
      ASSERT_FALSE(ordered) << c.name;
      EXPECT_EQ(ordered.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(ordered) << c.name << ": " << ordered.error().message();
    std::vector<std::string> keys;
    for (const auto& ch : *ordered) keys.push_back(ch.Key);
    std::vector<std::string> want;
    for (const auto& id : c.order) want.push_back(keyOf(id));
    EXPECT_EQ(keys, want) << c.name;
  }
}

TEST(ValidateAndOrderUpsert, ReportsTheFirstTargetProblemInRowOrder) {
  // One target row holds a value that does not fit, two others repeat a value: the problem met
  // first in target-row order is reported, whatever the hash order of the index.
  const fieldMap fields = userFields();
  // Builds 200 rows with distinct emails "e0" to "e199", then spoils one and makes two neighbours
  // equal. Because repeated + 1 is written as well, repeated must stay below 199.
  const auto run = [&](size_t unfit, size_t repeated) {
    std::vector<Row> target;
    for (int i = 0; i < 200; ++i) target.push_back(user(std::to_string(i), Value("e" + std::to_string(i))));
    target[unfit]["email"] = Value::MakeArray();
    target[repeated]["email"] = Value("same");
    target[repeated + 1]["email"] = Value("same");
    auto index = lookupRows(target, {"id"}, fields);
    // ASSERT_TRUE cannot be used here, since it returns without a value and this lambda returns a
    // string.
    EXPECT_TRUE(index);
    std::vector<DataChange> changes = {
        change(compoundKey(target[0], {"id"}, fields).key, "update", target[0])};
    auto refused = validateAndOrderUpsert(changes, *index, userConstraints, fields);
    return refused ? std::string() : refused.error().message();
  };
  // The repeat shows at row 6, long before the unfit row 150. In the second call the unfit row 5
  // comes before the repeat at row 151.
  EXPECT_EQ(run(150, 5), "目标表的唯一索引 users_email存在重复值");
  EXPECT_EQ(run(5, 150), "无法核对目标表的唯一索引 users_email");
}

}  // namespace
}  // namespace vorn::transfer
