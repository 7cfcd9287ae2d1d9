// The closed loop on PostgreSQL over the geometric, XML and interval types, whose "=" is missing
// (point, polygon, xml) or looser than their values (box and circle compare areas, path its point
// count, lseg within 1e-10, interval takes '1 mon' for '30 days'): inserts and updates must run,
// and an update's guard must refuse a target that no longer holds the planned value exactly.
#include <gtest/gtest.h>

#include <string>

#include "closed_loop/pg_loop.h"

namespace vorn::closedloop {
namespace {

class TextFormsPG : public ClosedLoopPG {};

// Target row 1 as planned, one column per type.
constexpr const char* kBefore =
    "(1, '(0,0)', '((0,0),(1,0),(0,1))', '(1,1),(0,0)', '<(0,0),1>', '[(0,0),(1,1)]', "
    "'[(0,0),(1,1)]', '<a>1</a>', '1 mon')";

TEST_F(TextFormsPG, InsertsAndGuardedUpdates) {
  both(
      "CREATE TABLE $S.shapes (id int PRIMARY KEY, p point, pg polygon, b box, c circle, "
      "pa path, ls lseg, x xml, iv interval)");
  // Row 1 changes in every column, row 2 is new, row 3 is already equal.
  exec("INSERT INTO " + src +
       ".shapes VALUES "
       "(1, '(1,2.5)', '((0,0),(2,0),(0,2))', '(3,3),(0,0)', '<(1,1),2>', '((0,0),(1,1),(2,0))', "
       "'[(1,1),(2,2)]', '<a>2</a>', '1 day 02:00:00'), "
       "(2, '(-1,1e-7)', '((1,1),(2,2),(3,1))', '(0,0),(0,0)', '<(2,2),0.5>', '[(0,0)]', "
       "'[(0,0),(0,1)]', '<b x=\"1\"/>', '-3 years 2 mons'), "
       "(3, '(5,5)', '((0,0),(1,1),(1,0))', '(2,2),(1,1)', '<(3,3),3>', '[(1,1),(2,2)]', "
       "'[(1,1),(2,2)]', 'plain text', '00:00:01.5')");
  exec("INSERT INTO " + dst + ".shapes VALUES " + kBefore +
       ", (3, '(5,5)', '((0,0),(1,1),(1,0))', '(2,2),(1,1)', '<(3,3),3>', '[(1,1),(2,2)]', "
       "'[(1,1),(2,2)]', 'plain text', '00:00:01.5')");

  loopResult loop;
  planAndApply(adapter, adapter, bg, kEngine, src, dst, "shapes", "upsert", loop);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(loop.plan.Data);
  ASSERT_EQ(loop.plan.Data->size(), 2u);  // row 1 updated, row 2 inserted, row 3 left alone
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "shapes"), "");

  const transfer::Statement* update = nullptr;
  for (const auto& s : loop.statements)
    if (s.SQL.starts_with("UPDATE ")) update = &s;
  ASSERT_NE(update, nullptr);

  // The same update again against row 1 put back as planned runs; against a row that differs in
  // one column only by what plain "=" ignores, it touches nothing.
  const struct {
    std::string column, value;  // empty: row 1 exactly as planned
  } cases[] = {
      {"", ""},
      {"b", "(2,0.5),(0,0)"},                // the same area
      {"c", "<(5,5),1>"},                    // the same area
      {"pa", "[(0,0),(2,2)]"},               // the same number of points
      {"ls", "[(0,0),(1,1.00000000001)]"},   // within 1e-10
      {"iv", "30 days"},                     // '1 mon' to plain "="
      {"p", "(0,-0)"},                       // another point, printed apart
      {"x", "<a>1</a> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    exec("DELETE FROM " + dst + ".shapes WHERE id = 1");
    exec(std::string("INSERT INTO ") + dst + ".shapes VALUES " + kBefore);
    if (!c.column.empty())
      exec("UPDATE " + dst + ".shapes SET " + c.column + " = '" + c.value + "' WHERE id = 1");
    auto applied = apply(adapter, bg, {*update});
    if (c.column.empty()) {
      EXPECT_TRUE(applied) << applied.error().message();
    } else {
      ASSERT_FALSE(applied);
      EXPECT_NE(applied.error().message().find("0 rows affected, 1 expected"), std::string::npos)
          << applied.error().message();
    }
  }
}

}  // namespace
}  // namespace vorn::closedloop
