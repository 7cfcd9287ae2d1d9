// Protected-storage classification and the target re-checks on server builds that only a
// fake catalog can present (the local PostgreSQL server has neither the protected types nor the
// KingbaseES/openGauss version texts and settings).
#include "database/pg_column_facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "database/fake_catalog_test.h"

namespace vorn::database {
namespace {

namespace sql = platform::sql;
using platform::Context;
using testing::contains;
using testing::FakeCatalog;
using testing::FakeResult;
using testing::one;

// Classification accepts this text alone, ending in its space, and also with more after it, as in
// kLite + "x". The KingbaseES text below is treated differently: the same text with " build" added
// leaves columns unverified. Changing either constant changes which builds the cases count as
// known.
const std::string kLite = "(openGauss-lite 7.0.0-RC1 build 10d38387) ";
// Starts with kLite, so it passes as a known openGauss build, yet the target checks still compare
// the whole text: a plan made on kSparse is refused on a server that reports kLite alone.
const std::string kSparse = kLite + "compiled at 2025-03-21 18:39:45 commit 0 last mr  release";
const std::string kKingbase = "KingbaseES V008R030C011";

// One attribute row of the classification query.
struct attribute {
  // The defaults below describe a column that comes out "bare", so a case names only the facts
  // that move it away from that.
  std::string name;
  bool plainModifier = true;
  // A single space stands for no options and still gives "bare", whereas "{x=1}" gives
  // "unverified".
  std::string options = " ";
  bool ordinary = true;
  std::string tableOptions = " ";
  // Either this flag or `dependency` is enough by itself to make an openGauss column "encrypted".
  bool encrypted = false;
  bool dependency = false;
};

struct protectedServer {
  std::string version{}, mode{};
  bool facility = false;  // KingbaseES: an encryption relation exists
  bool readable = true;   // openGauss: gs_encrypted_columns may be read
  std::vector<attribute> attributes{};

  // Fragments are tried from top to bottom and the first match answers, so a query text holding
  // two of them gets the earlier answer. Keep that in mind when adding a fragment.
  FakeResult operator()(const std::string& q, const std::vector<sql::Value>&) const {
    if (contains(q, "pg_catalog.version()")) return one({sql::Value(version)});
    if (contains(q, "SHOW ")) return one({sql::Value(mode)});
    if (contains(q, "'sysencrypt'")) return one({sql::Value(facility)});
    if (contains(q, "relname = 'gs_encrypted_columns'")) return one({sql::Value(readable)});
    if (contains(q, "FROM pg_catalog.pg_attribute a")) {
      FakeResult r;
      // The row carries no column names, so the order of these seven values has to follow the
      // select list of the classification query.
      for (const attribute& a : attributes)
        r.rows.push_back({sql::Value(a.name), sql::Value(a.plainModifier), sql::Value(a.options),
                          sql::Value(a.ordinary), sql::Value(a.tableOptions), sql::Value(a.encrypted),
                          sql::Value(a.dependency)});
      return r;
    }
    // A query that matches nothing fails instead of returning no rows, so a new or reworded query
    // shows up as a test error and not as a wrong classification.
    return FakeResult{.error = platform::Error("unexpected query: " + q)};
  }
};

// Three protected columns and one ordinary one. The names tie each column to its attribute row,
// and `plain` has to keep an empty storage in every case because its type is not protected.
std::vector<domain::Column> protectedColumns() {
  return {{.Name = "a", .Type = "pg_catalog.byteawithoutordercol"},
          {.Name = "b", .Type = "pg_catalog.byteawithoutorderwithequalcol"},
          {.Name = "c", .Type = "pg_catalog.byteawithoutordercol"},
          {.Name = "plain", .Type = "bytea"}};
}

TEST(PGProtectedStorage, Classification) {
  // The wanted values follow the order of protectedColumns. In the KingbaseES baseline,
  // "{column_id=12}" is bare, but "{column_id=0}" and "{column_id=3,x=1}" are unverified: the
  // number must not be zero and nothing may stand beside it.
  const struct {
    std::string name, engine;
    protectedServer server;
    std::vector<std::string> want;  // storage of a, b, c, plain
  } cases[] = {
      {"openGauss baseline, mode in lower case",
       "openGauss",
       {.version = kLite + "x", .mode = "a",
        .attributes = {{.name = "a"}, {.name = "b", .encrypted = true}, {.name = "c", .plainModifier = false}}},
       {"bare", "encrypted", "unverified", ""}},
      {"openGauss dependency on an encryption catalog, options set",
       "openGauss",
       {.version = kLite, .mode = "A",
        .attributes = {{.name = "a", .dependency = true}, {.name = "b", .options = "{x=1}"}, {.name = "c", .ordinary = false}}},
       {"encrypted", "unverified", "unverified", ""}},
      {"openGauss table with tde option",
       "openGauss",
       {.version = kLite, .mode = "A",
        .attributes = {{.name = "a", .tableOptions = "{ENABLE_TDE=on}"}, {.name = "b", .tableOptions = "{encrypt_algo=x}"},
                       {.name = "c"}}},
       {"encrypted", "encrypted", "bare", ""}},
      {"openGauss without a readable encryption catalog",
       "openGauss",
       {.version = kLite, .mode = "A", .readable = false, .attributes = {{.name = "a"}}},
       {"unverified", "unverified", "unverified", ""}},
      {"openGauss on another build", "openGauss", {.version = "(openGauss 6.0.0) ", .mode = "A", .attributes = {{.name = "a"}}},
       {"unverified", "unverified", "unverified", ""}},
      {"KingbaseES baseline: column_id options count as plain",
       "KingbaseES",
       {.version = kKingbase, .mode = "MySQL",
        .attributes = {{.name = "a", .options = "{column_id=12}"}, {.name = "b", .options = "{column_id=0}"},
                       {.name = "c", .options = "{column_id=3,x=1}"}}},
       {"bare", "unverified", "unverified", ""}},
      {"KingbaseES with an encryption facility installed",
       "KingbaseES",
       {.version = kKingbase, .mode = "mysql", .facility = true, .attributes = {{.name = "a"}}},
       {"unverified", "unverified", "unverified", ""}},
      {"KingbaseES build with a suffix", "KingbaseES", {.version = kKingbase + " build", .mode = "mysql"},
       {"unverified", "unverified", "unverified", ""}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps the query counts below limited to that case.
    FakeCatalog fake(c.server);
    std::vector<domain::Column> columns = protectedColumns();
    platform::Status st = readPGProtectedStorage(Context::Background(), c.engine, queryer(fake.db()), "s", "t", columns);
    // An unknown build or an unreadable catalog is still a success: the doubt is told through
    // "unverified", and an error is kept for queries that fail.
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    std::vector<std::string> got;
    for (const auto& col : columns) got.push_back(col.PGProtectedStorage);
    EXPECT_EQ(got, c.want) << c.name;
    if (c.engine == "KingbaseES") {
      // KingbaseES has no per-column encryption catalog to consult.
      EXPECT_EQ(fake.count("gs_encrypted_columns"), 0) << c.name;
      // The fake answers any SHOW with the mode, so only this count reveals a KingbaseES run that
      // asked for the openGauss setting.
      EXPECT_EQ(fake.count("SHOW sql_compatibility"), 0) << c.name;
    }
  }
}

TEST(PGProtectedStorage, NoProtectedColumnNoQuery) {
  FakeCatalog fake(protectedServer{});
  std::vector<domain::Column> columns = {{.Name = "plain", .Type = "bytea"}};
  ASSERT_TRUE(readPGProtectedStorage(Context::Background(), "openGauss", queryer(fake.db()), "s", "t", columns));
  EXPECT_TRUE(fake.calls().empty());
}

TEST(PGProtectedStorage, QueryErrorsAreReturned) {
  // Version and mode are answered as on a known build, so the failure comes from a later catalog
  // query, where it must not be softened into "unverified".
  FakeCatalog fake([](const std::string& q, const std::vector<sql::Value>&) {
    if (contains(q, "version()")) return one({sql::Value(kLite)});
    if (contains(q, "SHOW")) return one({sql::Value("A")});
    return FakeResult{.error = platform::Error("permission denied")};
  });
  std::vector<domain::Column> columns = protectedColumns();
  platform::Status st = readPGProtectedStorage(Context::Background(), "openGauss", queryer(fake.db()), "s", "t", columns);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "permission denied");
}

// A live server as the target checks see it: its version and mode, and the table's facts.
struct targetServer {
  std::string version, mode;
  bool tableFound = true;  // ordinary, permanent, not partitioned, no row security
  bool plain = true;       // no inheritance, trigger, rule or policy

  // The lock is answered with an empty result. The remaining answers follow the steps of the
  // check: version and mode, then the table's identity, then its inheritance, triggers, rules and
  // policies.
  FakeResult operator()(const std::string& q, const std::vector<sql::Value>&) const {
    if (contains(q, "LOCK TABLE")) return FakeResult{};
    if (contains(q, "pg_catalog.version()")) return one({sql::Value(version)});
    if (contains(q, "SHOW ")) return one({sql::Value(mode)});
    // A table that is partitioned or has row security is shown as no row at all, not as a row with
    // a false flag.
    if (contains(q, "c.oid::pg_catalog.text")) return tableFound ? one({sql::Value("16384")}) : testing::none(1);
    if (contains(q, "pg_inherits")) return one({sql::Value(plain)});
    return FakeResult{.error = platform::Error("unexpected query: " + q)};
  }
};

TEST(TargetChecks, BuildAndModeMustBeUnchanged) {
  // `live` holds the version and mode the server reports now, while the fields before it are the
  // plan's. Modes are compared exactly: plan "A" against live "a" fails both checks. With "a" on
  // both sides the protected check passes, but the sparse one still wants "A".
  const struct {
    std::string name, engine, version, mode;
    targetServer live;
    bool protectedWant, sparseWant;
  } cases[] = {
      {"same sparse build", "openGauss", kSparse, "A", {kSparse, "A"}, true, true},
      {"mode reported in another case", "openGauss", kSparse, "A", {kSparse, "a"}, false, false},
      {"plan made with mode a", "openGauss", kSparse, "a", {kSparse, "a"}, true, false},
      {"version changed", "openGauss", kSparse, "A", {kLite + "other", "A"}, false, false},
      {"KingbaseES baseline", "KingbaseES", kKingbase, "mysql", {kKingbase, "mysql"}, true, false},
      {"not a baseline", "KingbaseES", "KingbaseES V009", "mysql", {"KingbaseES V009", "mysql"}, false, false},
  };
  for (const auto& c : cases) {
    FakeCatalog fake(c.live);
    auto tx = fake.db().BeginTx(Context::Background());
    ASSERT_TRUE(tx);
    auto p = checkPGProtectedTarget(Context::Background(), c.engine, &*tx, c.version, c.mode);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p, c.protectedWant) << c.name;
    auto s = checkOpenGaussSparseTarget(Context::Background(), c.engine, &*tx, c.version, c.mode);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(*s, c.sparseWant) << c.name;
    // Without a transaction there is nothing to check inside.
    EXPECT_FALSE(*checkPGProtectedTarget(Context::Background(), c.engine, nullptr, c.version, c.mode));
    EXPECT_FALSE(*checkOpenGaussSparseTarget(Context::Background(), c.engine, nullptr, c.version, c.mode));
  }
}

TEST(TargetChecks, ReadErrorIsReturned) {
  // Every query fails here, and the check has to return that error, since a false would read as a
  // server that has changed.
  FakeCatalog fake([](const std::string&, const std::vector<sql::Value>&) {
    return FakeResult{.error = platform::Error("gone")};
  });
  auto tx = fake.db().BeginTx(Context::Background());
  ASSERT_TRUE(tx);
  auto p = checkPGProtectedTarget(Context::Background(), "openGauss", &*tx, kSparse, "A");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "gone");
}

TEST(TargetChecks, LocalFieldUpdateOnOpenGauss) {
  // The live values are positional: the third is tableFound and the fourth is plain, so {kSparse,
  // "A", true, false} is a table that is found but has, say, a trigger.
  const struct {
    std::string name;
    targetServer live;
    bool want;
  } cases[] = {
      {"plain table", {kSparse, "A"}, true},
      {"partitioned or row security", {kSparse, "A", false}, false},
      {"trigger, rule, inheritance or policy", {kSparse, "A", true, false}, false},
      {"version changed since the plan", {kLite, "A"}, false},
  };
  for (const auto& c : cases) {
    FakeCatalog fake(c.live);
    auto tx = fake.db().BeginTx(Context::Background());
    ASSERT_TRUE(tx);
    // The quote inside the table name tests identifier quoting: t"1 must reach the server as
    // "t""1".
    auto got = checkLocalFieldUpdateTarget(Context::Background(), "openGauss", queryer(fake.db()), &*tx, "app",
                                           "t\"1", kSparse, "A");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    const auto calls = fake.calls();
    ASSERT_FALSE(calls.empty());
    // The lock has to be the first statement. Facts read before it could be changed by another
    // session before the plan is applied, while this mode holds off writers and new triggers until
    // the transaction ends.
    EXPECT_EQ(calls[0].query, "LOCK TABLE ONLY \"app\".\"t\"\"1\" IN SHARE ROW EXCLUSIVE MODE");
    // A changed version ends the check before the table is looked up, so no pg_class query may
    // have been sent.
    if (c.live.version != kSparse) {
      EXPECT_EQ(fake.count("pg_class"), 0) << c.name;
      continue;
    }
    // On openGauss, partitioning is read from parttype and row security from the table's options.
    // The relrowsecurity column of PostgreSQL must not appear in the query.
    EXPECT_EQ(fake.count("c.parttype = 'n'"), 1) << c.name;
    EXPECT_EQ(fake.count("'enable_rowsecurity=true'"), 1) << c.name;
    EXPECT_EQ(fake.count("relrowsecurity"), 0) << c.name;
    // The policy query is expected only once the table was found, and it runs even when its answer
    // is going to be false.
    if (c.live.tableFound) {
      EXPECT_EQ(fake.count("pg_rlspolicy"), 1) << c.name;
    }
  }
}

TEST(TargetChecks, LocalFieldUpdateOnOtherEngines) {
  // The engine name passed below is neither openGauss nor KingbaseES. The answer must then be a
  // plain false with no query sent, not an error, even with no transaction and an empty version
  // and mode.
  FakeCatalog fake(targetServer{kSparse, "A"});
  auto got = checkLocalFieldUpdateTarget(Context::Background(), "OceanBase", queryer(fake.db()), nullptr, "db", "t",
                                         "", "");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace vorn::database
