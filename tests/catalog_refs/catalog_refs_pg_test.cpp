// Catalog references captured on a source database and verified on a target database of the
// same PostgreSQL cluster (standing in for KingbaseES; roles are shared by both). A third
// database differs on purpose: default collation C, an altered "simple" text-search
// configuration and an overloaded starts_with in pg_catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "database/adapter.h"
#include "database/catalog_callables.h"
#include "database/catalog_refs.h"
#include "database/postgres/driver.h"
#include "domain/catalog_reference.h"
#include "platform/crypto/hash.h"
#include "platform/sql/db.h"
#include "support/servers.h"

namespace vorn::database {
namespace {

using domain::PGCatalogReference;
using platform::Context;
namespace sql = platform::sql;

// Follows catalog values from one database to another. `capture` reads an expression the way the
// row reader would and lets addPGCatalogReferences replace the raw identifier with a portable
// reference where it can; otherwise the raw text stays. VerifyPGCatalogReference then looks the
// reference up on a target and returns the identifier used there, or an error. The suite prepares
// three databases once under a lock, and each test works in a schema of its own name in all three.
// Expected identifiers are read with plain SQL on the database in question.
constexpr const char* kSrc = "vorn_catref_src";
constexpr const char* kTgt = "vorn_catref_tgt";
constexpr const char* kAlt = "vorn_catref_alt";

// An ASSERT here ends this helper and not its caller. A failed statement is recorded as a fatal
// failure, but the code that called `must` or `exec` carries on with its next line.
void must(const platform::Result<sql::ExecResult>& r, const std::string& what) {
  ASSERT_TRUE(r) << what << ": " << r.error().message();
}

class CatalogRefsPG : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pg = testsupport::pgServer();
    if (!pg) return;
    auto connector = postgres::NewConnector(pg->url("postgres"));
    ASSERT_TRUE(connector) << connector.error().message();
    sql::DB admin = sql::DB::OpenDB(*connector);
    auto bg = Context::Background();
    // Test processes run in parallel: one at a time prepares the shared databases.
    auto conn = admin.Connection(bg);
    ASSERT_TRUE(conn) << conn.error().message();
    // hashtext turns the name into the integer key the lock function needs. The unlock at the end
    // has to use the same text to reach the same key.
    must(conn->ExecContext(bg, "SELECT pg_advisory_lock(hashtext('vorn_catref_setup'))"), "lock");
    // Only template0 may be copied with a locale other than its own, so the database with
    // collation C names it as its template.
    const std::pair<const char*, const char*> dbs[] = {
        {kSrc, ""}, {kTgt, ""}, {kAlt, " TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'"}};
    for (const auto& [name, how] : dbs) {
      std::int64_t exists = 0;
      ASSERT_TRUE(conn->QueryRowContext(bg, "SELECT count(*) FROM pg_database WHERE datname = $1", {name})
                      .Scan(exists));
      // The name is joined into the text because CREATE DATABASE takes no bind parameters, and it
      // has to be guarded by the count above because there is no IF NOT EXISTS form.
      if (!exists) must(conn->ExecContext(bg, std::string("CREATE DATABASE ") + name + how), name);
    }
    auto altConnector = postgres::NewConnector(pg->url(kAlt));
    ASSERT_TRUE(altConnector);
    // Text-search configurations and functions belong to a single database, so these changes need
    // a connection to that database and leave source and target as they were.
    sql::DB alt = sql::DB::OpenDB(*altConnector);
    // Just the asciiword token is mapped anew, and running this again sets the same mapping, so an
    // already prepared database needs no check.
    must(alt.ExecContext(bg, "ALTER TEXT SEARCH CONFIGURATION pg_catalog.simple "
                             "ALTER MAPPING FOR asciiword WITH english_stem"),
         "alter simple");
    // The integer version stands beside the built-in one for text, which stays unchanged. From
    // then on the bare name is ambiguous in this database, while the name with its argument types
    // is not.
    must(alt.ExecContext(bg, "CREATE OR REPLACE FUNCTION pg_catalog.starts_with(integer, integer) "
                             "RETURNS boolean LANGUAGE sql IMMUTABLE AS 'SELECT $1 < $2'"),
         "overload starts_with");
    (void)alt.Close();
    must(conn->ExecContext(bg, "SELECT pg_advisory_unlock(hashtext('vorn_catref_setup'))"), "unlock");
    (void)conn->Close();
    (void)admin.Close();
  }

  void SetUp() override {
    auto pg = testsupport::pgServer();
    if (!pg) return;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // The name is in lower case because PostgreSQL folds unquoted identifiers, and the tests
    // compare this string with the schema name read from the catalog. The Regclass test, for
    // example, works in ct_regclass, apart from tests running beside it.
    schema = "ct_" + name;
    for (auto [db, adapter] : {std::pair{kSrc, &src}, std::pair{kTgt, &tgt}, std::pair{kAlt, &alt}}) {
      domain::Connection c{.Engine = "KingbaseES", .Host = pg->host, .Port = pg->port,
                           .Username = pg->user, .Databases = {db}};
      auto a = Open(bg, c, pg->password, db);
      ASSERT_TRUE(a) << a.error().message();
      *adapter = std::move(*a);
      // A run that was cut short may have left its schema behind, so it is dropped before it is
      // created.
      exec(*adapter, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
      exec(*adapter, "CREATE SCHEMA " + schema);
    }
  }

  void TearDown() override {
    for (Adapter* a : {&src, &tgt, &alt}) {
      // An adapter that was never opened still has an empty engine name and is passed over, so
      // tear-down also works after a set-up that stopped halfway.
      if (!a->engine().empty()) (void)a->ExecContext(bg, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    }
    // Roles belong to the whole cluster, so dropping them through one database removes them for
    // all three.
    for (const auto& role : roles) (void)src.ExecContext(bg, "DROP ROLE IF EXISTS " + role);
  }

  // Statements with the test's schema written as S.
  void exec(Adapter& a, std::string statement) {
    // In Regclass, "S.plain" becomes "ct_regclass.plain". The inserted name has no capital
    // letters, so the search cannot find its own output and the loop ends. A capital S followed by
    // a dot is replaced wherever it stands, inside quoted text too, so statements must not hold
    // one by chance.
    for (size_t at; (at = statement.find("S.")) != std::string::npos;)
      statement.replace(at, 2, schema + ".");
    must(a.ExecContext(bg, statement), statement);
  }
  void execAll(std::initializer_list<Adapter*> dbs, std::initializer_list<std::string> statements) {
    for (Adapter* a : dbs)
      for (const auto& s : statements) exec(*a, s);
  }
  std::string withSchema(std::string text) {
    for (size_t at; (at = text.find("S.")) != std::string::npos;) text.replace(at, 2, schema + ".");
    return text;
  }
  void role(const std::string& name, const std::string& options = "") {
    // The name is noted before the role is created, so tear-down drops it even if a later step
    // fails. Names with capitals have to be passed with their SQL quotes, since the text goes into
    // the statements unchanged.
    roles.push_back(name);
    exec(src, "DROP ROLE IF EXISTS " + name);
    exec(src, "CREATE ROLE " + name + " " + options);
  }

  std::string one(Adapter& a, const std::string& query) {
    auto rows = a.QueryContext(bg, withSchema(query));
    EXPECT_TRUE(rows) << query << ": " << rows.error().message();
    // The marker keeps a query without rows apart from one that returned an empty string.
    if (!rows || !rows->Next()) return "<none>";
    std::string v;
    EXPECT_TRUE(rows->Scan(v));
    return v;
  }

  // The value of `expr`, read as the row reader reads a column of `type`, after capture.
  // "NULL" for a NULL value.
  std::string capture(Adapter& a, const std::string& expr, const std::string& type) {
    // The type name is split into a kind and an array flag, so "regclass[]" is treated as kind
    // regclass with the flag set.
    const auto column = domain::PGCatalogReferenceColumn(type);
    const std::string x = "CAST((" + withSchema(expr) + ") AS pg_catalog." + type + ")";
    // The raw form depends on the type: a plain identifier is read as its number, so float8 gives
    // 701, and an array of them as the hex of its binary form. A privilege item is read as its
    // printed text, and an array of those as JSON that holds the dimensions beside the elements.
    std::string projection;
    // The CASE keeps a NULL array NULL. json_build_array would otherwise wrap two nulls into a
    // text that is not NULL. The dimensions go along because the JSON list alone loses the lower
    // bounds.
    if (column.Kind == "aclitem" && column.Array)
      projection = "CASE WHEN " + x + " IS NOT NULL THEN CAST(pg_catalog.json_build_array(pg_catalog.array_dims(" +
                   x + "), pg_catalog.array_to_json(" + x + ")) AS text) END";
    else if (column.Kind == "aclitem")
      projection = "CAST(" + x + " AS text)";
    else if (column.Array)
      projection = "pg_catalog.encode(pg_catalog.array_send(" + x + "), 'hex')";
    else
      projection = "CAST(CAST(" + x + " AS pg_catalog.oid) AS text)";
    auto rows = a.QueryContext(bg, "SELECT " + projection);
    EXPECT_TRUE(rows) << expr << ": " << rows.error().message();
    if (!rows || !rows->Next()) return "<none>";
    std::optional<std::string> raw;
    EXPECT_TRUE(rows->Scan(raw));
    (void)rows->Close();
    // One row with one column "v" stands in for a page of query results. The next call changes the
    // page in place, so the outcome is read back from it.
    std::vector<domain::Row> page{{{"v", raw ? platform::json::Value(*raw) : platform::json::Value()}}};
    auto st = addPGCatalogReferences(a, bg, a.on(nullptr), page,
                                     {{"v", {.kind = column.Kind, .array = column.Array}}});
    // Success here does not mean that the value was captured. A value that cannot be captured is
    // left as it was, which is why callers compare the text or try to parse it.
    EXPECT_TRUE(st) << expr << ": " << st.error().message();
    const auto& v = page[0]["v"];
    return v.isNull() ? "NULL" : std::string(v.asString());
  }

  PGCatalogReference captured(Adapter& a, const std::string& expr, const std::string& type) {
    // Used where capture has to succeed: raw text left in place fails to parse and is shown in the
    // failure. The test then goes on with an empty reference.
    const std::string wire = capture(a, expr, type);
    auto ref = domain::ReadPGCatalogReference(wire);
    EXPECT_TRUE(ref) << expr << " was not captured: " << wire;
    return ref.value_or(PGCatalogReference{});
  }

  Context bg = Context::Background();
  std::string schema;
  Adapter src, tgt, alt;
  std::vector<std::string> roles;
};

// This is a macro because an ASSERT returns from the function it is written in, which has to be
// the test body itself.
#define REQUIRE_PG()      \
  VORN_REQUIRE_PG(pg);    \
  (void)pg;               \
  ASSERT_FALSE(HasFatalFailure())

constexpr const char* kUnverifiable = "目录对象不在可核验的类型或定义范围内";
// A missing object and one with another definition give this same message, so the cases below that
// expect it cannot tell the two apart.
constexpr const char* kDiffers = "目标引用对象不存在，或定义与来源不一致";

TEST_F(CatalogRefsPG, Regclass) {
  REQUIRE_PG();
  // Each table but the first adds one feature to a simple shape, such as a check, a foreign key, a
  // trigger, a default or a partial index, so a refusal can be traced to it. The primary key and
  // the unique column of the first table are no obstacle to capture.
  execAll({&src, &tgt},
          {"CREATE TABLE S.plain (id int4 PRIMARY KEY, code text UNIQUE, note varchar(20))",
           "CREATE TABLE S.chk (id int PRIMARY KEY, v int CHECK (v > 0))",
           "CREATE TABLE S.fk (id int PRIMARY KEY, p int REFERENCES S.plain (id))",
           "CREATE TABLE S.trg (id int PRIMARY KEY)",
           "CREATE FUNCTION S.noop() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'",
           "CREATE TRIGGER trg BEFORE INSERT ON S.trg FOR EACH ROW EXECUTE FUNCTION S.noop()",
           "CREATE TABLE S.dflt (id int PRIMARY KEY, v int DEFAULT 1)",
           "CREATE TABLE S.ident (id int GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY)",
           "CREATE TABLE S.gen (id int PRIMARY KEY, v int GENERATED ALWAYS AS (id * 2) STORED)",
           "CREATE TABLE S.part (id int PRIMARY KEY, v int)",
           "CREATE INDEX part_v ON S.part (v) WHERE v > 0",
           "CREATE TYPE S.mood AS ENUM ('ok')",
           "CREATE TABLE S.usertype (id int PRIMARY KEY, m S.mood)",
           "CREATE TABLE S.parent (id int)",
           "CREATE TABLE S.child () INHERITS (S.parent)",
           "CREATE UNLOGGED TABLE S.unlogged (id int)",
           "CREATE VIEW S.v AS SELECT 1 AS one"});
  const struct {
    const char* table;
    bool captured;
  } cases[] = {
      {"S.plain", true},         {"S.chk", false},    {"S.fk", false},
      {"S.trg", false},          {"S.dflt", false},   {"S.ident", false},
      {"S.gen", false},          {"S.part", false},   {"S.usertype", false},
      {"S.parent", false},       {"S.child", false},  {"S.unlogged", false},
      {"S.v", false},            {"pg_catalog.pg_class", false},
      {"information_schema.sql_features", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string expr = std::string("'") + c.table + "'::regclass";
    const std::string value = capture(src, expr, "regclass");
    if (!c.captured) {
      // A refused table is not an error: the value has to be exactly the number that was read.
      EXPECT_EQ(value, one(src, "SELECT CAST(" + expr + "::oid AS text)"));
      continue;
    }
    auto ref = domain::ReadPGCatalogReference(value);
    ASSERT_TRUE(ref) << value;
    EXPECT_EQ(ref->Schema, schema);
    EXPECT_EQ(ref->Name, "plain");
    auto oid = VerifyPGCatalogReference(tgt, bg, nullptr, *ref, "");
    ASSERT_TRUE(oid) << oid.error().message();
    // Each database numbers its own objects, so the expected identifier is read on the target.
    // Carrying the source's number over could point to another table or to none.
    EXPECT_EQ(*oid, one(tgt, "SELECT CAST(" + expr + "::oid AS text)"));
  }

  // A NULL stays NULL; an identifier naming nothing stays as read.
  EXPECT_EQ(capture(src, "NULL", "regclass"), "NULL");
  // The number fits an unsigned 32-bit identifier but lies above the signed limit of 2147483647,
  // so handling it as a signed 32-bit value would change it.
  EXPECT_EQ(capture(src, "4000000000::oid", "regclass"), "4000000000");

  // Arrays are captured only when every element is.
  auto arr = domain::ReadPGCatalogReferenceArray(
      capture(src, "ARRAY['S.plain'::regclass, NULL]", "regclass[]"), "regclass");
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->Elements->size(), 2u);
  // A NULL element stays in its place as an empty entry, so the positions of the others do not
  // shift.
  EXPECT_FALSE((*arr->Elements)[1]);
  // One element that cannot be captured leaves the whole array in its raw hex form, even though
  // the other could be captured alone.
  EXPECT_EQ(capture(src, "ARRAY['S.plain'::regclass, 'S.chk'::regclass]", "regclass[]"),
            one(src, "SELECT pg_catalog.encode(pg_catalog.array_send(ARRAY['S.plain'::regclass, "
                     "'S.chk'::regclass]), 'hex')"));
}

TEST_F(CatalogRefsPG, RegclassVerification) {
  REQUIRE_PG();
  auto create = [&](Adapter& a, const std::string& name, const std::string& code = "text") {
    exec(a, "CREATE TABLE S." + name + " (id int4 PRIMARY KEY, code " + code + ", note varchar(20))");
  };
  // The target list leaves out "missing", so that reference can be captured on the source but has
  // nothing to match on the target.
  for (const char* name : {"same", "extra_index", "collated", "missing", "rebuilt"}) create(src, name);
  for (const char* name : {"same", "extra_index", "collated", "rebuilt"}) create(tgt, name);
  exec(tgt, "CREATE INDEX extra_note ON S.extra_index (note)");
  // The column type stays text and only its collation changes, so this case fails if the
  // definition compared covers types alone.
  exec(tgt, "ALTER TABLE S.collated ALTER COLUMN code TYPE text COLLATE \"POSIX\"");
  create(alt, "same");

  // The reference is captured from the source anew on each call, so it describes the source table
  // at that moment.
  auto ref = [&](const std::string& name) { return captured(src, "'S." + name + "'::regclass", "regclass"); };
  const struct {
    const char* table;
    Adapter* target;
    const char* error;
  } cases[] = {
      {"same", &tgt, nullptr},
      {"extra_index", &tgt, kDiffers},
      {"collated", &tgt, kDiffers},
      {"missing", &tgt, kDiffers},
      {"same", &alt, kDiffers},  // another database default collation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto got = VerifyPGCatalogReference(*c.target, bg, nullptr, ref(c.table), "");
    if (!c.error) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  // At write time the table is locked for the rest of the transaction and must still be the
  // object the preview found.
  const PGCatalogReference rebuilt = ref("rebuilt");
  // With no transaction and an empty expected identifier this is the preview step. Its result is
  // handed to the write step below as the object that must still be there.
  auto preview = VerifyPGCatalogReference(tgt, bg, nullptr, rebuilt, "");
  ASSERT_TRUE(preview) << preview.error().message();
  {
    // The block limits how long the transaction lives. The DROP TABLE after it runs outside this
    // transaction and needs an exclusive lock, so it would wait while this one is held.
    auto tx = tgt.BeginTx(bg);
    ASSERT_TRUE(tx);
    auto oid = VerifyPGCatalogReference(tgt, bg, &*tx, rebuilt, *preview);
    ASSERT_TRUE(oid) << oid.error().message();
    std::string mode;
    ASSERT_TRUE(tx->QueryRowContext(bg, "SELECT mode FROM pg_catalog.pg_locks WHERE pid = pg_backend_pid() AND "
                                        "relation = CAST($1 AS pg_catalog.oid)",
                                    {*oid})
                    .Scan(mode));
    // This mode keeps others from altering or dropping the table but allows ordinary reads and row
    // changes. The query runs inside the transaction because the lock is looked up under its own
    // process id.
    EXPECT_EQ(mode, "ShareUpdateExclusiveLock");
  }
  exec(tgt, "DROP TABLE S.rebuilt");
  // The new table has the same definition, so the reference alone would still match. Only the
  // identifier kept from the preview shows that it is another object.
  create(tgt, "rebuilt");
  {
    auto tx = tgt.BeginTx(bg);
    ASSERT_TRUE(tx);
    auto oid = VerifyPGCatalogReference(tgt, bg, &*tx, rebuilt, *preview);
    ASSERT_FALSE(oid);
    EXPECT_EQ(oid.error().message(), "目标引用对象在预览后已被重建");
  }
  {
    auto tx = tgt.BeginTx(bg);
    ASSERT_TRUE(tx);
    auto oid = VerifyPGCatalogReference(tgt, bg, &*tx, ref("missing"), "");
    ASSERT_FALSE(oid);
    // With a transaction the table is locked first, so a missing one fails at that step and with
    // other words than in the preview above.
    EXPECT_EQ(oid.error().message(), "无法锁定目标引用对象");
  }

  // A reference that is not valid is refused before any lookup.
  PGCatalogReference system = ref("same");
  // Only the schema is changed, on a reference that verifies otherwise, so the refusal can come
  // from nothing else.
  system.Schema = "pg_toast";
  auto got = VerifyPGCatalogReference(tgt, bg, nullptr, system, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnverifiablePGReference));
  EXPECT_EQ(got.error().message(), kUnverifiable);
}

TEST_F(CatalogRefsPG, Regtype) {
  REQUIRE_PG();
  // The enum shares its name with the built-in int4, so a capture that went by the bare name would
  // mistake one for the other.
  execAll({&src}, {"CREATE DOMAIN S.posint AS int4 CHECK (VALUE > 0)", "CREATE TYPE S.int4 AS ENUM ('x')"});
  // The raw column has three states: nullptr expects a capture, a number expects exactly that
  // text, and an empty string expects the raw value without fixing it, because user types and
  // whole arrays have no number to write down here.
  const struct {
    const char* expr;
    const char* type;
    const char* raw;  // nullptr: captured
  } cases[] = {
      {"'int4'::regtype", "regtype", nullptr},
      {"'varchar'::regtype", "regtype", nullptr},
      {"'float8'::regtype", "regtype", "701"},
      {"'int4[]'::regtype", "regtype", "1007"},
      {"'S.posint'::regtype", "regtype", ""},
      {"'S.int4'::regtype", "regtype", ""},
      {"ARRAY['int4'::regtype, NULL]", "regtype[]", nullptr},
      {"'{{int4,text},{bool,int8}}'::regtype[]", "regtype[]", nullptr},
      {"'{}'::regtype[]", "regtype[]", nullptr},
      {"'[0:1]={int4,float8}'::regtype[]", "regtype[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    const std::string value = capture(src, c.expr, c.type);
    const bool array = std::string(c.type).ends_with("[]");
    if (c.raw) {
      const std::string raw = array ? one(src, std::string("SELECT pg_catalog.encode(pg_catalog.array_send(") +
                                                   c.expr + "), 'hex')")
                                    : one(src, std::string("SELECT CAST(") + c.expr + "::oid AS text)");
      if (*c.raw) {
        EXPECT_EQ(raw, c.raw);
      }
      EXPECT_EQ(value, raw);
      continue;
    }
    // Single values and arrays end up in one list, with NULL elements passed over, so the check
    // against the target is written once.
    std::vector<PGCatalogReference> refs;
    if (array) {
      auto arr = domain::ReadPGCatalogReferenceArray(value, "regtype");
      ASSERT_TRUE(arr) << value;
      for (const auto& e : *arr->Elements)
        if (e) refs.push_back(*e);
    } else {
      auto ref = domain::ReadPGCatalogReference(value);
      ASSERT_TRUE(ref) << value;
      refs.push_back(*ref);
    }
    for (const auto& ref : refs) {
      auto oid = VerifyPGCatalogReference(tgt, bg, nullptr, ref, "");
      ASSERT_TRUE(oid) << oid.error().message();
      EXPECT_EQ(*oid, one(tgt, "SELECT CAST('" + ref.Name + "'::regtype::oid AS text)"));
    }
  }
  // An empty array is captured too, since it has no element that could stand in the way, and gives
  // empty dimensions and not raw hex.
  EXPECT_EQ(capture(src, "'{}'::regtype[]", "regtype[]"),
            R"(pg-catalog-reference-array:{"dimensions":[],"elements":[]})");
  auto grid = domain::ReadPGCatalogReferenceArray(
      capture(src, "'[0:1][-1:0]={{int4,text},{bool,NULL}}'::regtype[]", "regtype[]"), "regtype");
  ASSERT_TRUE(grid);
  // Each pair is a lower bound and a length: [0:1] gives 0 and 2, and [-1:0] gives -1 and 2. Two
  // by two makes four elements, stored row by row, so index 2 is the first of the second row,
  // bool, and index 3 is the NULL.
  EXPECT_EQ(*grid->Dimensions, (std::vector<domain::PGReferenceArrayDimension>{{0, 2}, {-1, 2}}));
  ASSERT_EQ(grid->Elements->size(), 4u);
  EXPECT_EQ((*grid->Elements)[2]->Name, "bool");
  EXPECT_FALSE((*grid->Elements)[3]);

  // The digest is over the type record's canonical JSON, member names included.
  PGCatalogReference int4 = captured(src, "'int4'::regtype", "regtype");
  // The hash is taken over exactly these bytes. Renaming or reordering a member would change the
  // digest, and references captured before would no longer match.
  EXPECT_EQ(int4.Digest, platform::crypto::SHA256Hex(R"({"Kind":"b","Category":"N","Alignment":"i",)"
                                                     R"("Storage":"p","Length":4,"ByValue":true})"));

  // int4 and int8 differ in their definition, so a renamed reference does not verify.
  int4.Name = "int8";
  auto got = VerifyPGCatalogReference(tgt, bg, nullptr, int4, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kDiffers);
}

TEST_F(CatalogRefsPG, Regrole) {
  REQUIRE_PG();
  // The two names differ only in case. Without quotes the server folds to lower case, so the
  // second keeps its capitals only through its quotes, and a comparison that ignores case would
  // confuse them.
  role("vorn_catref_case", "LOGIN");
  role("\"VORN_CATREF_CASE\"", "NOLOGIN CREATEDB");
  role("vorn_catref_gone");

  const std::string zero = capture(src, "0::oid", "regrole");
  EXPECT_EQ(zero, domain::EmptyPGRoleReference().Wire());
  // Identifier 0 stands for no role. It has a fixed reference of its own that verifies back to 0,
  // so it is not treated as a role that went missing.
  auto zeroOID = VerifyPGCatalogReference(tgt, bg, nullptr, domain::EmptyPGRoleReference(), "");
  ASSERT_TRUE(zeroOID) << zeroOID.error().message();
  EXPECT_EQ(*zeroOID, "0");

  const PGCatalogReference lower = captured(src, "'vorn_catref_case'::regrole", "regrole");
  const PGCatalogReference upper = captured(src, "'\"VORN_CATREF_CASE\"'::regrole", "regrole");
  EXPECT_EQ(lower.Name, "vorn_catref_case");
  EXPECT_EQ(upper.Name, "VORN_CATREF_CASE");
  EXPECT_NE(lower.Digest, upper.Digest);
  const struct {
    const PGCatalogReference* ref;
    std::string expr;
  } cases[] = {{&lower, "'vorn_catref_case'::regrole"}, {&upper, "'\"VORN_CATREF_CASE\"'::regrole"}};
  for (const auto& c : cases) {
    auto oid = VerifyPGCatalogReference(tgt, bg, nullptr, *c.ref, "");
    ASSERT_TRUE(oid) << oid.error().message();
    EXPECT_EQ(*oid, one(tgt, "SELECT CAST(" + c.expr + "::oid AS text)"));
  }
  // The name of one role with the digest of the other must fail, although both roles exist on the
  // target. Finding the name is not enough.
  PGCatalogReference swapped = upper;
  swapped.Name = lower.Name;
  auto got = VerifyPGCatalogReference(tgt, bg, nullptr, swapped, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kDiffers);

  // A dropped role: its identifier stays as read, its reference no longer verifies.
  const std::string goneOID = one(src, "SELECT CAST('vorn_catref_gone'::regrole::oid AS text)");
  // Both the number and the reference have to be taken before the drop, as neither can be looked
  // up by name afterwards.
  const PGCatalogReference gone = captured(src, "'vorn_catref_gone'::regrole", "regrole");
  exec(src, "DROP ROLE vorn_catref_gone");
  EXPECT_EQ(capture(src, goneOID + "::oid", "regrole"), goneOID);
  // The role was dropped through the source, but roles are shared by the cluster, so it is gone
  // for the target as well.
  got = VerifyPGCatalogReference(tgt, bg, nullptr, gone, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kDiffers);
}

TEST_F(CatalogRefsPG, CallablesAndTextSearch) {
  REQUIRE_PG();
  // These copies outside pg_catalog behave like built-in objects or share their names, and must
  // still be left as read.
  execAll({&src}, {"CREATE FUNCTION S.lt(int4, int4) RETURNS bool LANGUAGE sql IMMUTABLE AS 'SELECT $1 < $2'",
                   "CREATE OPERATOR S.<<< (LEFTARG = int4, RIGHTARG = int4, FUNCTION = S.lt)",
                   "CREATE TEXT SEARCH CONFIGURATION S.simple (COPY = pg_catalog.simple)"});
  // Being built in is not enough for a capture: starts_with, its operator ^@ and the "simple"
  // text-search objects are captured, while int4pl, the plus operator and the English ones stay as
  // read. A bare name such as 'starts_with' can be cast only while it is unique in the database.
  const struct {
    const char* expr;
    const char* type;
    const char* name;       // the captured name; nullptr: left as read
    const char* signature;  // of a captured reference
  } cases[] = {
      {"'starts_with(text,text)'::regprocedure", "regprocedure", "starts_with", "text,text"},
      {"'starts_with'::regproc", "regproc", "starts_with", "text,text"},
      {"'^@(text,text)'::regoperator", "regoperator", "^@", "text,text"},
      {"'^@'::regoper", "regoper", "^@", "text,text"},
      {"'+(int4,int4)'::regoperator", "regoperator", nullptr, nullptr},
      {"'int4pl'::regproc", "regproc", nullptr, nullptr},
      {"'S.<<<(int4,int4)'::regoperator", "regoperator", nullptr, nullptr},
      {"'S.lt'::regproc", "regproc", nullptr, nullptr},
      {"'simple'::regconfig", "regconfig", "simple", ""},
      {"'english'::regconfig", "regconfig", nullptr, nullptr},
      {"'S.simple'::regconfig", "regconfig", nullptr, nullptr},
      {"'simple'::regdictionary", "regdictionary", "simple", ""},
      {"'english_stem'::regdictionary", "regdictionary", nullptr, nullptr},
  };
  std::map<std::string, PGCatalogReference> refs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    const std::string value = capture(src, c.expr, c.type);
    if (!c.name) {
      EXPECT_EQ(value, one(src, std::string("SELECT CAST(") + c.expr + "::oid AS text)"));
      continue;
    }
    auto ref = domain::ReadPGCatalogReference(value);
    ASSERT_TRUE(ref) << value;
    EXPECT_EQ(ref->Kind, c.type);
    EXPECT_EQ(ref->Schema, "pg_catalog");
    EXPECT_EQ(ref->Name, c.name);
    // The signature lists the argument types and so tells overloads apart. Text-search objects
    // have none, and theirs is empty.
    EXPECT_EQ(ref->Signature, c.signature);
    auto oid = VerifyPGCatalogReference(tgt, bg, nullptr, *ref, "");
    ASSERT_TRUE(oid) << oid.error().message();
    EXPECT_EQ(*oid, one(tgt, std::string("SELECT CAST(") + c.expr + "::oid AS text)"));
    // The map is keyed by kind. Each kind has one captured row in the table, so no entry
    // overwrites another.
    refs[c.type] = *ref;
  }

  // The dictionary's digest holds the server's version text and the database locale.
  const std::string dictionary = R"({"Version":)" + one(src, "SELECT pg_catalog.to_json(pg_catalog.version())") +
                                 R"(,"Encoding":"UTF8","Collation":)" +
                                 one(src, "SELECT pg_catalog.to_json(datcollate) FROM pg_catalog.pg_database "
                                          "WHERE datname = current_database()") +
                                 R"(,"CharacterType":)" +
                                 one(src, "SELECT pg_catalog.to_json(datctype) FROM pg_catalog.pg_database "
                                          "WHERE datname = current_database()") +
                                 "}";
  // The strings come from the server through to_json, so their quoting is already that of JSON.
  // The encoding is written out as UTF8, so the databases have to use it for this to match.
  EXPECT_EQ(refs.at("regdictionary").Digest, platform::crypto::SHA256Hex(dictionary)) << dictionary;

  // The differing database: starts_with is overloaded there (regproc is ambiguous, regprocedure
  // is not), "simple" maps a token to another dictionary, and the database locale differs.
  EXPECT_EQ(capture(alt, "'starts_with(text,text)'::regprocedure::oid", "regproc"),
            one(alt, "SELECT CAST('starts_with(text,text)'::regprocedure::oid AS text)"));
  EXPECT_EQ(captured(alt, "'starts_with(text,text)'::regprocedure", "regprocedure").Signature, "text,text");
  EXPECT_EQ(capture(alt, "'simple'::regconfig", "regconfig"),
            one(alt, "SELECT CAST('simple'::regconfig::oid AS text)"));
  // These three were captured on the source and now meet the altered database. Each fails for a
  // reason of its own: the ambiguous function name, the changed token mapping and the other
  // locale.
  for (const char* kind : {"regproc", "regconfig", "regdictionary"}) {
    auto got = VerifyPGCatalogReference(alt, bg, nullptr, refs.at(kind), "");
    ASSERT_FALSE(got) << kind;
    EXPECT_EQ(got.error().message(), kDiffers) << kind;
  }
  // This reference names its argument types, so neither the overload nor the other locale of this
  // database disturbs it.
  EXPECT_TRUE(VerifyPGCatalogReference(alt, bg, nullptr, refs.at("regprocedure"), ""));
}

TEST_F(CatalogRefsPG, Aclitem) {
  REQUIRE_PG();
  role("vorn_catref_acl_owner", "LOGIN");
  role("vorn_catref_acl_app");
  role("vorn_catref_acl_gone");
  // Roles are shared by the cluster, so numbers read on the source are also the ones expected from
  // the target below.
  const std::string owner = one(src, "SELECT CAST('vorn_catref_acl_owner'::regrole::oid AS text)");
  const std::string app = one(src, "SELECT CAST('vorn_catref_acl_app'::regrole::oid AS text)");

  // PUBLIC: the role proof's grantee is null and the identifier text ends in /0.
  const PGCatalogReference pub = captured(src, "'=r/vorn_catref_acl_owner'", "aclitem");
  auto proof = domain::ReadPGACLRoleProof(pub.Signature);
  ASSERT_TRUE(proof);
  // Nothing stands before the equals sign, which is how PostgreSQL writes a grant to PUBLIC. That
  // is no role, so the proof has no grantee.
  EXPECT_FALSE(proof->Grantee);
  EXPECT_EQ(proof->Grantor.Name, "vorn_catref_acl_owner");
  auto oid = VerifyPGCatalogReference(tgt, bg, nullptr, pub, "");
  ASSERT_TRUE(oid) << oid.error().message();
  // The result is text with the grantor first and the grantee second. If the owner's number were
  // 16500, a grant to PUBLIC would read 16500/0.
  EXPECT_EQ(*oid, owner + "/0");

  const PGCatalogReference item = captured(src, "'vorn_catref_acl_app=arw*/vorn_catref_acl_owner'", "aclitem");
  proof = domain::ReadPGACLRoleProof(item.Signature);
  ASSERT_TRUE(proof && proof->Grantee);
  EXPECT_EQ(proof->Grantee->Name, "vorn_catref_acl_app");
  // The letters stand for insert, select and update, and the star marks the right to pass on the
  // privilege just before it. It has to survive, since without it the grant would be a weaker one.
  EXPECT_EQ(proof->Privileges, "arw*");
  oid = VerifyPGCatalogReference(tgt, bg, nullptr, item, "");
  ASSERT_TRUE(oid) << oid.error().message();
  EXPECT_EQ(*oid, owner + "/" + app);

  // Arrays: bounds [0:1] with a NULL, and empty.
  auto arr = domain::ReadPGCatalogReferenceArray(
      capture(src, "'[0:1]={NULL,=r/vorn_catref_acl_owner}'", "aclitem[]"), "aclitem");
  ASSERT_TRUE(arr);
  // The bounds [0:1] become lower bound 0 and length 2, so an array that does not start at 1 keeps
  // its numbering.
  EXPECT_EQ(*arr->Dimensions, (std::vector<domain::PGReferenceArrayDimension>{{0, 2}}));
  ASSERT_EQ(arr->Elements->size(), 2u);
  EXPECT_FALSE((*arr->Elements)[0]);
  // An element inside an array is captured to the same reference as the same item on its own.
  EXPECT_EQ((*arr->Elements)[1], pub);
  EXPECT_EQ(capture(src, "'{}'", "aclitem[]"), R"(pg-catalog-reference-array:{"dimensions":[],"elements":[]})");
  EXPECT_EQ(capture(src, "NULL", "aclitem[]"), "NULL");

  // A grantee dropped on the source is printed as its number: left as read. A reference whose
  // role is gone on the target no longer verifies.
  exec(src, "CREATE TABLE S.acl (a aclitem, arr aclitem[])");
  // The items are stored in a table because a stored item holds role numbers and outlives the
  // role. A literal naming a dropped role could not even be read.
  exec(src, "INSERT INTO S.acl VALUES ('vorn_catref_acl_gone=r/vorn_catref_acl_owner', "
            "'{vorn_catref_acl_app=r/vorn_catref_acl_owner,vorn_catref_acl_gone=r/vorn_catref_acl_owner}')");
  // The item is captured while the role still exists, so the same stored value can be compared
  // before and after the drop.
  const PGCatalogReference gone = captured(src, "(SELECT a FROM S.acl)", "aclitem");
  // Items kept as ordinary column values do not count as grants, so they do not stop the role from
  // being dropped.
  exec(src, "DROP ROLE vorn_catref_acl_gone");
  const std::string raw = one(src, "SELECT CAST(a AS text) FROM S.acl");
  EXPECT_EQ(capture(src, "(SELECT a FROM S.acl)", "aclitem"), raw);
  // The first element names a role that still exists, yet the second keeps the whole array in its
  // raw form, as with the regclass arrays.
  EXPECT_EQ(capture(src, "(SELECT arr FROM S.acl)", "aclitem[]"),
            one(src, "SELECT CAST(pg_catalog.json_build_array(pg_catalog.array_dims(arr), "
                     "pg_catalog.array_to_json(arr)) AS text) FROM S.acl"));
  auto got = VerifyPGCatalogReference(tgt, bg, nullptr, gone, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kDiffers);
}

}  // namespace
}  // namespace vorn::database
