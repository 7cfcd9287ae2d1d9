// The structure reader on PostgreSQL used as KingbaseES, over the fixture database src.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "database/adapter.h"
#include "database/fake_catalog_test.h"
#include "database/pg_column_facts.h"
#include "database/postgres/driver.h"
#include "platform/json/record.h"
#include "structure/columns.h"
#include "support/databases.h"

namespace vorn::database {
namespace {

using platform::Context;
namespace sql = platform::sql;

// Fixture that opens src as a KingbaseES connection on a PostgreSQL server. The tests compare what
// the adapter reads from the real catalog with literal expectations, so they depend on the exact
// tables of the fixture database.
class PGStructure : public ::testing::Test {
 protected:
  // The engine name selects the KingbaseES path of the adapter, while host, port and user are
  // those of the PostgreSQL server. If opening fails, the fatal assertion stops the test before
  // its body can use an unconnected adapter.
  void SetUp() override {
    VORN_REQUIRE_PG(pg);
    domain::Connection c;
    c.Engine = "KingbaseES";
    c.Host = pg.host;
    c.Port = pg.port;
    c.Username = pg.user;
    c.Databases = {"src"};
    auto a = Open(bg, c, pg.password, "src");
    ASSERT_TRUE(a) << a.error().message();
    adapter = std::move(*a);
    // Kept for the protected-storage test, which builds a second connection of its own from the
    // server's URL.
    server = pg;
  }

  // Takes the schema as well, since the tests read from both public and app. A failed read is
  // noted without ending the test and gives an empty table, so tests that access a column by
  // position check the count first.
  domain::DbTable table(const std::string& schema, const std::string& name) {
    auto t = adapter.Table(bg, schema, name);
    EXPECT_TRUE(t) << schema << "." << name << ": " << (t ? "" : t.error().message());
    return t ? *t : domain::DbTable{};
  }

  Context bg = Context::Background();
  Adapter adapter;
  testsupport::PGServer server;
};

TEST_F(PGStructure, WideTableColumns) {
  const domain::DbTable t = table("public", "wide");
  EXPECT_EQ(t.Kind, "table");
  EXPECT_EQ(t.Comment, "every column kind");
  // The row list must be present but empty: reading the structure gives a list with nothing in it,
  // which is different from no list.
  ASSERT_TRUE(t.Rows);
  EXPECT_TRUE(t.Rows->empty());
  EXPECT_TRUE(t.ForeignKeys.empty());
  ASSERT_EQ(t.Columns.size(), 34u);
  // The first and last names pin the column order, which the lookups by name further down cannot
  // show.
  EXPECT_EQ(t.Columns.front().Name, "id");
  EXPECT_EQ(t.Columns.back().Name, "cid_col");

  // A row may stop early and take the initializers for the rest. No default is written as nullopt,
  // which differs from a default with empty text. Identity and generated are separate facts:
  // ident_always expects both generated and "always", ident_default expects "by_default" but not
  // generated, and doubled is generated with no identity and carries its expression (i8 * 2) in
  // the default.
  const struct {
    std::string name, type;
    bool nullable;
    std::optional<std::string> def;
    bool generated = false;
    std::string identity = "", local = "";
    bool owned = false;
  } cases[] = {
      {"id", "bigint", false, "nextval('wide_id_seq'::regclass)", false, "", "", true},
      // A serial's sequence stops at the int4 maximum: not the sequence shape that is carried.
      {"small_id", "integer", false, "nextval('wide_small_id_seq'::regclass)"},
      {"i8", "bigint", false, "0"},
      {"num", "numeric(12,3)", true, std::nullopt},
      {"txt", "text", true, "'a''b'::text"},
      {"vc", "character varying(20)", true, std::nullopt},
      {"d", "date", true, "CURRENT_DATE"},
      {"t", "time(3) without time zone", true, std::nullopt},
      {"tz", "timestamp with time zone", true, "now()"},
      {"ch", "\"char\"", true, std::nullopt},
      {"b", "pg_catalog.\"bit\"(8)", true, std::nullopt},
      {"vb", "bit varying(16)", true, std::nullopt},
      {"j", "pg_catalog.json", true, std::nullopt},
      {"jb", "jsonb", true, std::nullopt},
      {"arr", "integer[]", true, std::nullopt},
      {"tarr", "text[]", true, std::nullopt},
      {"ident_always", "integer", false, std::nullopt, true, "always"},
      {"ident_default", "integer", false, std::nullopt, false, "by_default"},
      {"doubled", "bigint", true, "(i8 * 2)", true},
      {"o", "oid", true, std::nullopt, false, "", "pg_catalog.oid"},
      {"ov", "pg_catalog.oidvector", true, std::nullopt, false, "", "pg_catalog.oidvector"},
      {"oids", "pg_catalog.oid[]", true, std::nullopt, false, "", "pg_catalog._oid"},
      {"rc", "pg_catalog.regclass", true, std::nullopt},
      {"cid_col", "cid", true, std::nullopt, false, "", "pg_catalog.cid"},
  };
  const auto cols = byName(t);
  for (const auto& c : cases) {
    // Checked first so that an absent column is reported by name, where at() on the next line
    // would only throw.
    ASSERT_TRUE(cols.contains(c.name)) << c.name;
    const domain::Column& got = cols.at(c.name);
    EXPECT_EQ(got.Type, c.type) << c.name;
    EXPECT_EQ(got.Nullable, c.nullable) << c.name;
    EXPECT_EQ(got.DefaultValue, c.def) << c.name;
    EXPECT_EQ(got.Generated, c.generated) << c.name;
    EXPECT_EQ(got.Identity, c.identity) << c.name;
    // The local type is a catalog name and can differ from the displayed one: oids shows
    // pg_catalog.oid[] but has pg_catalog._oid here. It stays empty for ordinary types, and for
    // regclass too.
    EXPECT_EQ(got.PGLocalType, c.local) << c.name;
    EXPECT_EQ(got.OwnedSequence, c.owned) << c.name;
    // Only id is in the primary key. small_id also draws from a sequence and is not nullable, yet
    // it must not be taken for a key column.
    EXPECT_EQ(got.PrimaryKey, c.name == "id") << c.name;
    // The listed columns use built-in types, so there must be no description of a user type. The
    // columns that do have one are covered by UserTypeDependencies.
    EXPECT_FALSE(got.PGType) << c.name;
    EXPECT_EQ(got.PGProtectedStorage, "") << c.name;
  }
  EXPECT_EQ(cols.at("txt").Comment, "free text");
  // The primary key is the only index of this table, so its position in the list is known.
  ASSERT_EQ(t.Indexes.size(), 1u);
  EXPECT_EQ(platform::json::Marshal(t.Indexes[0]).value_or(""),
            R"({"name":"wide_pkey","columns":["id"],"unique":true,"primary":true})");
}

// Checks both the short type name on the column and the description attached to it. For an array
// the description is that of the element type with an array flag: feelings is mood[] but names
// mood. A domain that adds nothing carries its plain base, as label_text does with character
// varying(40), and posint must leave that out.
TEST_F(PGStructure, UserTypeDependencies) {
  const auto cols = byName(table("public", "wide"));
  const struct {
    std::string column, type, json;
  } cases[] = {
      {"feeling", "mood", R"({"namespace":"public","name":"mood","kind":"enum","labels":["sad","ok","happy"]})"},
      {"feelings", "mood[]",
       R"({"namespace":"public","name":"mood","kind":"enum","array":true,"labels":["sad","ok","happy"]})"},
      // A CHECK constraint makes the domain more than its base type.
      {"pos", "posint", R"({"namespace":"public","name":"posint","kind":"domain"})"},
      {"lbl", "label_text",
       R"x({"namespace":"public","name":"label_text","kind":"domain","plainBase":"character varying(40)"})x"},
      {"addr", "address", R"({"namespace":"public","name":"address","kind":"composite"})"},
  };
  for (const auto& c : cases) {
    const domain::Column& got = cols.at(c.column);
    EXPECT_EQ(got.Type, c.type) << c.column;
    // Has to be fatal, because the description is dereferenced on the next line.
    ASSERT_TRUE(got.PGType) << c.column;
    EXPECT_EQ(platform::json::Marshal(*got.PGType).value_or(""), c.json) << c.column;
    EXPECT_FALSE(got.OwnedSequence) << c.column;
  }
}

TEST_F(PGStructure, OwnedSequencesInEverySchema) {
  // The default names the sequence the way the server prints it: bare on the search path,
  // schema-qualified elsewhere. Both must be recognised.
  const auto orders = table("app", "orders");
  // Guards the access to the first column below, as a failed read returns a table without columns.
  ASSERT_FALSE(orders.Columns.empty());
  EXPECT_EQ(orders.Columns[0].DefaultValue, "nextval('app.orders_id_seq'::regclass)");
  EXPECT_TRUE(orders.Columns[0].OwnedSequence);
  EXPECT_TRUE(byName(table("public", "wide")).at("id").OwnedSequence);

  // A sequence that a second default also draws from is not the column's own.
  const auto shared = byName(table("public", "shared_a"));
  // The default has the same form as that of an owned sequence, so its text alone cannot settle
  // ownership. The reader must also find out who else uses shared_seq.
  EXPECT_EQ(shared.at("id").DefaultValue, "nextval('shared_seq'::regclass)");
  EXPECT_FALSE(shared.at("id").OwnedSequence);
  EXPECT_FALSE(shared.at("other").OwnedSequence);
}

TEST_F(PGStructure, IndexKinds) {
  // Covers which indexes may be treated as plain ones over whole columns. The partial flag is
  // wider than a WHERE clause: it also marks hash, expression and included-column indexes. A
  // unique index can carry it as well, as indexed_nnd does, so a caller that looks for a usable
  // key has to check both flags.
  const domain::DbTable t = table("public", "indexed");
  std::vector<std::string> got;
  for (const auto& ix : t.Indexes) got.push_back(platform::json::Marshal(ix).value_or(""));
  // The order is fixed here and follows the index names. indexed_lower has an empty column list
  // because an expression is not a column. indexed_include lists payload next to a, and only the
  // partial flag tells it from an ordinary index over both.
  EXPECT_THAT(got, ::testing::ElementsAre(
                       R"({"name":"indexed_a_uq","columns":["a"],"unique":true})",
                       R"({"name":"indexed_ab","columns":["a","b"],"unique":false})",
                       R"({"name":"indexed_hash","columns":["txt"],"unique":false,"partial":true})",
                       R"({"name":"indexed_include","columns":["a","payload"],"unique":false,"partial":true})",
                       R"({"name":"indexed_lower","columns":[],"unique":false,"partial":true})",
                       R"({"name":"indexed_mixed","columns":["a","b"],"unique":false,"partial":true})",
                       R"({"name":"indexed_nnd","columns":["b"],"unique":true,"partial":true})",
                       R"({"name":"indexed_partial","columns":["b"],"unique":false,"partial":true})",
                       R"({"name":"indexed_pkey","columns":["id"],"unique":true,"primary":true})"));
}

TEST_F(PGStructure, ForeignKeys) {
  // The three cases are a key over two columns, a key that crosses from app into public, and a key
  // that refers to its own table. The referenced schema is spelled out even when it is the table's
  // own.
  const struct {
    std::string schema, table, json;
  } cases[] = {
      {"public", "accounts",
       R"({"name":"accounts_customer_fk","columns":["region","code"],"referencedSchema":"public",)"
       R"("referencedTable":"customers","referencedColumns":["region","code"]})"},
      {"app", "orders",
       R"({"name":"orders_customer_fk","columns":["customer_id"],"referencedSchema":"public",)"
       R"("referencedTable":"customers","referencedColumns":["id"]})"},
      {"public", "tree",
       R"({"name":"tree_parent_fk","columns":["parent_id"],"referencedSchema":"public",)"
       R"("referencedTable":"tree","referencedColumns":["id"]})"},
  };
  for (const auto& c : cases) {
    const domain::DbTable t = table(c.schema, c.table);
    ASSERT_EQ(t.ForeignKeys.size(), 1u) << c.table;
    EXPECT_EQ(platform::json::Marshal(t.ForeignKeys[0]).value_or(""), c.json);
  }

  // A table that does not exist has no incoming keys, so missing expects a successful false.
  // Table() differs here and returns an error for an unknown name.
  const struct {
    std::string table;
    bool want;
  } incoming[] = {{"customers", true}, {"tree", true}, {"accounts", false}, {"plain", false}, {"missing", false}};
  for (const auto& c : incoming) {
    auto got = adapter.HasIncomingForeignKey(bg, nullptr, "public", c.table);
    ASSERT_TRUE(got) << c.table << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.table;
  }
}

// A materialized view is reported with the same kind as an ordinary view and with no indexes, so a
// caller cannot tell the two apart by these fields.
TEST_F(PGStructure, RelationKinds) {
  const domain::DbTable view = table("public", "wide_view");
  EXPECT_EQ(view.Kind, "view");
  EXPECT_EQ(view.Comment, "positive rows");
  // PostgreSQL prints a definition in its own layout and leaves out the schema of names on the
  // search path, so only the fragment with the bare table name is compared.
  EXPECT_THAT(view.Definition, ::testing::HasSubstr("FROM wide"));
  EXPECT_TRUE(view.Indexes.empty());
  ASSERT_EQ(view.Columns.size(), 2u);
  EXPECT_FALSE(view.Columns[0].OwnedSequence);

  const domain::DbTable mat = table("public", "wide_mat");
  EXPECT_EQ(mat.Kind, "view");
  EXPECT_THAT(mat.Definition, ::testing::HasSubstr("FROM wide"));
  EXPECT_TRUE(mat.Indexes.empty());

  const domain::DbTable events = table("public", "events");
  EXPECT_EQ(events.Kind, "table");
  ASSERT_EQ(events.Columns.size(), 2u);
  // The primary key spans both columns, and the flag has to be set on each of them, not just on
  // the leading one.
  EXPECT_TRUE(events.Columns[0].PrimaryKey);
  EXPECT_TRUE(events.Columns[1].PrimaryKey);

  // No schema: the connection's current one.
  auto current = adapter.Table(bg, "", "plain");
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->Columns.size(), 2u);
}

// There are two kinds of refusal. An empty name or one with a null character is rejected for its
// form, with a message that names no table. Other names are looked up and reported as not
// existing. The name with a semicolon belongs to the second kind: it is taken whole as a name and
// no part of it is run as SQL.
TEST_F(PGStructure, RefusedNames) {
  const struct {
    std::string schema, name, want;
  } cases[] = {
      {"public", "nope", "表 public.nope 不存在: sql: no rows in result set"},
      {"nowhere", "wide", "表 nowhere.wide 不存在: sql: no rows in result set"},
      {"public", "", "表名称不能为空或包含空字符。"},
      {"public", std::string("wi\0de", 5), "表名称不能为空或包含空字符。"},
      {"public", "wide; DROP TABLE public.plain", "表 public.wide; DROP TABLE public.plain 不存在: sql: no rows in result set"},
  };
  // The message is compared whole, so both the form of the name and the cause after the colon are
  // fixed by this test.
  for (const auto& c : cases) {
    auto got = adapter.Table(bg, c.schema, c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The cause must survive the added message text, so that callers can test for a missing table
  // with Is() without comparing strings.
  auto missing = adapter.Table(bg, "public", "nope");
  EXPECT_TRUE(missing.error().Is(platform::ErrNoRows));
}

TEST_F(PGStructure, TxTableReadsInsideTheTransaction) {
  auto tx = adapter.BeginTx(bg);
  ASSERT_TRUE(tx) << tx.error().message();
  // The table is created inside the open transaction and never committed, so only reads that go
  // through tx can see it. bigserial gives a bigint sequence, which is the shape recognised as
  // owned, unlike the integer one of small_id in wide.
  ASSERT_TRUE(tx->ExecContext(bg, "CREATE TABLE public.vorn_structure_tx_only (k bigserial PRIMARY KEY, v text)"));
  auto inside = adapter.TxTable(bg, *tx, "public", "vorn_structure_tx_only");
  ASSERT_TRUE(inside) << inside.error().message();
  ASSERT_EQ(inside->Columns.size(), 2u);
  EXPECT_TRUE(inside->Columns[0].OwnedSequence);
  EXPECT_TRUE(inside->Columns[0].PrimaryKey);
  // Passing the transaction matters: the new table is visible only there. Nothing refers to it
  // yet, so the answer is false.
  auto incoming = adapter.HasIncomingForeignKey(bg, &*tx, "public", "vorn_structure_tx_only");
  ASSERT_TRUE(incoming);
  EXPECT_FALSE(*incoming);
  // The same read without the transaction must fail, which proves that TxTable did not simply use
  // another connection.
  EXPECT_FALSE(adapter.Table(bg, "public", "vorn_structure_tx_only"));
  // PostgreSQL undoes CREATE TABLE on rollback, so the table leaves no trace and the test can be
  // repeated.
  ASSERT_TRUE(tx->Rollback());
}

// Only the ordinary table qualifies. The other relations, a view and an unknown name among them,
// give a successful false, so a caller must look at the value and not just at whether the call
// succeeded.
TEST_F(PGStructure, LocalFieldUpdateTargetWithoutTransaction) {
  const struct {
    std::string table;
    bool want;
  } cases[] = {
      {"plain", true},     {"scratch", false},  {"audited", false}, {"ruled", false},   {"secured", false},
      {"events", false},   {"parent_t", false}, {"child_t", false}, {"wide_view", false}, {"missing", false},
  };
  for (const auto& c : cases) {
    // The null transaction and the two empty strings select the check without a compatibility
    // mode. The next test passes "mysql" inside a transaction and gets an error for the same
    // table.
    auto got = adapter.CheckLocalFieldUpdateTarget(bg, nullptr, "public", c.table, "", "");
    ASSERT_TRUE(got) << c.table << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.table;
  }
}

// plain is accepted by the check without a transaction, so the failure here comes from the mode
// and not from the table.
TEST_F(PGStructure, LocalFieldUpdateTargetInTransactionNeedsTheMode) {
  auto tx = adapter.BeginTx(bg);
  ASSERT_TRUE(tx);
  // This server has no compatibility mode to re-read: the check fails rather than answer true.
  auto got = adapter.CheckLocalFieldUpdateTarget(bg, &*tx, "public", "plain", "v", "mysql");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("database_mode"));
  // Rollback is used because PostgreSQL accepts it even after a failed statement has aborted the
  // transaction.
  ASSERT_TRUE(tx->Rollback());
}

TEST_F(PGStructure, ProtectedTargetChecksNeedABaselineAndATransaction) {
  auto tx = adapter.BeginTx(bg);
  ASSERT_TRUE(tx);
  // The local server is no verified build: both checks refuse without asking it.
  auto p = adapter.CheckPGProtectedTarget(bg, &*tx, "PostgreSQL 15", "");
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  auto s = adapter.CheckOpenGaussSparseTarget(bg, &*tx, "PostgreSQL 15", "A");
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  auto none = adapter.CheckPGProtectedTarget(bg, nullptr, "KingbaseES V008R030C011", "mysql");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The protected-storage queries of a verified KingbaseES build, run against this server's real
// catalog: only the build's version and mode are presented by a stand-in.
TEST_F(PGStructure, ProtectedStorageQueriesOnARealCatalog) {
  auto connector = postgres::NewConnector(server.url("src"));
  ASSERT_TRUE(connector) << connector.error().message();
  sql::DB real = sql::DB::OpenDB(*connector);
  const std::string table = "vorn_structure_protected" + testsupport::runSuffix();
  // The order counts: drop a leftover, create the table, then alter it. Setting n_distinct stores
  // an option on the column tuned, and varchar(4) gives sized a type modifier. These are the two
  // properties that later keep a column from being verified, while the column plain has neither.
  for (const std::string& q : {"DROP TABLE IF EXISTS public." + table,
                               "CREATE TABLE public." + table + " (plain bytea, tuned bytea, sized varchar(4))",
                               "ALTER TABLE public." + table + " ALTER COLUMN tuned SET (n_distinct = 5)"})
    ASSERT_TRUE(real.ExecContext(bg, q)) << q;

  for (const std::string engine : {"KingbaseES", "openGauss"}) {
    // Stands between the reader and the server. Questions about version and mode are answered
    // here, and other queries go to the real database with their arguments unchanged. The lambda
    // holds engine and the connection by reference, so build must not outlive the loop body.
    testing::FakeCatalog build([&](const std::string& q, const std::vector<sql::Value>& args) {
      using testing::one;
      // Must be tested before the query is forwarded, as the real server would answer with its own
      // PostgreSQL version and the build would not be recognised.
      if (testing::contains(q, "pg_catalog.version()"))
        return one({sql::Value(engine == "KingbaseES" ? "KingbaseES V008R030C011"
                                                       : "(openGauss-lite 7.0.0-RC1 build 10d38387) x")});
      // The mode has to fit the engine just as the version does: mysql for KingbaseES and A for
      // openGauss.
      if (testing::contains(q, "SHOW ")) return one({sql::Value(engine == "KingbaseES" ? "mysql" : "A")});
      testing::FakeResult out;
      auto rows = real.QueryContext(bg, q, args);
      // The server's error is handed back as the result of the query, so the reader meets it as it
      // would on a direct connection. The openGauss case relies on this for gs_encrypted_columns.
      if (!rows) return testing::FakeResult{.error = rows.error()};
      // Taken from the result and not from the first row, so the width is right even when no row
      // comes back.
      out.columns = static_cast<int>(rows->Columns().size());
      while (rows->Next()) out.rows.push_back(rows->Values());
      // Next() returns false both at the end and on a failure, and only Err() tells them apart.
      // Without this check a broken read would pass as a short result.
      if (auto st = rows->Err(); !st) return testing::FakeResult{.error = st.error()};
      return out;
    });
    // The local server has no protected types: the columns are declared so here.
    std::vector<domain::Column> columns = {{.Name = "plain", .Type = "pg_catalog.byteawithoutordercol"},
                                           {.Name = "tuned", .Type = "pg_catalog.byteawithoutordercol"},
                                           {.Name = "sized", .Type = "pg_catalog.byteawithoutorderwithequalcol"}};
    // The reader writes its finding into columns, matching them to the real table by name. The
    // vector is built anew for each engine so that no finding carries over. A column that cannot
    // be verified is still a success, as the assertion on the next line requires.
    auto st = readPGProtectedStorage(bg, engine, queryer(build.db()), "public", table, columns);
    ASSERT_TRUE(st) << engine << ": " << st.error().message();
    if (engine == "KingbaseES") {
      // The declared type is the same as that of tuned, so the different outcome can only come
      // from the attribute options in the real catalog.
      EXPECT_EQ(columns[0].PGProtectedStorage, "bare");
      EXPECT_EQ(columns[1].PGProtectedStorage, "unverified");  // attribute options set
      EXPECT_EQ(columns[2].PGProtectedStorage, "unverified");  // a type modifier
    } else {
      // No readable gs_encrypted_columns here: nothing can be verified.
      for (const auto& c : columns) EXPECT_EQ(c.PGProtectedStorage, "unverified") << c.Name;
    }
  }
  ASSERT_TRUE(real.ExecContext(bg, "DROP TABLE public." + table));
  (void)real.Close();
}

}  // namespace
}  // namespace vorn::database
