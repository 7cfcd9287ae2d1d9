// The structure reader on MariaDB used as OceanBase, over the fixture database src and the
// stand-in member catalog in database oceanbase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "database/adapter.h"
#include "platform/json/record.h"
#include "structure/columns.h"
#include "support/servers.h"

namespace vorn::database {
namespace {

using platform::Context;

// A user that may read src but not the member catalog.
constexpr const char* kReader = "vorn_structure_reader";
constexpr const char* kReaderPassword = "reader-Pw-9";

// Fixture that connects to src with the server's own user before a test body runs. Tests read
// tables through table(), or call adapter directly when they need a transaction, an error or a
// different user's connection.
class MySQLStructure : public ::testing::Test {
 protected:
  // A fatal failure or a skip in here keeps GoogleTest from running the test body, so the tests
  // use adapter without checking that it is connected. server is filled before open() is called
  // because open() takes the host and port from it.
  void SetUp() override {
    VORN_REQUIRE_MYSQL(my);
    server = my;
    auto a = open(my.user, my.password);
    ASSERT_TRUE(a) << a.error().message();
    adapter = std::move(*a);
  }

  // The engine is given as OceanBase although the server is MariaDB, which is what sends the
  // adapter down its OceanBase path. Both the database list and the last argument name src, and
  // TxTable depends on that scope when it expects tgt to be refused. The user is a parameter so
  // that one test can connect with fewer rights.
  platform::Result<Adapter> open(const std::string& user, const std::string& password) {
    domain::Connection c;
    c.Engine = "OceanBase";
    c.Host = server.host;
    c.Port = server.port;
    c.Username = user;
    c.Databases = {"src"};
    return Open(bg, c, password, "src");
  }

  // A failed read is recorded as a non-fatal failure and an empty table is returned, so the
  // calling test keeps running. Callers that index into the result therefore assert on its size
  // first or look columns up with at(), which throws on an absent name.
  domain::DbTable table(const std::string& name) {
    auto t = adapter.Table(bg, "src", name);
    EXPECT_TRUE(t) << name << ": " << (t ? "" : t.error().message());
    return t ? *t : domain::DbTable{};
  }

  Context bg = Context::Background();
  testsupport::MySQLServer server;
  Adapter adapter;
};

// The table has 15 columns and 11 of them are compared field by field. The others count towards
// the total, and stamp is also checked for its default.
TEST_F(MySQLStructure, WideTable) {
  const domain::DbTable t = table("wide");
  EXPECT_EQ(t.Kind, "table");
  EXPECT_EQ(t.Comment, "every column kind");
  ASSERT_EQ(t.Columns.size(), 15u);
  const auto cols = byName(t);
  // Members left out of a row fall back to their initializers: the row for amount expects a column
  // that is not nullable, not generated and without identity.
  const struct {
    std::string name, type;
    bool nullable, generated = false;
    std::string identity = "";
  } cases[] = {
      {"id", "bigint(20) unsigned", false, false, "auto_increment"},
      {"amount", "decimal(12,3)", false},
      {"flags", "bit(8)", true},
      {"code", "binary(4)", true},
      {"payload", "blob", true},
      {"name", "varchar(40)", false},
      {"created", "datetime(3)", true},
      {"yr", "year(4)", true},
      {"place", "point", false},
      {"doubled", "bigint(20)", true, true},
      {"stored_name", "varchar(45)", true, true},
  };
  for (const auto& c : cases) {
    const domain::Column& got = cols.at(c.name);
    EXPECT_EQ(got.Type, c.type) << c.name;
    EXPECT_EQ(got.Nullable, c.nullable) << c.name;
    EXPECT_EQ(got.Generated, c.generated) << c.name;
    EXPECT_EQ(got.Identity, c.identity) << c.name;
    EXPECT_EQ(got.PrimaryKey, c.name == "id") << c.name;
    // None of the listed columns has a type with named members, so the OceanBase choice data must
    // be absent. The two checks after it make sure that collection and PostgreSQL facts do not
    // leak into a plain MySQL-style column.
    EXPECT_FALSE(got.OceanChoices) << c.name;
    EXPECT_FALSE(got.OceanCollectionText || got.OceanCollectionFloat) << c.name;
    EXPECT_FALSE(got.OwnedSequence || got.PGType || !got.PGLocalType.empty()) << c.name;
  }
  EXPECT_EQ(cols.at("name").Comment, "display name");
  // A time default of CURRENT_TIMESTAMP stays an expression, a number stays as it is.
  EXPECT_EQ(cols.at("created").DefaultValue, "current_timestamp(3)");
  EXPECT_EQ(cols.at("stamp").DefaultValue, "current_timestamp()");
  // The default is text as the server prints it, with the three decimals of decimal(12,3), so a
  // plain 0 would not match.
  EXPECT_EQ(cols.at("amount").DefaultValue, "0.000");

  // Comparing the JSON text also checks flags that are not set, because primary and partial appear
  // only when true. A failed conversion becomes an empty string, which matches no expected entry.
  std::vector<std::string> indexes;
  for (const auto& ix : t.Indexes) indexes.push_back(platform::json::Marshal(ix).value_or(""));
  // The order of the indexes is left open here. The index on the point column and two on name must
  // be marked partial, while the unique index over code and born must not be.
  EXPECT_THAT(indexes, ::testing::UnorderedElementsAre(
                           R"({"name":"PRIMARY","columns":["id"],"unique":true,"primary":true})",
                           R"({"name":"wide_code_born","columns":["code","born"],"unique":true})",
                           R"({"name":"wide_name_ft","columns":["name"],"unique":false,"partial":true})",
                           R"({"name":"wide_name_prefix","columns":["name"],"unique":false,"partial":true})",
                           R"({"name":"wide_place","columns":["place"],"unique":false,"partial":true})"));
}

TEST_F(MySQLStructure, ForeignKeysAndViews) {
  const domain::DbTable child = table("child");
  std::vector<std::string> keys;
  for (const auto& fk : child.ForeignKeys) keys.push_back(platform::json::Marshal(fk).value_or(""));
  // The order of the keys does matter here. In the second key the columns pair by position: region
  // refers to region and parent_ref to id.
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        R"({"name":"child_parent_fk","columns":["parent_id"],"referencedSchema":"src",)"
                        R"("referencedTable":"parent","referencedColumns":["id"]})",
                        R"({"name":"child_region_fk","columns":["region","parent_ref"],"referencedSchema":"src",)"
                        R"("referencedTable":"parent","referencedColumns":["region","id"]})"));

  // A key that points back at its own table counts as incoming, which is why tree expects true.
  // child has only outgoing keys and expects false.
  const struct {
    std::string table;
    bool want;
  } incoming[] = {{"parent", true}, {"tree", true}, {"child", false}, {"lonely", false}};
  for (const auto& c : incoming) {
    // A null transaction makes this a read on the connection itself, and the empty schema name has
    // to be resolved to src for parent to be found.
    auto got = adapter.HasIncomingForeignKey(bg, nullptr, "", c.table);
    ASSERT_TRUE(got) << c.table << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.table;
  }

  const domain::DbTable view = table("wide_view");
  EXPECT_EQ(view.Kind, "view");
  // Only a fragment is compared, since the rest of the definition is worded by the server, which
  // qualifies and quotes the names.
  EXPECT_THAT(view.Definition, ::testing::HasSubstr("`src`.`wide`"));
  EXPECT_TRUE(view.Indexes.empty());
  EXPECT_EQ(view.Columns.size(), 2u);

  auto missing = adapter.Table(bg, "src", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "表 src.nope 不存在: sql: no rows in result set");
}

TEST_F(MySQLStructure, ChoiceMembersFromTheInternalCatalog) {
  const auto cols = byName(table("choices"));
  ASSERT_TRUE(cols.at("mood").OceanChoices);
  // The members must keep their declared order, not an alphabetical one: sad comes before ok and
  // happy.
  EXPECT_EQ(platform::json::Marshal(*cols.at("mood").OceanChoices).value_or(""),
            R"({"members":["sad","ok","happy"],"charset":"utf8mb4","collation":"utf8mb4_bin"})");
  ASSERT_TRUE(cols.at("tags").OceanChoices);
  EXPECT_EQ(cols.at("tags").OceanChoices->Members, (std::vector<std::string>{"a", "b", "c"}));
  // A trailing byte, a second tenant's row, and no row at all leave a column without members.
  EXPECT_FALSE(cols.at("padded").OceanChoices);
  EXPECT_FALSE(cols.at("twice").OceanChoices);
  EXPECT_FALSE(cols.at("missing").OceanChoices);

  // latin1 members are not decoded, whatever the catalog holds.
  const auto latin = byName(table("latin_choices"));
  EXPECT_FALSE(latin.at("grade").OceanChoices);
  EXPECT_FALSE(latin.at("marks").OceanChoices);
}

TEST_F(MySQLStructure, MemberCatalogOutOfReachIsNoFailure) {
  {
    auto root = adapter.ExecContext(bg, std::string("CREATE USER IF NOT EXISTS '") + kReader + "'@'127.0.0.1' IDENTIFIED BY '" +
                                            kReaderPassword + "'");
    ASSERT_TRUE(root) << root.error().message();
    ASSERT_TRUE(adapter.ExecContext(bg, std::string("GRANT SELECT ON src.* TO '") + kReader + "'@'127.0.0.1'"));
  }
  auto reader = open(kReader, kReaderPassword);
  ASSERT_TRUE(reader) << reader.error().message();
  auto t = reader->Table(bg, "src", "choices");
  ASSERT_TRUE(t) << t.error().message();
  for (const auto& c : t->Columns) EXPECT_FALSE(c.OceanChoices) << c.Name;
  // Without this count the loop above would also pass on a table read back with no columns at all.
  EXPECT_EQ(t->Columns.size(), 6u);
}

TEST_F(MySQLStructure, TxTable) {
  auto tx = adapter.BeginTx(bg);
  ASSERT_TRUE(tx) << tx.error().message();
  auto t = adapter.TxTable(bg, *tx, "src", "tree");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->ForeignKeys.size(), 1u);
  EXPECT_EQ(t->ForeignKeys[0].ReferencedTable, "tree");
  // The same transaction is handed on by pointer, where the earlier test passes null. The key of
  // tree refers to tree itself, so the answer is true.
  auto incoming = adapter.HasIncomingForeignKey(bg, &*tx, "src", "tree");
  ASSERT_TRUE(incoming);
  EXPECT_TRUE(*incoming);
  // Reading another database than the connection's is refused before any query.
  auto other = adapter.TxTable(bg, *tx, "tgt", "wide");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "请求的数据库与已选择的连接范围不一致。");
  // The commit comes after the refused read and must still succeed: the refusal leaves the
  // transaction usable.
  ASSERT_TRUE(tx->Commit());
}

}  // namespace
}  // namespace vorn::database
