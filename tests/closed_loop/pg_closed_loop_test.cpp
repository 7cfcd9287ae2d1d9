// The closed loop on PostgreSQL used as KingbaseES. Each test works in two schemas of its own
// (source and target) inside the database vorn_closed_loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "closed_loop/pg_loop.h"

namespace vorn::closedloop {
namespace {

TEST_F(ClosedLoopPG, UpsertComesBackAsPlanned) {
  both(
      "CREATE TABLE $S.orders (id int PRIMARY KEY, name varchar(20) NOT NULL, amount "
      "numeric(10,2), "
      "note text, placed timestamptz, flags jsonb)");
  exec("INSERT INTO " + src +
       ".orders VALUES "
       "(1, 'same', 1.50, 'kept', '2024-01-02 03:04:05+00', '{\"k\": 1, \"a\": [1, 2.50]}'), "
       "(2, 'changed', 2.00, 'new note', NULL, NULL), "
       "(3, 'new', 3.25, NULL, '2024-03-03 10:00:00+08', '[]')");
  // Row 1 holds the source's values in another spelling: 05:04:05+02 is 03:04:05+00, 1.5 is stored
  // as 1.50 in numeric(10,2), and jsonb ignores key order. A plan that compared text would update
  // it. Row 9 is only in the target, and upsert has to leave it there.
  exec("INSERT INTO " + dst +
       ".orders VALUES "
       "(1, 'same', 1.5, 'kept', '2024-01-02 05:04:05+02', '{\"a\": [1, 2.50], \"k\": 1}'), "
       "(2, 'changed', 2, 'old note', NULL, NULL), "
       "(9, 'target only', 9, NULL, NULL, NULL)");

  loopResult loop;
  planAndApply(adapter, adapter, bg, kEngine, src, dst, "orders", "upsert", loop);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(loop.plan.Data);
  EXPECT_EQ(loop.plan.Data->size(), 2u);  // row 2 updated, row 3 inserted; row 1 already equal
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "orders"), "");

  auto after = readTable(adapter, bg, dst, "orders");
  ASSERT_TRUE(after);
  // Shows that the write changed the table, so the verification above did not pass on the rows the
  // plan started from.
  EXPECT_NE(*transfer::Fingerprint(*after), *transfer::Fingerprint(*loop.plan.Target));

  // Behind the plan's back: one value of an inserted row, then of an untouched one.
  exec("UPDATE " + dst + ".orders SET amount = 3.26 WHERE id = 3");
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "orders"),
            "目标表回读数据与预期不一致，请核对主键对应的字段值");
  // Put back and verified again, so that the next mismatch can only come from row 1.
  exec("UPDATE " + dst + ".orders SET amount = 3.25 WHERE id = 3");
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "orders"), "");
  // The plan wrote nothing to row 1, but verification expects the whole table and not just the
  // written rows.
  exec("UPDATE " + dst + ".orders SET flags = '{\"k\": 2}' WHERE id = 1");
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "orders"),
            "目标表回读数据与预期不一致，请核对主键对应的字段值");
  exec("DELETE FROM " + dst + ".orders WHERE id = 9");
  // Expected are rows 1, 2, 3 and 9. The flags of row 1 are still wrong at this point, so this
  // message also shows that the row count is reported ahead of differing values.
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "orders"), "目标表回读得到 3 行，预期为 4 行");
}

TEST_F(ClosedLoopPG, KeylessDuplicatesComeBackAsAMultiset) {
  // Without a key, rows can only be compared by their values and by how often each occurs.
  both("CREATE TABLE $S.events (kind varchar(10), n integer, at date)");
  exec("INSERT INTO " + src +
       ".events VALUES ('a', 1, '2024-01-01'), ('a', 1, '2024-01-01'), ('b', NULL, NULL)");
  exec("INSERT INTO " + dst + ".events VALUES ('a', 1, '2024-01-01')");

  loopResult loop;
  planAndApply(adapter, adapter, bg, kEngine, src, dst, "events", "insert", loop);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "events"), "");

  // Same count, but one duplicate turned into another value.
  exec("UPDATE " + dst + ".events SET n = 2 WHERE ctid = (SELECT min(ctid) FROM " + dst +
       ".events WHERE kind = 'a')");
  // Rows that are equal in every column can only be told apart by ctid, which is how the update
  // above reaches just one. The row count is unchanged, so only counting duplicates finds it, and
  // the message speaks of repeated records because there is no key to name.
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "events"),
            "目标表回读数据与预期不一致，请核对字段值和重复记录");
}

TEST_F(ClosedLoopPG, TruncateInsertLeavesOnlyTheSourceRows) {
  both("CREATE TABLE $S.items (id int PRIMARY KEY, label text NOT NULL DEFAULT 'none')");
  exec("INSERT INTO " + src + ".items VALUES (1, 'one'), (2, 'two')");
  // Row 2 would collide with the source's key 2 if the table were not emptied first, and row 7
  // would survive an upsert.
  exec("INSERT INTO " + dst + ".items VALUES (2, 'old'), (7, 'gone')");

  loopResult loop;
  planAndApply(adapter, adapter, bg, kEngine, src, dst, "items", "truncate-insert", loop);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "items"), "");
  // Row 7 is valid in itself, but after a truncate the plan expects the two source rows and
  // nothing else.
  exec("INSERT INTO " + dst + ".items VALUES (7, 'gone')");
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "items"), "目标表回读得到 3 行，预期为 2 行");
}

TEST_F(ClosedLoopPG, StructureComesBackAsPlanned) {
  exec("CREATE TABLE " + src +
       ".shop (id int PRIMARY KEY, title varchar(50), amount numeric(12,2), "
       "note text, made timestamp(3))");
  exec("CREATE INDEX ix_shop_note ON " + src + ".shop (note)");
  // The target has narrower title and amount columns and lacks note, made and the index, so the
  // plan has to widen, add and create.
  exec("CREATE TABLE " + dst +
       ".shop (id int PRIMARY KEY, title varchar(20), amount numeric(10,2))");

  loopResult loop;
  planAndApplyStructure(adapter, adapter, bg, kEngine, src, dst, "shop", loop);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyStructureError(loop, adapter, bg, dst, "shop"), "");

  exec("DROP INDEX " + dst + ".ix_shop_note");
  EXPECT_EQ(verifyStructureError(loop, adapter, bg, dst, "shop"),
            "目标索引 ix_shop_note 的定义与预期不一致");
  // The index is restored first, so that the column is the only thing left to report.
  exec("CREATE INDEX ix_shop_note ON " + dst + ".shop (note)");
  // The width 40 lies between the old 20 and the planned 50: wide enough for the old data, yet not
  // the planned definition.
  exec("ALTER TABLE " + dst + ".shop ALTER COLUMN title TYPE varchar(40)");
  EXPECT_EQ(verifyStructureError(loop, adapter, bg, dst, "shop"),
            "目标字段 title 的定义与预期不一致");

  // A table the plan creates.
  loopResult created;
  // With no target table the plan has to create it instead of altering it, and a fresh result
  // keeps the first plan out of this check.
  exec("DROP TABLE " + dst + ".shop");
  planAndApplyStructure(adapter, adapter, bg, kEngine, src, dst, "shop", created);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyStructureError(created, adapter, bg, dst, "shop"), "");
}


// Values the engine converts or range-checks, each written by an update and by an insert.
class ClosedLoopPGValues : public ClosedLoopPG, public ::testing::WithParamInterface<valueCase> {};

TEST_P(ClosedLoopPGValues, ComeBackAsWritten) {
  const valueCase& c = GetParam();
  both("CREATE TABLE $S.vals (id int PRIMARY KEY, v " + c.type + ")");
  exec("INSERT INTO " + src + ".vals VALUES " + valueRows(c, true));
  exec("INSERT INTO " + dst + ".vals VALUES " + valueRows(c, false));
  // The expected values go into a column of the same type, so the engine parses them just as it
  // does the copied ones. The table exists in the source schema only, as it is never copied.
  exec("CREATE TABLE " + src + ".expect (id int PRIMARY KEY, v " + c.type + ")");
  exec("INSERT INTO " + src + ".expect VALUES " + valueRows(c.expected(), true));
  valuesComeBack(adapter, adapter, bg, kEngine, src, dst, "vals", "expect", c);
}

// Makes a bit string literal: "0" becomes B'0' and the empty string B'', a value of length zero
// and not NULL.
std::string bits(std::string b) { return "B'" + b + "'"; }

// Each string is pasted into SQL as it stands, so it brings its own quotes and NULL has none. A
// second list gives the values to expect where they differ from the first, as 1.50 coming back as
// 1.5. Negative zero is quoted because a bare -0 is negated as an integer and loses its sign. In
// timetz, 12:00:00+08 and 04:00:00+00 are the same moment but different values, so the offset has
// to survive. The 70 bits of varbit do not fit into one 64-bit word.
INSTANTIATE_TEST_SUITE_P(
    Types, ClosedLoopPGValues,
    ::testing::Values(
        valueCase{"time",
                  "time(6)",
                  {"'00:00:00'", "'23:59:59.999999'", "NULL", "'12:34:56.5'", "'00:00:00.000001'"}},
        valueCase{"timetz",
                  "timetz",
                  {"'00:00:00+15:59'", "'23:59:59.999999-15:59'", "'12:00:00+08'", "NULL",
                   "'04:00:00+00'"}},
        valueCase{"bit",
                  "bit(10)",
                  {bits("0000000000"), bits("1111111111"), "NULL", bits("1010101010")}},
        valueCase{"varbit",
                  "varbit(70)",
                  {bits(""), bits("0"), bits(std::string(70, '1')), "NULL", bits("1"),
                   bits("00000000")}},
        // Decimals are written in their shortest form, negative zero as zero.
        valueCase{"numeric",
                  "numeric",
                  {"0", "-1.5", "1e-300", "NULL", "-0.000001", "1.50",
                   "123456789012345678901234567890.123456789012345678901234567890"},
                  {"0", "-1.5", "1e-300", "NULL", "-0.000001", "1.5",
                   "123456789012345678901234567890.12345678901234567890123456789"}},
        valueCase{"real",
                  "real",
                  {"0", "'3.4028235e38'", "'-1.17549435e-38'", "'1.4e-45'", "NULL", "'-0'",
                   "'0.1'"},
                  {"0", "'3.4028235e38'", "'-1.17549435e-38'", "'1.4e-45'", "NULL", "0",
                   "'0.1'"}},
        valueCase{"double",
                  "double precision",
                  {"0", "'1.7976931348623157e308'", "'5e-324'", "NULL", "'-0'",
                   "'-2.2250738585072014e-308'", "'0.1'", "'4.9406564584124654e-320'"},
                  {"0", "'1.7976931348623157e308'", "'5e-324'", "NULL", "0",
                   "'-2.2250738585072014e-308'", "'0.1'", "'4.9406564584124654e-320'"}}),
    valueCaseName);

}  // namespace
}  // namespace vorn::closedloop
