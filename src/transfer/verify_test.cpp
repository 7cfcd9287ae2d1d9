/*
 * Exercises fingerprinting and read-back verification end to end and through their helpers.
 * Structure cases get their plan from MakePlan, data cases from a hand-built upsert, and both then
 * pass a read-back table to VerifyTable. Most tests are case lists: each case damages a fresh copy
 * of a correct fixture and names the exact error text it expects, with an empty text meaning
 * success. Many changes address rows, columns and indexes by position, so the order inside the
 * fixtures is part of the tests. The preserved-field test swaps in suppliers backed by static
 * state, which has to be reset before each run.
 */
#include "transfer/verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/hash.h"
#include "transfer/plan.h"
#include "transfer/tables_test.h"

namespace vorn::transfer {
namespace {

using domain::Column;
using domain::DbIndex;
using domain::DbTable;
using domain::Row;
using platform::json::Value;
using namespace fixture;

// Engine of both sides in the fixtures and of fieldsOf, so keys computed in the tests agree with
// those VerifyTable derives from the plan.
constexpr std::string_view kKingbase = "KingbaseES";

// Moves the table into the inherited part only and then switches on both structure and data, so
// one helper serves the structure plans and the data plans.
domain::SnapshotTable source(DbTable t) {
  domain::SnapshotTable s;
  static_cast<DbTable&>(s) = std::move(t);
  s.IncludeStructure = true;
  s.IncludeData = true;
  return s;
}
// Success maps to an empty text, which lets a case list hold one expected string for passing and
// failing cases alike.
std::string errorOf(const platform::Status& st) {
  return st ? std::string() : st.error().message();
}

// ---- fingerprints ----

TEST(Fingerprint, IsTheHashOfTheDocumentStoredPlansCompare) {
  // The two index names are already in sorted order (ix_b before orders_pkey), so this test pins
  // the layout of the document; sorting is exercised by the next one.
  DbTable t = table({key("id", "integer")}, {plainIndex("ix_b", "id"), primaryIndex("id")});
  t.Rows = std::vector<Row>{{{"id", Value(1)}}};
  // A row enters the document as the hash of its own JSON text, not as the text itself.
  const std::string rowHash = platform::crypto::SHA256Hex(R"({"id":1})");
  // Indexes by name, rows cleared inside the table, row hashes beside it, no foreignKeys.
  const std::string document =
      R"({"Table":{"name":"orders","comment":"","kind":"table","columns":[{"name":"id",)"
      R"("type":"integer","nullable":false,"primaryKey":true}],"indexes":[{"name":"ix_b",)"
      R"("columns":["id"],"unique":false},{"name":"orders_pkey","columns":["id"],)"
      R"("unique":true,"primary":true}],"rows":null},"Rows":[")" +
      rowHash + R"("]})";
  auto fingerprint = Fingerprint(t);
  ASSERT_TRUE(fingerprint) << fingerprint.error().message();
  EXPECT_EQ(*fingerprint, platform::crypto::SHA256Hex(document));
}

// Two kinds of change are told apart: those a database may make between two reads of the same
// table, which must keep the hash, and real differences, which must alter it.
TEST(Fingerprint, KeepsWhatMattersAndIgnoresReadOrder) {
  DbTable base =
      table({key("id", "integer"), col("name", "text")},
            {primaryIndex("id"), plainIndex("ix_name", "name"), plainIndex("a", "name")});
  // Listed against name order, so that the fingerprint has something to sort.
  base.ForeignKeys = {{.Name = "fk_b", .Columns = {"name"}, .ReferencedTable = "x"},
                      {.Name = "fk_a", .Columns = {"id"}, .ReferencedTable = "y"}};
  // Rows two and three are identical on purpose. Dropping one leaves two hashes instead of three,
  // which shows that duplicates are counted and not collapsed into a set.
  base.Rows = std::vector<Row>{{{"id", Value(1)}, {"name", Value("a")}},
                               {{"id", Value(2)}, {"name", Value("b")}},
                               {{"id", Value(2)}, {"name", Value("b")}}};
  const std::string reference = *Fingerprint(base);

  struct testCase {
    std::string name;
    std::function<void(DbTable&)> change;
    bool same;
  };
  // Column order counts because only indexes, foreign keys and row hashes are sorted. The case
  // with an index on another column keeps the name ix_name and moves it from name to id, so
  // comparing index names alone would miss it.
  const std::vector<testCase> cases = {
      {"rows in another order", [](DbTable& t) { std::reverse(t.Rows->begin(), t.Rows->end()); },
       true},
      {"indexes in another order",
       [](DbTable& t) { std::reverse(t.Indexes.begin(), t.Indexes.end()); }, true},
      {"foreign keys in another order",
       [](DbTable& t) { std::reverse(t.ForeignKeys.begin(), t.ForeignKeys.end()); }, true},
      {"rows not read", [](DbTable& t) { t.Rows.reset(); }, false},
      {"a changed value", [](DbTable& t) { (*t.Rows)[0]["name"] = Value("z"); }, false},
      {"one duplicate fewer", [](DbTable& t) { t.Rows->pop_back(); }, false},
      {"an index on another column", [](DbTable& t) { t.Indexes[1].Columns = {"id"}; }, false},
      {"columns in another order",
       [](DbTable& t) { std::reverse(t.Columns.begin(), t.Columns.end()); }, false},
  };
  for (const auto& tc : cases) {
    // A copy for each case keeps one change from leaking into the next.
    DbTable t = base;
    tc.change(t);
    auto fingerprint = Fingerprint(t);
    ASSERT_TRUE(fingerprint) << tc.name;
    EXPECT_EQ(*fingerprint == reference, tc.same) << tc.name;
  }
}

// The table part has its rows cleared either way, so only the outer "Rows" differs: null when not
// read, an empty array when read and empty. Without that difference a plan made without rows could
// pass for one made on an empty table.
TEST(Fingerprint, AbsentRowsAreNotAnEmptyTable) {
  DbTable notRead = table({key("id", "integer")});
  DbTable empty = notRead;
  empty.Rows = std::vector<Row>{};
  EXPECT_NE(*Fingerprint(notRead), *Fingerprint(empty));
}

TEST(Fingerprint, AValueTheWriterRefusesIsAnErrorNotAnEmptyText) {
  DbTable t = table({key("id", "integer")});
  // Value::Number takes the text as it stands; it is the writer that refuses 1.2.3 later, while
  // the row is being hashed.
  t.Rows = std::vector<Row>{{{"id", Value::Number("1.2.3")}}};
  EXPECT_FALSE(Fingerprint(t));
  auto hash = hashJSON((*t.Rows)[0]);
  EXPECT_FALSE(hash);
  // The keys go in as b, a and come out as a, b, and "<" is written as an escape. Hashes that are
  // stored and compared later depend on both details.
  auto fine = hashJSON(Row{{"b", Value("<")}, {"a", Value(1)}});
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, platform::crypto::SHA256Hex(R"({"a":1,"b":"\u003c"})"));
}

// ---- values and rows ----

fieldMap fieldsOf(const std::vector<Column>& columns) {
  // The field map decides how a value is turned into its key, so the same one has to serve plan
  // keys and expectations.
  return dataColumns(columns, kKingbase, "");
}

TEST(VerificationValue, ComparesThroughValueKeysAndNeverMatchesTheUnencodable) {
  const fieldMap fields = fieldsOf({key("id", "integer"), col("amount", "numeric(10,2)"),
                                    col("name", "varchar(20)"), col("doc", "integer")});
  // doc is declared integer but holds an object, which forces the fallback to the JSON hash.
  // amount is given as text, so the number 1.5 must still equal "1.50".
  const Row expected{{"id", Value(1)},
                     {"amount", Value("1.50")},
                     {"name", Value("a")},
                     {"doc", Value(Value::Object{{"k", Value(1)}})}};
  struct testCase {
    std::string name;
    std::function<void(Row&)> change;
    bool match;
  };
  // The comparison is one-sided: a column found only in the read-back row is ignored, while one
  // found only in the expected row is a mismatch.
  const std::vector<testCase> cases = {
      {"same values", [](Row&) {}, true},
      {"the same number written otherwise", [](Row& r) { r["amount"] = Value::Number("1.5"); },
       true},
      {"a column only read back", [](Row& r) { r["extra"] = Value(7); }, true},
      {"a changed text", [](Row& r) { r["name"] = Value("b"); }, false},
      {"a missing column", [](Row& r) { r.erase("name"); }, false},
      {"null for a value", [](Row& r) { r["name"] = Value(); }, false},
      // The object does not fit the integer column: compared by its JSON hash.
      {"an unusual value that differs",
       [](Row& r) {
         r["doc"] = Value(Value::Object{{"k", Value(2)}});
       },
       false},
  };
  for (const auto& tc : cases) {
    Row actual = expected;
    tc.change(actual);
    EXPECT_EQ(rowMatches(expected, &actual, fields), tc.match) << tc.name;
  }
  // A null pointer stands for a key that found no read-back row, and must count as a mismatch.
  EXPECT_FALSE(rowMatches(expected, nullptr, fields));

  // The trailing zero is dropped before the key is formed: 1.50 becomes 15 times ten to the power
  // -1, the same key as for 1.5.
  EXPECT_EQ(verificationValue(Value("1.50"), fields.at("amount")), "n:15e-1");
  EXPECT_EQ(verificationValue(Value(Value::Object{}), fields.at("id")),
            "raw-json:" + platform::crypto::SHA256Hex("{}"));
  // Two equally broken values must not vouch for each other.
  const Row broken{{"name", Value::Number("1.2.3")}};
  EXPECT_EQ(verificationValue(broken.at("name"), fields.at("name")), std::nullopt);
  // The same row is on both sides, and two empty optionals compare equal in C++. A plain
  // comparison of the two verification values would therefore match here, so rowMatches has to
  // reject a missing value explicitly.
  EXPECT_FALSE(rowMatches(broken, &broken, fields));
  EXPECT_EQ(projectionKey(broken, {"name"}, fields), std::nullopt);
  // The multiset path has to fail as well: a row without a projection key can neither claim a
  // read-back row nor serve as one.
  EXPECT_FALSE(verifyUnkeyedRows({broken}, {broken}, fields));
}

// ---- structure plans ----

DbTable widenedSource() {
  // Against widenedTarget this widens title (20 to 50) and amount (10 to 12 digits) and adds note
  // with its index; zz_old exists only in the target.
  return table({key("id", "integer"), col("title", "varchar(50)"), col("amount", "numeric(12,2)"),
                col("note", "text")},
               {primaryIndex("id"), plainIndex("ix_note", "note")});
}
DbTable widenedTarget() {
  // title comes last here but second in the source, so columns must be paired by name and not by
  // position.
  return table({key("id", "integer"), col("zz_old", "varchar(10)"), col("amount", "numeric(10,2)"),
                col("title", "varchar(20)")},
               {primaryIndex("id")});
}
// The target as the catalog shows it after the default actions: two columns widened, note and
// its index added, zz_old kept.
DbTable widenedReadBack() {
  // The cases rely on these positions: Columns[3] is title, the last column is note, Indexes[0] is
  // ix_note and the last index is the primary key.
  return table({key("id", "integer"), col("zz_old", "varchar(10)"), col("amount", "numeric(12,2)"),
                col("title", "varchar(50)"), col("note", "text")},
               {plainIndex("ix_note", "note"), primaryIndex("id")});
}

// Holds a plan made by MakePlan under the default settings. Cases change config only afterwards,
// so VerifyTable derives the selected actions from the changed settings while the plan stays as it
// was. Without a target the plan is one that creates the table.
struct structureFixture {
  PlanConfig config{.Kind = "structure",
                    .SourceEngine = std::string(kKingbase),
                    .TargetEngine = std::string(kKingbase),
                    .TargetSchema = "app"};
  PlanTable plan;

  explicit structureFixture(std::optional<DbTable> target) {
    domain::Snapshot snapshot{.ID = "s1",
                              .Engine = std::string(kKingbase),
                              .Schema = "src",
                              .Tables = {source(widenedSource())}};
    std::vector<DbTable> targets;
    if (target) targets.push_back(*target);
    auto plans = MakePlan(snapshot, targets, config);
    // The snapshot has a single table, so the first plan is the one for orders.
    plan = plans->front();
  }
};

TEST(VerifyTable, StructurePlansExpectTheTableAfterTheSelectedActions) {
  struct testCase {
    std::string name;
    std::function<void(PlanConfig&, DbTable&)> change;
    std::string error;
  };
  // An empty StructureColumns selection takes the default actions. Selecting only zz_old leaves
  // the widened columns unexpected too, yet the drop is the error named, so it is reported before
  // column differences. Selecting only note expects title and amount at their old widths; amount
  // is named because it comes first in the target's column order.
  const std::vector<testCase> cases = {
      {"as planned", [](auto&, auto&) {}, ""},
      {"more than expected",
       [](auto&, DbTable& t) {
         // Additions are harmless to verification, unlike a column whose drop was selected, which
         // must be gone.
         t.Columns.push_back(col("extra", "integer"));
         t.Indexes.push_back(plainIndex("ix_extra", "extra"));
       },
       ""},
      {"index missing", [](auto&, DbTable& t) { t.Indexes.erase(t.Indexes.begin()); },
       "目标索引 ix_note 的定义与预期不一致"},
      {"index on another column", [](auto&, DbTable& t) { t.Indexes[0].Columns = {"title"}; },
       "目标索引 ix_note 的定义与预期不一致"},
      {"column not widened", [](auto&, DbTable& t) { t.Columns[3].Type = "varchar(20)"; },
       "目标字段 title 的定义与预期不一致"},
      {"column not added", [](auto&, DbTable& t) { t.Columns.pop_back(); },
       "目标字段 note 的定义与预期不一致"},
      {"selected drop did not happen",
       [](PlanConfig& c, auto&) { c.StructureColumns["orders"] = {"zz_old"}; },
       "目标字段 zz_old 存在，与选定的结构变更不一致"},
      {"unselected widening that happened anyway",
       [](PlanConfig& c, DbTable&) { c.StructureColumns["orders"] = {"note"}; },
       "目标字段 amount 的定义与预期不一致"},
      {"another key",
       [](auto&, DbTable& t) {
         // The flag and the primary index, last in the list, are removed together, so the table
         // consistently has no key.
         t.Columns[0].PrimaryKey = false;
         t.Indexes.pop_back();
       },
       "目标表主键定义与预期不一致"},
      {"a view came back", [](auto&, DbTable& t) { t.Kind = "view"; },
       "写入后未找到预期类型的目标对象"},
  };
  for (const auto& tc : cases) {
    structureFixture f(widenedTarget());
    DbTable readBack = widenedReadBack();
    tc.change(f.config, readBack);
    EXPECT_EQ(errorOf(VerifyTable(f.plan, f.config, readBack)), tc.error) << tc.name;
  }

  // Errors of deriving the actions again pass through.
  structureFixture f(widenedTarget());
  (*f.plan.Structure)[0].SQL = "ALTER TABLE x;";
  EXPECT_EQ(errorOf(VerifyTable(f.plan, f.config, widenedReadBack())),
            "字段 title 的变更不在已核对的计划中，请重新比对");
}

TEST(VerifyTable, ACreatedTableIsComparedWithTheDesiredOne) {
  // With no target there are no old columns to carry over, so the expectation is simply the source
  // table.
  structureFixture f(std::nullopt);
  DbTable readBack = widenedSource();
  EXPECT_EQ(errorOf(VerifyTable(f.plan, f.config, readBack)), "");
  readBack.Indexes.pop_back();
  EXPECT_EQ(errorOf(VerifyTable(f.plan, f.config, readBack)),
            "目标索引 ix_note 的定义与预期不一致");
}

// ---- data plans ----

std::vector<Column> orderColumns() {
  return {key("id", "integer"), col("name", "varchar(20)"), col("amount", "numeric(10,2)")};
}
// Amounts are passed as text, which keeps their spelling: "1.50" and "1.5" stay different inputs
// that have to meet in one key.
Row order(int id, std::string name, std::string amount) {
  return Row{
      {"id", Value(id)}, {"name", Value(std::move(name))}, {"amount", Value(std::move(amount))}};
}
// Uses the same compoundKey that builds row keys from a field map, so a change's Key can be found
// among the target rows.
std::string keyOf(const Row& row) { return compoundKey(row, {"id"}, fieldsOf(orderColumns())).key; }

// An upsert of two existing orders: one updated, one inserted.
struct dataFixture {
  PlanConfig config{.Kind = "data",
                    .SourceEngine = std::string(kKingbase),
                    .TargetEngine = std::string(kKingbase),
                    .TargetSchema = "app"};
  PlanTable plan;

  dataFixture() {
    DbTable target = table(orderColumns(), {primaryIndex("id")});
    // Row 1 has no change and must survive as it is; row 2 is replaced by the update. With the
    // insert of row 3, the plan expects three rows.
    target.Rows = std::vector<Row>{order(1, "a", "1.50"), order(2, "b", "2.00")};
    plan.Name = "orders";
    plan.Source = source(table(orderColumns(), {primaryIndex("id")}));
    plan.Target = target;
    plan.Desired = table(orderColumns(), {primaryIndex("id")});
    plan.WriteMode = "upsert";
    const Row updated = order(2, "B", "2.00");
    const Row inserted = order(3, "c", "3.25");
    // The update's key equals that of target row 2, so After takes that row's place; the insert's
    // key is new and adds one. Write holds just the columns to send, while verification compares
    // the whole After row.
    plan.Data = std::vector<DataChange>{
        {.Key = keyOf(updated),
         .Status = "update",
         .Before = order(2, "b", "2.00"),
         .After = updated,
         .Write = Row{{"name", Value("B")}}},
        {.Key = keyOf(inserted), .Status = "insert", .After = inserted, .Write = inserted}};
  }

  // The target as read back after a correct write, in another order and with numbers as the
  // server prints them.
  static DbTable readBack() {
    DbTable t = table(orderColumns(), {primaryIndex("id")});
    // Positions matter to the cases: [0] is order 3, [1] is order 1 and [2] is order 2.
    t.Rows = std::vector<Row>{order(3, "c", "3.250"), order(1, "a", "1.5"), order(2, "B", "2")};
    return t;
  }
};

TEST(VerifyTable, DataPlansCompareEveryRowByKey) {
  struct testCase {
    std::string name;
    std::function<void(DbTable&)> change;
    std::string error;
  };
  const std::string mismatch = "目标表回读数据与预期不一致，请核对主键对应的字段值";
  // The row count is compared before the contents. Putting order 4 in place of order 3 keeps the
  // count at three, so only the lookup by key reveals it. Replacing order 3 by a second order 1
  // also keeps the count, and the repeated key is reported instead of a value mismatch. Data plans
  // also check that the structure is unchanged.
  const std::vector<testCase> cases = {
      {"as written", [](DbTable&) {}, ""},
      {"a column the database filled",
       [](DbTable& t) { (*t.Rows)[0]["created"] = Value("2024-01-01"); }, ""},
      {"a changed value", [](DbTable& t) { (*t.Rows)[2]["name"] = Value("b"); }, mismatch},
      {"a missing row", [](DbTable& t) { t.Rows->pop_back(); }, "目标表回读得到 2 行，预期为 3 行"},
      {"an extra row", [](DbTable& t) { t.Rows->push_back(order(4, "d", "4")); },
       "目标表回读得到 4 行，预期为 3 行"},
      {"a row in place of another", [](DbTable& t) { (*t.Rows)[0] = order(4, "c", "3.25"); },
       mismatch},
      {"a key read back twice", [](DbTable& t) { (*t.Rows)[0] = order(1, "a", "1.5"); },
       "存在空主键、重复主键或主键值不符合目标字段类型"},
      {"a column missing", [](DbTable& t) { (*t.Rows)[0].erase("amount"); }, mismatch},
      {"rows not read", [](DbTable& t) { t.Rows.reset(); }, "未读到完整的目标数据，无法核验"},
      {"structure changed", [](DbTable& t) { t.Columns[2].Type = "numeric(12,2)"; },
       "目标字段 amount 的定义与预期不一致"},
  };
  for (const auto& tc : cases) {
    dataFixture f;
    DbTable readBack = dataFixture::readBack();
    tc.change(readBack);
    EXPECT_EQ(errorOf(VerifyTable(f.plan, f.config, readBack)), tc.error) << tc.name;
  }
}

// The read-back table is correct in every case, so each refusal comes from the plan or its
// settings alone.
TEST(VerifyTable, PlansThatCannotBeCheckedAreRefused) {
  struct testCase {
    std::string name;
    std::function<void(dataFixture&)> change;
    std::string error;
  };
  const std::vector<testCase> cases = {
      {"target rows not carried", [](auto& f) { f.plan.Target->Rows.reset(); },
       "未读到完整的目标数据，无法核验"},
      {"no target", [](auto& f) { f.plan.Target.reset(); }, "未读到完整的目标数据，无法核验"},
      {"unknown kind", [](auto& f) { f.config.Kind = "both"; }, "未读到完整的目标数据，无法核验"},
      {"unknown write mode", [](auto& f) { f.plan.WriteMode = "merge"; }, "写入方式无效，无法核验"},
      {"a change without its row", [](auto& f) { (*f.plan.Data)[1].After.reset(); },
       "同步计划的行变更缺少预期结果，无法核验"},
      {"kept local fields without the request", [](auto& f) { f.plan.PreservedFields = {"name"}; },
       "计划缺少保留目标本地字段的确认，请重新比对"},
      {"unmatched rows without the request", [](auto& f) { f.plan.UnmatchedSourceRows = 1; },
       "计划缺少保留目标本地字段的确认，请重新比对"},
  };
  for (const auto& tc : cases) {
    dataFixture f;
    tc.change(f);
    EXPECT_EQ(errorOf(VerifyTable(f.plan, f.config, dataFixture::readBack())), tc.error) << tc.name;
  }
}

// The arithmetic is 5 + 3 = 8 for insert, 3 alone for truncate-insert because the old rows are
// gone, and 5 + 2 = 7 for upsert because an update replaces a row and adds none.
TEST(VerifyDataRows, ExpectedRowsFollowTheWriteMode) {
  // Five target rows and three new ones; insert modes give each change its own position key.
  struct testCase {
    std::string mode;
    size_t expected;
  };
  for (const auto& tc :
       std::vector<testCase>{{"insert", 8}, {"truncate-insert", 3}, {"upsert", 7}}) {
    dataFixture f;
    f.plan.WriteMode = tc.mode;
    f.plan.Target->Rows = std::vector<Row>{};
    for (int id = 1; id <= 5; ++id) f.plan.Target->Rows->push_back(order(id, "t", "1"));
    f.plan.Data = std::vector<DataChange>{};
    std::vector<Row> readBack =
        tc.mode == "truncate-insert" ? std::vector<Row>{} : *f.plan.Target->Rows;
    for (int id = 6; id <= 8; ++id) {
      const Row row = order(id, "n", "2");
      // The Key is only a position such as "#6", not a key value. The rows do carry ids, so they
      // can still be matched by primary key.
      f.plan.Data->push_back({.Key = "#" + std::to_string(id), .Status = "insert", .After = row});
      readBack.push_back(row);
    }
    if (tc.mode == "upsert") {
      // An update of row 1 and two inserts: the count stays target rows plus inserts.
      (*f.plan.Data)[0] = {
          .Key = keyOf(order(1, "", "")), .Status = "update", .After = order(1, "u", "1")};
      (*f.plan.Data)[1].Key = keyOf(order(7, "", ""));
      (*f.plan.Data)[2].Key = keyOf(order(8, "", ""));
      // Index 5 is the row with id 6, right after the five target rows; its change has just become
      // the update of row 1. The ids left are 1 to 5, 7 and 8.
      readBack.erase(readBack.begin() + 5);
      readBack[0] = order(1, "u", "1");
    }
    // Checks the test's own data before it is used, so a slip in building it is not mistaken for a
    // verification error.
    ASSERT_EQ(readBack.size(), tc.expected) << tc.mode;
    EXPECT_EQ(errorOf(verifyDataRows(f.plan, f.config, readBack)), "") << tc.mode;
    // One row short in every mode; for insert the text must say 7 rows read and 8 expected.
    readBack.pop_back();
    EXPECT_EQ(errorOf(verifyDataRows(f.plan, f.config, readBack)),
              platform::Sprintf("目标表回读得到 %d 行，预期为 %d 行", tc.expected - 1, tc.expected))
        << tc.mode;
  }
}

// ---- rows without a usable key ----

Row r(std::initializer_list<Row::value_type> values) { return Row(values); }

TEST(VerifyUnkeyedRows, ComparesMultisets) {
  const fieldMap fields = fieldsOf({col("a", "integer"), col("b", "text"), col("c", "text")});
  const std::string mismatch = "目标表回读数据与预期不一致，请核对字段值和重复记录";
  struct testCase {
    std::string name;
    std::vector<Row> expected, actual;
    std::string error;
  };
  // Where column sets do not nest, a first claim may have to be moved. In the right case {a,b}
  // fits both rows and {a,c} only the first, so {a,b} must end up with the second. The failing
  // cases have no such assignment: either no row has c = p, or the second row has a = 2, which
  // leaves one row for two claims.
  const std::vector<testCase> cases = {
      {"duplicates in any order",
       {r({{"a", 1}, {"b", "x"}}), r({{"a", 1}, {"b", "x"}}), r({{"a", 2}, {"b", "y"}})},
       {r({{"a", 2}, {"b", "y"}}), r({{"a", 1}, {"b", "x"}}), r({{"a", 1}, {"b", "x"}})},
       ""},
      {"one duplicate short",
       {r({{"a", 1}, {"b", "x"}}), r({{"a", 1}, {"b", "x"}}), r({{"a", 2}, {"b", "y"}})},
       {r({{"a", 1}, {"b", "x"}}), r({{"a", 2}, {"b", "y"}}), r({{"a", 2}, {"b", "y"}})},
       mismatch},
      // Rows that left b to its default are claimed only after the rows that set it.
      {"nested column sets",
       {r({{"a", 1}}), r({{"a", 1}, {"b", "x"}})},
       {r({{"a", 1}, {"b", "x"}}), r({{"a", 1}, {"b", "default"}})},
       ""},
      {"nested column sets, wrong value",
       {r({{"a", 1}}), r({{"a", 1}, {"b", "x"}})},
       {r({{"a", 1}, {"b", "y"}}), r({{"a", 1}, {"b", "default"}})},
       mismatch},
      // Column sets that do not nest: the wider-first pass lets {a,b} claim the first row,
      // which only {a,c} could use, and leaves a row {a,c} cannot use. The data is right.
      {"column sets that do not nest",
       {r({{"a", 1}, {"b", "x"}}), r({{"a", 1}, {"c", "p"}})},
       {r({{"a", 1}, {"b", "x"}, {"c", "p"}}), r({{"a", 1}, {"b", "x"}, {"c", "q"}})},
       ""},
      {"disjoint column sets",
       {r({{"a", 1}, {"b", "x"}}), r({{"c", "p"}})},
       {r({{"a", 1}, {"b", "x"}, {"c", "p"}}), r({{"a", 1}, {"b", "x"}, {"c", "q"}})},
       ""},
      {"column sets that do not nest, wrong value",
       {r({{"a", 1}, {"b", "x"}}), r({{"a", 1}, {"c", "p"}})},
       {r({{"a", 1}, {"b", "x"}, {"c", "q"}}), r({{"a", 1}, {"b", "y"}, {"c", "q"}})},
       mismatch},
      {"column sets that do not nest, one row for two",
       {r({{"a", 1}, {"b", "x"}}), r({{"a", 1}, {"c", "p"}})},
       {r({{"a", 1}, {"b", "x"}, {"c", "p"}}), r({{"a", 2}, {"b", "x"}, {"c", "p"}})},
       mismatch},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(errorOf(verifyUnkeyedRows(tc.expected, tc.actual, fields)), tc.error) << tc.name;

  // The values follow the order of the list (b, then a), not that of the row, so both sides must
  // use the same list for their keys to be comparable.
  EXPECT_EQ(projectionKey(r({{"a", 1}, {"b", "x"}}), {"b", "a"}, fields), R"(["s:x","n:1e0"])");
  // A missing column gives no key at all, where a shorter one would hide that b was never
  // compared.
  EXPECT_EQ(projectionKey(r({{"a", 1}}), {"a", "b"}, fields), std::nullopt);
}

TEST(VerifyDataRows, RowsWhoseKeyTheDatabaseFillsAreMatchedAsAMultiset) {
  dataFixture f;
  f.plan.WriteMode = "insert";
  f.plan.Target->Rows = std::vector<Row>{order(1, "a", "1.50")};
  // Without an id these rows have no complete key, which moves the whole comparison to the
  // multiset path, including order 1, whose key is known. The ids 2 and 3 read back are ignored as
  // columns the expected rows do not have.
  const Row noKey{{"name", Value("n")}, {"amount", Value("2")}};
  f.plan.Data = std::vector<DataChange>{{.Key = "#1", .Status = "insert", .After = noKey},
                                        {.Key = "#2", .Status = "insert", .After = noKey}};
  std::vector<Row> readBack{order(2, "n", "2.00"), order(1, "a", "1.5"), order(3, "n", "2")};
  EXPECT_EQ(errorOf(verifyDataRows(f.plan, f.config, readBack)), "");
  // There are still three rows, so the count passes, but only one read-back row is left for the
  // two identical inserts.
  readBack[2]["amount"] = Value("3");
  EXPECT_EQ(errorOf(verifyDataRows(f.plan, f.config, readBack)),
            "目标表回读数据与预期不一致，请核对字段值和重复记录");
}

// ---- preserved target-local fields ----

// The preservation topic's answers as the test sets them.
struct preservationStub {
  // The supplier entries are plain function pointers, so their lambdas cannot capture anything;
  // answers and recorded calls have to live in static members shared by all runs.
  static inline std::vector<std::string> preservable;
  static inline std::vector<std::pair<Row, Row>> checked;
  static inline std::string wireError;

  static verifySuppliers suppliers() {
    return verifySuppliers{
        .structure = &engineStructureSuppliers(),
        .preservedLocalFieldsForExecution = [](const PlanTable& plan, const PlanConfig&)
            -> platform::Result<std::set<std::string>> {
          // Returns the plan's own list without looking at the settings, so these tests need not
          // ask for preservation in config.
          return std::set<std::string>(plan.PreservedFields.begin(), plan.PreservedFields.end());
        },
        .preservableLocalFields = [](const auto&, const auto&, auto, auto, auto,
                                     auto) { return preservable; },
        .verifyPreservedLocalWires = [](const std::vector<std::string>&, const Row& before,
                                        const Row& after) -> platform::Status {
          // The pair is recorded before the error is returned, so a failing call is logged as
          // well.
          checked.emplace_back(before, after);
          if (!wireError.empty()) return platform::Fail(wireError);
          return {};
        }};
  }
};

TEST(VerifyTable, PreservedFieldsAreCheckedAgainstThePlannedRowsByKey) {
  // The defaults are set before change is called, so a case can override them and nothing remains
  // from the previous run.
  const auto run = [](std::function<void(dataFixture&, DbTable&)> change) {
    dataFixture f;
    f.plan.PreservedFields = {"name"};
    // Dropping the insert of order 3 goes with erasing the first read-back row below; two rows are
    // then expected and two are read.
    f.plan.Data->pop_back();  // updates only
    DbTable readBack = dataFixture::readBack();
    readBack.Rows->erase(readBack.Rows->begin());
    preservationStub::preservable = {"name"};
    preservationStub::checked.clear();
    preservationStub::wireError.clear();
    change(f, readBack);
    return errorOf(VerifyTable(f.plan, f.config, readBack, preservationStub::suppliers()));
  };
  EXPECT_EQ(run([](auto&, auto&) {}), "");
  // The untouched order 1 is checked as well as the updated order 2, because a preserved field
  // must hold in every row.
  ASSERT_EQ(preservationStub::checked.size(), 2u);
  EXPECT_EQ(preservationStub::checked[1].first, order(2, "b", "2.00"));
  // The amount reads "2" and not the planned "2.00", which shows that the check gets the row as
  // read back and not the plan's After.
  EXPECT_EQ(preservationStub::checked[1].second, order(2, "B", "2"));

  EXPECT_EQ(
      run([](auto&, auto&) { preservationStub::wireError = "无法核验目标本地字段 name 保持原值"; }),
      "无法核验目标本地字段 name 保持原值");
  // The plan still lists name, but the columns no longer allow it to be kept, so verification
  // stops.
  EXPECT_EQ(run([](auto&, auto&) { preservationStub::preservable = {}; }),
            "目标本地字段的原生目录类型已经变化，无法核验");
  // A null id would send ordinary data to the multiset comparison. Preserved fields need each row
  // paired with its earlier self, so a missing key is an error here.
  EXPECT_EQ(run([](dataFixture& f, auto&) { (*(*f.plan.Data)[0].After)["id"] = Value(); }),
            "目标本地字段缺少可核验的主键");
}

}  // namespace
}  // namespace vorn::transfer
