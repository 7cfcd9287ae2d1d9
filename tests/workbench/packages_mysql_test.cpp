// Version packages on MariaDB used as OceanBase: the closed loop of export, download, upload and
// validation.
#include "workbench/packages_live.h"

namespace vorn::workbench {
namespace {

using names = std::vector<std::string>;

class MySQLPackages : public testing::onMySQL<testing::packageLive> {
 protected:
  MySQLPackages() : onMySQL("vorn_p") {}
};

TEST_F(MySQLPackages, AnExportComesBackAsTheLiveTables) {
  // Source and target hold the same table and rows, so comparing the two finds no difference.
  for (const auto& db : {src, dst}) {
    run("CREATE TABLE " + db + ".items (id INT PRIMARY KEY, label VARCHAR(20), price DECIMAL(10,2), "
        "seen DATETIME(3), raw VARBINARY(8), flag TINYINT(1))");
    // NULL and the empty binary value sit in separate rows and must stay distinct, as must the
    // zero byte in x'00ff' and the doubled quote, which stores x'y.
    run("INSERT INTO " + db + ".items VALUES (1, '甲', 1.50, '2026-01-02 03:04:05.123', x'00ff', 1), "
        "(2, NULL, NULL, NULL, NULL, NULL), (3, 'x''y', -0.01, '1999-12-31 23:59:59', '', 0)");
  }
  // The final "3" is the row count of src.items alone; the three rows in dst are not added.
  closedLoop(taskRequest{.Kind = "export_package", .SyncKind = "data", .Name = "nightly",
                         .Source = {src, src, src}, .Tables = names{"items"}},
             taskRequest{.SyncKind = "data", .Source = {src, src, src}, .Target = {dst, dst, dst},
                         .Tables = names{"items"}},
             "3");
}

TEST_F(MySQLPackages, AStructureExportCountsNoRows) {
  run("CREATE TABLE " + src + ".t (id INT PRIMARY KEY)");
  // The table is filled so that a count of 0 comes from the structure kind and not from an empty
  // table.
  run("INSERT INTO " + src + ".t VALUES (1), (2)");
  exported e = exportOf(taskRequest{.Kind = "export_package", .SyncKind = "structure", .Name = "s",
                                    .Source = {src, src, src}, .Tables = names{"t"}});
  EXPECT_EQ(e.rowCount, "0");
  EXPECT_EQ(e.name, "s.vorn");
}

}  // namespace
}  // namespace vorn::workbench
