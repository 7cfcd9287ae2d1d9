// The closed loop on PostgreSQL used as KingbaseES over arrays and the native types both engines
// share: the structure plan creates the table, the data plan copies it, the read-back verifies,
// a second compare finds nothing to do, and one array element changed behind the plan's back
// fails verification.
#include <gtest/gtest.h>

#include <string>

#include "closed_loop/pg_loop.h"

namespace vorn::closedloop {
namespace {

TEST_F(ClosedLoopPG, ArraysAndNativeTypesComeBackAsPlanned) {
  exec("CREATE TABLE " + src +
       ".arr (id int PRIMARY KEY, a int4[], t text[], m int4[][], n numeric[], b bytea[], "
       "bx box[], ts timestamptz[], iv interval[], nr numrange[], nm name, lsn pg_lsn, "
       "jp jsonpath, v int2vector, ns regnamespace, c \"char\", ca \"char\"[], tm time, "
       "ttz timetz)");
  exec("INSERT INTO " + src +
       ".arr VALUES "
       "(1, '[0:2]={1,2,NULL}', ARRAY['quote \"x\"', 'back\\slash', 'NULL', NULL, ''], "
       "'{{1,2},{3,4}}', '{1.50,-0,1e-20}', ARRAY['\\x0a0b'::bytea, '\\x'::bytea, NULL], "
       "ARRAY['(1,1),(0,0)'::box, '(3,3),(2,2)'::box], "
       "'{\"2024-01-02 03:04:05.25+08\",NULL}', '{\"1 day 02:00:00\",\"-1 mons\"}', "
       "'{\"[1.5,2)\",empty}', 'a name', '16/B374D848', '$.a[*] ? (@ > 1)', '1 2 3', "
       "'public', 'x', '{a,b,\"\\\\\"}', '12:34:56.5', '01:02:03+05'), "
       "(2, '{}', '{}', '{}', NULL, '{}', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
       "NULL, '{}', NULL, NULL)");

  loopResult structure;
  planAndApplyStructure(adapter, adapter, bg, kEngine, src, dst, "arr", structure);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyStructureError(structure, adapter, bg, dst, "arr"), "");

  loopResult loop;
  planAndApply(adapter, adapter, bg, kEngine, src, dst, "arr", "upsert", loop);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(loop.plan.Data);
  EXPECT_EQ(loop.plan.Data->size(), 2u);
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "arr"), "");
  auto pending = pendingChanges(adapter, adapter, bg, kEngine, src, dst, "arr");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, 0u);

  // One element of one array, then the lower bound alone.
  const std::string mismatch = "目标表回读数据与预期不一致，请核对主键对应的字段值";
  exec("UPDATE " + dst + ".arr SET t[2] = 'back/slash' WHERE id = 1");
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "arr"), mismatch);
  exec("UPDATE " + dst + ".arr SET t[2] = 'back\\slash' WHERE id = 1");
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "arr"), "");
  exec("UPDATE " + dst + ".arr SET a = '{1,2,NULL}' WHERE id = 1");
  EXPECT_EQ(verifyError(loop, adapter, bg, dst, "arr"), mismatch);
}

}  // namespace
}  // namespace vorn::closedloop
