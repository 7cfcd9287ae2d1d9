// ENUM and SET columns through the whole loop on MariaDB used as OceanBase: structure plan and
// apply (the target table is made from the members' bytes), data plan and apply, verification,
// and a second compare that finds nothing to do. The members are read from a stand-in of
// OceanBase's column catalog, which a test fills for its own two databases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "closed_loop/loop.h"
#include "platform/text/encoding.h"
#include "support/databases.h"
#include "support/mysql_pair.h"

namespace vorn::closedloop {
namespace {

constexpr std::string_view kEngine = "OceanBase";

// The catalog's form of a member list: a LEB128 count, then per member a LEB128 length, its bytes
// and a NUL.
std::string memberInfo(const std::vector<std::string>& members) {
  auto varint = [](std::string& out, uint64_t v) {
    do {
      const auto low = static_cast<unsigned char>(v & 0x7f);
      v >>= 7;
      out += static_cast<char>(v != 0 ? (low | 0x80) : low);
    } while (v != 0);
  };
  std::string out;
  varint(out, members.size());
  for (const auto& m : members) {
    varint(out, m.size());
    out += m;
    out += '\0';
  }
  return out;
}

class ChoiceLoopMySQL : public testsupport::MySQLPair {
 protected:
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    src = "vorn_choice_src_" + testsupport::testIdentifier();
    dst = "vorn_choice_dst_" + testsupport::testIdentifier();
    openPair(my);
    // A tenant of this process's own, so that concurrent tests never share catalog rows.
    tenant = std::to_string(700000000 + getpid());
  }

  void TearDown() override {
    if (raw)
      for (const char* t : {"__all_column", "__all_table", "__all_database"})
        (void)raw->ExecContext(bg, "DELETE FROM oceanbase." + std::string(t) +
                                       " WHERE tenant_id = " + tenant);
    MySQLPair::TearDown();
  }

  // Registers the members of the table's columns for both databases.
  void catalog(const std::string& table,
               const std::vector<std::pair<std::string, std::vector<std::string>>>& columns) {
    int database = 1;
    for (const auto& db : {src, dst}) {
      const std::string id = std::to_string(database++);
      exec("INSERT INTO oceanbase.__all_database VALUES (" + tenant + ", " + id + ", '" + db + "')");
      exec("INSERT INTO oceanbase.__all_table VALUES (" + tenant + ", " + id + ", " + id + ", '" +
           table + "')");
      int column = 16;
      for (const auto& [name, members] : columns)
        exec("INSERT INTO oceanbase.__all_column VALUES (" + tenant + ", " + id + ", " +
             std::to_string(column++) + ", '" + name + "', X'" +
             platform::text::HexEncode(memberInfo(members)) + "')");
    }
  }

  std::vector<std::string> columnTypes(const std::string& db, const std::string& table) {
    auto rows = raw->QueryContext(bg,
                                  "SELECT CONCAT(COLUMN_NAME, ' ', COLUMN_TYPE, ' ', "
                                  "COALESCE(COLLATION_NAME, '')) FROM information_schema.COLUMNS "
                                  "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY COLUMN_NAME",
                                  {db, table});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    while (rows && rows->Next()) {
      std::string t;
      EXPECT_TRUE(rows->Scan(t));
      out.push_back(t);
    }
    return out;
  }

  std::string tenant;
};

TEST_F(ChoiceLoopMySQL, EnumAndSetComeBackAsPlanned) {
  const std::vector<std::string> moods = {"平静", "it's", "a\\b", "plain"};
  const std::vector<std::string> tags = {"红", "it's", "x\\y", "z"};
  exec("CREATE TABLE " + src +
       ".choices (id INT PRIMARY KEY, "
       "mood ENUM('平静', 'it''s', 'a\\\\b', 'plain') CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, "
       "tags SET('红', 'it''s', 'x\\\\y', 'z') CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL)");
  catalog("choices", {{"mood", moods}, {"tags", tags}});
  exec("INSERT INTO " + src +
       ".choices VALUES (1, '平静', '红,z'), (2, 'it''s', ''), (3, 'a\\\\b', 'it''s,x\\\\y'), "
       "(4, NULL, '红,it''s,x\\\\y,z'), (5, 'plain', 'z,红')");

  // The target table is made by the structure plan, its members written as bytes.
  loopResult structure;
  planAndApplyStructure(source, target, bg, kEngine, src, dst, "choices", structure);
  if (HasFatalFailure()) return;
  EXPECT_EQ(verifyStructureError(structure, target, bg, dst, "choices"), "");
  EXPECT_EQ(columnTypes(dst, "choices"), columnTypes(src, "choices"));

  loopResult data;
  planAndApply(source, target, bg, kEngine, src, dst, "choices", "upsert", data);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(data.plan.Data);
  EXPECT_EQ(data.plan.Data->size(), 5u);
  EXPECT_EQ(verifyError(data, target, bg, dst, "choices"), "");
  auto pending = pendingChanges(source, target, bg, kEngine, src, dst, "choices");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, 0u);

  // A member changed behind the plan's back is seen.
  exec("UPDATE " + dst + ".choices SET tags = '' WHERE id = 4");
  EXPECT_EQ(verifyError(data, target, bg, dst, "choices"),
            "目标表回读数据与预期不一致，请核对主键对应的字段值");
}

}  // namespace
}  // namespace vorn::closedloop
