// The openGauss client against the local PostgreSQL over its Unix socket (trust), or over TCP
// with the server's password where there is no socket (Windows). PostgreSQL answers the client's
// own protocol number with NegotiateProtocolVersion, so these connections announce 3.0 through
// the test-only override.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drovik/connect.h"
#include "drovik/fake_server_test.h"
#include "platform/fs/fs.h"
#include "platform/process/env_testing.h"
#include "drovik/rows.h"
#include "drovik/testing.h"
#include "support/servers.h"

namespace drovik {
namespace {

using vorn::platform::Context;
using vorn::platform::ErrBadConn;
using vorn::platform::sql::IsolationLevel;
using vorn::platform::sql::Time;
using vorn::platform::sql::TxOptions;
using vorn::platform::sql::Value;

// Runs real statements over single client connections and compares the decoded values, column
// metadata, transaction states, error texts and chosen endpoints with fixed expectations. The
// first fixture connects from a hand-built Config, while the fixtures derived from it go through
// connection strings, first with roles the tests create and then against a server with TLS. A
// statement goes through simpleQuery into readAll, which drains and closes the result, and one
// reduces a single cell to text for short checks. The startup protocol override lives outside the
// fixtures, so SetUp has to install it before a connect and a derived SetUp calls its base first.
class DrovikPG : public ::testing::Test {
 protected:
  void SetUp() override { testing::SetStartupProtocol(testing::kProtocol30); }
  // Runs after a failed or skipped body too. ParameterStatusAndStartup resets the override itself,
  // so there this is a second reset.
  void TearDown() override { testing::ResetStartupProtocol(); }

  // Returns nullptr after recording the failure, because an ASSERT cannot be used in a function
  // that returns a value. Callers therefore assert the pointer before they use it.
  std::unique_ptr<conn> open(const vorn::testsupport::PGServer& pg) {
    auto cfg = std::make_shared<Config>();
    cfg->Host = pg.socketDir.empty() ? pg.host : pg.socketDir;
    cfg->Port = static_cast<std::uint16_t>(pg.port);
    cfg->User = pg.user;
    // An empty socketDir is what selects TCP, and only then is a password set; the socket login
    // goes without one.
    if (pg.socketDir.empty()) cfg->Password = pg.password;
    cfg->Database = "postgres";
    // Fixes the session's zone and date format, so the text of dates and times does not depend on
    // the server's own settings. ParameterStatusAndStartup also reads UTC back.
    cfg->RuntimeParams = {{"TimeZone", "UTC"}, {"DateStyle", "ISO"}};
    // The endpoint repeats the host and port of the Config and names no TLS settings, so there is
    // one address to try.
    auto c = connectFallbackConfig(Context::Background(), cfg, FallbackConfig{cfg->Host, cfg->Port});
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
};

// Every row of a query as values, or the error that ended it.
struct Read {
  // Rows that arrived before an error stay here, so a failed query can fill both rows and err.
  std::vector<std::vector<Value>> rows;
  std::optional<vorn::platform::Error> err;
  // Read before Close, and left false when the query failed before it gave a result.
  bool nextResultSet = false;
};
// Reads the first result set only, with cols as its number of columns. An error can come from
// three places: the query itself, a later Next, or Close.
Read readAll(conn& c, std::string_view q, std::size_t cols) {
  Read out;
  auto r = c.simpleQuery(q);
  if (!r) {
    out.err = r.error();
    return out;
  }
  // Success with an empty pointer would be neither rows nor an error, so it is recorded as a
  // failure and not dereferenced.
  EXPECT_TRUE(*r);
  if (!*r) return out;
  // One buffer serves all rows; push_back copies it, so the next Next cannot change rows already
  // kept.
  std::vector<Value> dest(cols);
  for (;;) {
    // Next has three outcomes: an error, false at the end of the result, or true with dest filled.
    auto n = (*r)->Next(dest);
    if (!n) {
      out.err = n.error();
      break;
    }
    if (!*n) break;
    out.rows.push_back(dest);
  }
  // Has to be asked before Close, which reads any further results to their end.
  out.nextResultSet = (*r)->HasNextResultSet();
  auto closed = (*r)->Close();
  // The first error wins: a failure of Close is reported only when reading the rows went well.
  if (!out.err && !closed) out.err = closed.error();
  return out;
}

// Failures come back as text, so a plain string comparison shows them: no rows gives "rows: 0",
// and a server error gives "error: " and its message.
std::string one(conn& c, std::string_view q) {
  Read r = readAll(c, q, 1);
  if (r.err) return "error: " + r.err->message();
  if (r.rows.size() != 1) return "rows: " + std::to_string(r.rows.size());
  const Value& v = r.rows[0][0];
  // Text and Bytes are both accepted as they stand. Other kinds, NULL and integers among them, end
  // as "kind ...", which is why the queries cast their column to text.
  if (v.kind() == Value::Kind::Text) return v.text();
  if (v.kind() == Value::Kind::Bytes) return v.bytes();
  return "kind " + std::string(vorn::platform::sql::KindName(v.kind()));
}

TEST_F(DrovikPG, RowsNullsAndResultSets) {
  VORN_REQUIRE_PG(pg);
  auto c = open(pg);
  ASSERT_TRUE(c);

  // A result without rows is a success: neither an error nor a row.
  Read none = readAll(*c, "SELECT 1 WHERE false", 1);
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.rows.empty());

  // NULL and the empty string have to stay apart, so both are read in one row.
  Read nul = readAll(*c, "SELECT NULL::text, ''::text", 2);
  ASSERT_FALSE(nul.err);
  ASSERT_EQ(nul.rows.size(), 1u);
  EXPECT_TRUE(nul.rows[0][0].isNull());
  EXPECT_EQ(nul.rows[0][1], Value(""));

  // Two SELECTs: the first result, then the end with a further result announced; Close reads
  // the second to its end and the connection is idle again.
  Read two = readAll(*c, "SELECT 1::int4 UNION ALL SELECT 2; SELECT 'x'::text", 1);
  ASSERT_FALSE(two.err) << two.err->message();
  ASSERT_EQ(two.rows.size(), 2u);
  EXPECT_EQ(two.rows[1][0], Value(std::int64_t{2}));
  EXPECT_TRUE(two.nextResultSet);
  // 'I' is the server's idle status. It shows that Close consumed the second result up to the end
  // of the whole query.
  EXPECT_EQ(c->txnStatus, 'I');
  EXPECT_EQ(one(*c, "SELECT 'still usable'::text"), "still usable");
}

TEST_F(DrovikPG, AnErrorInALaterRowComesAfterTheRows) {
  VORN_REQUIRE_PG(pg);
  auto c = open(pg);
  ASSERT_TRUE(c);
  // Small rows reach the client before the failing one is computed.
  Read r = readAll(*c, "SELECT 10 / (3 - g)::int4 FROM generate_series(1, 5) g", 1);
  ASSERT_TRUE(r.err);
  // g = 1 gives 10/2 and g = 2 gives 10/1, then g = 3 divides by zero. Two rows beside the error
  // show that simpleQuery had already succeeded and the failure came while reading.
  EXPECT_EQ(r.rows.size(), 2u);
  ASSERT_NE(r.err->server(), nullptr);
  EXPECT_EQ(r.err->server()->SQLState, "22012");
  EXPECT_EQ(r.err->message(), "drovik: division by zero");
  // An error the server reports for a statement does not spoil the connection, so it must not be
  // marked bad and has to serve the next query.
  EXPECT_FALSE(c->isBad());
  EXPECT_EQ(one(*c, "SELECT 'after'::text"), "after");
}

TEST_F(DrovikPG, ColumnMetadata) {
  VORN_REQUIRE_PG(pg);
  auto c = open(pg);
  ASSERT_TRUE(c);
  // Drops a type left by an earlier run before creating it. The enum supplies a column whose type
  // is not built into the server.
  ASSERT_TRUE(c->simpleQuery("DROP TYPE IF EXISTS drovik_mood; CREATE TYPE drovik_mood AS ENUM ('ok')"));
  // The columns pair a type that has a modifier with the same type without one, because the client
  // computes lengths and precisions from that modifier.
  auto r = c->simpleQuery(
      "SELECT 'a'::varchar(10) v, 'b'::varchar w, 1.5::numeric(10,2) n, 2::numeric m, 't'::text t, "
      "'ok'::drovik_mood e, 1::int4 i");
  ASSERT_TRUE(r && *r);
  // A reference into r, so r has to outlive it, and the rows are closed before the connection runs
  // the DROP TYPE.
  rows& rs = **r;
  EXPECT_EQ(rs.Columns(), (std::vector<std::string>{"v", "w", "n", "m", "t", "e", "i"}));
  // PostgreSQL sends a varchar's length plus 4 as the modifier: 14 - 4 = 10.
  EXPECT_EQ(rs.ColumnTypeLength(0), std::make_pair(std::int64_t{10}, true));
  // Without a length the modifier is -1, and the same subtraction gives -1 - 4 = -5, still
  // reported as known.
  EXPECT_EQ(rs.ColumnTypeLength(1), std::make_pair(std::int64_t{-5}, true));
  // text has no limit, which is expressed as the largest int64.
  EXPECT_EQ(rs.ColumnTypeLength(4), std::make_pair(std::numeric_limits<std::int64_t>::max(), true));
  // The false flag says that a length does not apply to an int4.
  EXPECT_EQ(rs.ColumnTypeLength(6), std::make_pair(std::int64_t{0}, false));
  // numeric(10,2) carries (10 << 16 | 2) + 4. Less 4, the upper half gives precision 10 and the
  // lower half gives scale 2.
  EXPECT_EQ(rs.ColumnTypePrecisionScale(2), std::make_tuple(std::int64_t{10}, std::int64_t{2}, true));
  // Again from the modifier -1: -5 has the upper half 0xFFFF = 65535 and the lower half 0xFFFB =
  // 65531.
  EXPECT_EQ(rs.ColumnTypePrecisionScale(3), std::make_tuple(std::int64_t{65535}, std::int64_t{65531}, true));
  EXPECT_EQ(rs.ColumnTypeDatabaseTypeName(0), "VARCHAR");
  EXPECT_EQ(rs.ColumnTypeDatabaseTypeName(2), "NUMERIC");
  EXPECT_EQ(rs.ColumnTypeDatabaseTypeName(5), "");
  EXPECT_EQ(rs.ColumnTypeScanType(6), ScanType::Int32);
  // The enum's OID is assigned when the type is created and cannot be known in advance, so the
  // scan type falls back to Any.
  EXPECT_EQ(rs.ColumnTypeScanType(5), ScanType::Any);
  EXPECT_TRUE(rs.Close());
  ASSERT_TRUE(c->simpleQuery("DROP TYPE drovik_mood"));
}

// Builds an expected Time. The offset is in seconds east of UTC, so +05:30 is 5 * 3600 + 30 * 60 =
// 19800.
Time tm(std::int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0, std::optional<int> off = {}) {
  Time t;
  t.Year = y, t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.Second = s, t.Nanosecond = ns;
  // The comma keeps both assignments under the if. Offset 0 still sets HasZone, which keeps a
  // timestamptz in UTC apart from a timestamp without a zone.
  if (off) t.Offset = *off, t.HasZone = true;
  return t;
}

TEST_F(DrovikPG, RealValuesOfEveryDecodedType) {
  VORN_REQUIRE_PG(pg);
  auto c = open(pg);
  ASSERT_TRUE(c);
  // expr is placed behind SELECT. Negative limits stand in parentheses because a cast binds
  // tighter than the minus: without them 2147483648 would be cast to int4 first and overflow.
  struct Case {
    std::string expr;
    Value want;
  };
  // Year 0 stands for 1 BC, so 44 BC becomes -43. The session runs in UTC, so 10:20:30.5+08
  // arrives as 02:20:30.5 with offset 0. A time without a date sits on January 1 of year 0, and
  // 24:00 keeps hour 24 and does not roll over to the next day. Infinite dates have no calendar
  // value and stay bytes, as do numeric and bpchar. The bytea literal is split so that A is not
  // read as a further hex digit, and its length 3 keeps the leading NUL.
  const Case cases[] = {
      {"true", Value(true)},
      {"false", Value(false)},
      {"'\\x00ff41'::bytea", Value::FromBytes(std::string("\x00\xff" "A", 3))},
      {"'x'::\"char\"", Value("x")},
      {"'9223372036854775807'::int8", Value(std::numeric_limits<std::int64_t>::max())},
      {"(-32768)::int2", Value(std::int64_t{-32768})},
      {"(-2147483648)::int4", Value(std::int64_t{-2147483648LL})},
      {"'héllo'::text", Value("héllo")},
      {"'v'::varchar(3)", Value("v")},
      {"1.1::float4", Value(1.1f)},
      {"0.1::float8", Value(0.1)},
      {"'-Infinity'::float8", Value(-std::numeric_limits<double>::infinity())},
      {"'2024-02-29'::date", Value(tm(2024, 2, 29))},
      {"'0044-03-15 BC'::date", Value(tm(-43, 3, 15))},
      {"'infinity'::date", Value::FromBytes("infinity")},
      {"'-infinity'::timestamp", Value::FromBytes("-infinity")},
      {"'2024-01-15 10:20:30.123456'::timestamp", Value(tm(2024, 1, 15, 10, 20, 30, 123456000))},
      {"'2024-01-15 10:20:30.5+08'::timestamptz", Value(tm(2024, 1, 15, 2, 20, 30, 500000000, 0))},
      {"'0001-01-01 00:00:00 BC'::timestamp", Value(tm(0, 1, 1))},
      {"'13:14:15.25'::time", Value(tm(0, 1, 1, 13, 14, 15, 250000000))},
      {"'24:00:00'::time", Value(tm(0, 1, 1, 24))},
      {"'24:00:00+02'::timetz", Value(tm(0, 1, 1, 24, 0, 0, 0, 7200))},
      {"'10:00:00+05:30'::timetz", Value(tm(0, 1, 1, 10, 0, 0, 0, 19800))},
      {"12.50::numeric", Value::FromBytes("12.50")},
      {"'a'::bpchar(3)", Value::FromBytes("a  ")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expr);
    Read r = readAll(*c, "SELECT " + tc.expr, 1);
    ASSERT_FALSE(r.err) << r.err->message();
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], tc.want);
  }
  // NaN is not equal to itself, so it cannot stand in the table and is checked with isnan.
  Read nan = readAll(*c, "SELECT 'NaN'::float8", 1);
  ASSERT_EQ(nan.rows.size(), 1u);
  EXPECT_TRUE(std::isnan(nan.rows[0][0].float64()));
}

TEST_F(DrovikPG, PingBlanksAndMultiStatementErrors) {
  VORN_REQUIRE_PG(pg);
  auto c = open(pg);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Ping(Context::Background()));

  // The text holds nothing but blanks and semicolons, so the server runs no command. That is a
  // success, but asking for a row count gives an error and not 0.
  auto [res, tag, err] = c->simpleExec("  ;  ; ");
  EXPECT_FALSE(err);
  auto affected = res.RowsAffected();
  ASSERT_FALSE(affected);
  EXPECT_EQ(affected.error().message(), "no RowsAffected available after the empty statement");

  // SET, then a failing statement: no rows, the second statement's error, the connection idle.
  auto r = c->simpleQuery("SET application_name = 'drovik'; SELECT * FROM no_such_table");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().server(), nullptr);
  EXPECT_EQ(r.error().server()->SQLState, "42P01");
  // The failure ended the implicit transaction, so the status is idle and not 'E', which would
  // call for a rollback.
  EXPECT_EQ(c->txnStatus, 'I');
  EXPECT_FALSE(c->isBad());
  // The statements ran as one implicit transaction, so the SET went with the failure.
  EXPECT_EQ(one(*c, "SELECT current_setting('application_name')::text"), "");
}

// Each level runs both read-write and read-only on the same connection, so every round has to
// leave it idle for the next one.
TEST_F(DrovikPG, IsolationLevelsAndReadOnly) {
  VORN_REQUIRE_PG(pg);
  auto c = open(pg);
  ASSERT_TRUE(c);
  // A null name marks a level the client refuses. Default sends no level of its own, and the
  // expected name is PostgreSQL's usual default.
  const std::pair<IsolationLevel, const char*> levels[] = {
      {IsolationLevel::Default, "read committed"},        {IsolationLevel::ReadUncommitted, "read uncommitted"},
      {IsolationLevel::ReadCommitted, "read committed"},  {IsolationLevel::WriteCommitted, nullptr},
      {IsolationLevel::RepeatableRead, "repeatable read"}, {IsolationLevel::Snapshot, nullptr},
      {IsolationLevel::Serializable, "serializable"},      {IsolationLevel::Linearizable, nullptr},
  };
  for (auto [level, name] : levels)
    for (bool readOnly : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(level)) + (readOnly ? " read-only" : ""));
      auto st = c->BeginTx(Context::Background(), TxOptions{level, readOnly});
      if (!name) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(),
                  "drovik: isolation level not supported: " + std::to_string(static_cast<int>(level)));
        // The refusal leaves no transaction open, so the next round can begin on this connection.
        EXPECT_EQ(c->txnStatus, 'I');
        continue;
      }
      ASSERT_TRUE(st) << st.error().message();
      // The settings are read inside the transaction, so they show what the server applied and not
      // what the client asked for.
      EXPECT_EQ(one(*c, "SELECT current_setting('transaction_isolation')::text"), name);
      EXPECT_EQ(one(*c, "SELECT current_setting('transaction_read_only')::text"), readOnly ? "on" : "off");
      ASSERT_TRUE(c->Commit());
    }
}

TEST_F(DrovikPG, CommitOfAFailedTransactionAndWrongStatus) {
  VORN_REQUIRE_PG(pg);
  auto c = open(pg);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Begin());
  // PostgreSQL evaluates the constant 1/0 while planning, so the error comes before any row and
  // simpleQuery itself fails.
  EXPECT_FALSE(c->simpleQuery("SELECT 1/0"));
  EXPECT_EQ(c->txnStatus, 'E');
  // PostgreSQL answers COMMIT in a failed transaction with a rollback and no error. The client has
  // to turn that into one, or the caller would take the work as saved.
  auto st = c->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "drovik: Could not complete operation in a failed transaction");
  EXPECT_EQ(c->txnStatus, 'I');
  EXPECT_FALSE(c->isBad());
  // A full transaction on the same connection shows that the failed commit did no lasting harm.
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Rollback());

  // Commit with no transaction: nothing is sent, the connection is marked.
  st = c->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "drovik: unexpected transaction status idle");
  EXPECT_TRUE(c->isBad());
  // Once the connection is marked bad, further calls fail with ErrBadConn.
  auto again = c->Begin();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrBadConn));
}

TEST_F(DrovikPG, ParameterStatusAndStartup) {
  VORN_REQUIRE_PG(pg);
  auto c = open(pg);
  ASSERT_TRUE(c);
  // The server sends the process ID during startup; 0 would mean that it never arrived.
  EXPECT_NE(c->processID, 0);
  EXPECT_EQ(c->parameterStatus_.clientEncoding, "UTF8");
  // The zone given in RuntimeParams comes back from the server as a parameter status.
  EXPECT_EQ(c->parameterStatus_.currentLocation, std::optional<std::string>("UTC"));
  // PostgreSQL 15 reports "15.x (Debian ...)", which the three-part reading leaves at 0.
  EXPECT_EQ(c->parameterStatus_.serverVersion, 0);
  // A later ParameterStatus (after SET) updates the state; a built-in zone name, which every
  // system knows (Windows has no regional names).
  ASSERT_TRUE(c->simpleQuery("SET TimeZone = 'Etc/GMT-8'"));
  EXPECT_EQ(c->parameterStatus_.currentLocation, std::optional<std::string>("Etc/GMT-8"));
  EXPECT_TRUE(c->Close());

  // Without the override the server refuses the client's own protocol number.
  testing::ResetStartupProtocol();
  // No password is set, even for TCP: the startup is refused before the server asks for one.
  auto cfg = std::make_shared<Config>();
  cfg->Host = pg.socketDir.empty() ? pg.host : pg.socketDir;
  cfg->Port = static_cast<std::uint16_t>(pg.port);
  cfg->User = pg.user;
  auto refused = connectFallbackConfig(Context::Background(), cfg, FallbackConfig{cfg->Host, cfg->Port});
  ASSERT_FALSE(refused);
  // 'v' is the type byte of NegotiateProtocolVersion, a message the client does not accept during
  // startup.
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("unknown response for startup: 'v'"));
}

// Connecting through ParseConfig, with roles this test makes. The main server has no TLS; a
// second one (VORN_PG_SSL_PORT) has, with the certificates in VORN_PG_SSL_CERTS.
class DrovikConnect : public DrovikPG {
 protected:
  void SetUp() override {
    DrovikPG::SetUp();
    // These variables could fill in settings that a connection string leaves out, so the outcome
    // would depend on the environment of whoever runs the tests.
    for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGSSLMODE", "PGSERVICE", "APPDATA"})
      vorn::platform::process::testing::UnsetEnv(v);
  }

  // Errors in the string and errors while connecting come back through the same Result, so a test
  // can check a bad TLS setting and a refused login alike.
  static vorn::platform::Result<std::unique_ptr<conn>> connect(const std::string& s) {
    auto c = NewConnector(s);
    if (!c) return vorn::platform::Fail(c.error());
    return c->Connect(Context::Background());
  }

  // Roles with the password "pw-" and their name, stored as md5 but for vorn_scram. Each test
  // makes its own roles, since tests run side by side.
  void makeRoles(const vorn::testsupport::PGServer& pg, std::initializer_list<std::string> roles) {
    auto c = open(pg);
    ASSERT_TRUE(c);
    for (const std::string& role : roles) {
      std::string enc = role == "vorn_scram" ? "scram-sha-256" : "md5";
      // The role may exist from an earlier run (duplicate_object) or be created by another process
      // at the same moment (unique_violation); both are swallowed. password_encryption is set
      // before ALTER ROLE because it decides how the password is stored, and ALTER ROLE runs for
      // an existing role too, so its password is the expected one.
      Read r = readAll(*c,
                       "DO $$ BEGIN CREATE ROLE " + role +
                           " LOGIN; EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$; "
                           "SET password_encryption = '" +
                           enc + "'; ALTER ROLE " + role + " PASSWORD 'pw-" + role + "'",
                       1);
      ASSERT_FALSE(r.err) << r.err->message();
    }
    (void)c->Close();
  }

  // Uses the TCP address even where a socket exists, so the login methods are exercised and not
  // the socket's trust. The caller's settings follow at the end.
  static std::string tcp(const vorn::testsupport::PGServer& pg, const std::string& rest) {
    return "host=127.0.0.1 port=" + std::to_string(pg.port) + " dbname=postgres sslmode=disable " + rest;
  }
};

TEST_F(DrovikConnect, PasswordMethodsAndTheWalk) {
  VORN_REQUIRE_PG(pg);
  makeRoles(pg, {"drovik_md5", "vorn_plain", "vorn_reject", "vorn_scram"});
  // A second endpoint that records whether it was tried.
  fake::FakeServer next(fake::startupSteps());
  // Hosts and ports pair up by position: the first is the real server and the second the fake one.
  const std::string both = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(pg.port) + "," +
                           std::to_string(next.port()) + " dbname=postgres sslmode=disable ";
  struct Case {
    std::string name;
    std::string conn;
    std::string error;     // a part of the error; empty: connects
    std::string sqlstate;  // of the server error inside
    // Set when the connection must end on the fake endpoint; otherwise the fake must not have
    // received anything.
    bool secondTried = false;
  };
  // A wrong password and a rejected login are final and must not reach the second endpoint, while
  // an unknown database lets the walk go on. The rejected role sends its correct password, so the
  // refusal comes from the server's access rules. The server is a writable primary, so read-write
  // and primary connect, while read-only and standby fail.
  std::vector<Case> cases = {
      {"md5", tcp(pg, "user=drovik_md5 password=pw-drovik_md5"), "", ""},
      {"password", tcp(pg, "user=vorn_plain password=pw-vorn_plain"), "", ""},
      {"a SCRAM role", tcp(pg, "user=vorn_scram password=pw-vorn_scram"),
       "The  password-stored method is not supported ,must be plain, md5 or sha256.", ""},
      {"a wrong password stops the walk", both + "user=drovik_md5 password=wrong", "password authentication failed", "28P01"},
      {"a rejected login stops the walk", both + "user=vorn_reject password=pw-vorn_reject", "rejects connection", "28000"},
      {"an unknown database moves on", "host=127.0.0.1,127.0.0.1 port=" + std::to_string(pg.port) + "," +
                                           std::to_string(next.port()) +
                                           " dbname=drovik_none sslmode=disable user=drovik_md5 password=pw-drovik_md5",
       "", "", true},
      {"read-write", tcp(pg, "user=drovik_md5 password=pw-drovik_md5 target_session_attrs=read-write"), "", ""},
      {"primary", tcp(pg, "user=drovik_md5 password=pw-drovik_md5 target_session_attrs=primary"), "", ""},
      {"read-only", tcp(pg, "user=drovik_md5 password=pw-drovik_md5 target_session_attrs=read-only"),
       "connection is not read only", ""},
      {"standby", tcp(pg, "user=drovik_md5 password=pw-drovik_md5 target_session_attrs=standby"),
       "connection is not standby instance", ""},
  };
  // A Windows program has no socket to reach; elsewhere the socket logs in by trust.
  if (!pg.socketDir.empty())
    cases.push_back({"trust over the socket",
                     "host=" + pg.socketDir + " port=" + std::to_string(pg.port) + " user=postgres dbname=postgres", "", ""});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Taken before the connect, so that growth during this case shows an attempt on the fake
    // endpoint.
    std::size_t before = next.received().size();
    auto c = connect(tc.conn);
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      // The port is the only difference between the two endpoints, so it tells which one the walk
      // ended on.
      EXPECT_EQ((*c)->fallbackConfig.Port, tc.secondTried ? next.port() : pg.port);
      (void)(*c)->Close();
      if (tc.secondTried) {
        // Waits until the fake server has played its script to the end.
        ASSERT_TRUE(next.waitDone());
      }
    } else {
      ASSERT_FALSE(c);
      EXPECT_THAT(c.error().message(), ::testing::HasSubstr(tc.error));
      if (!tc.sqlstate.empty()) {
        auto e = AsError(c.error());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->SQLState(), tc.sqlstate);
      }
    }
    if (!tc.secondTried) {
      EXPECT_EQ(next.received().size(), before);
    }
  }
}

TEST_F(DrovikConnect, AReadOnlyFirstEndpointIsPassedOver) {
  VORN_REQUIRE_PG(pg);
  makeRoles(pg, {"drovik_rw"});
  // After the login the fake server waits for one query and answers that the session is read only,
  // so an endpoint that accepts the login still fails the read-write demand.
  auto steps = fake::startupSteps();
  steps.push_back(fake::expect('Q'));
  steps.push_back(fake::sendBytes(fake::rowDescription({{"transaction_read_only"}}) + fake::dataRow({"on"}) +
                                  fake::commandComplete("SHOW") + fake::readyForQuery()));
  fake::FakeServer readOnly(steps);
  auto c = connect("host=127.0.0.1,127.0.0.1 port=" + std::to_string(readOnly.port()) + "," + std::to_string(pg.port) +
                   " dbname=postgres sslmode=disable user=drovik_rw password=pw-drovik_rw "
                   "target_session_attrs=read-write");
  ASSERT_TRUE(c) << c.error().message();
  // The real server's port shows that the walk went past the fake endpoint.
  EXPECT_EQ((*c)->fallbackConfig.Port, pg.port);
  EXPECT_EQ(one(**c, "SELECT current_user::text"), "drovik_rw");
  (void)(*c)->Close();
}

TEST_F(DrovikConnect, TLSAgainstThePlainServer) {
  VORN_REQUIRE_PG(pg);
  const std::string base = "host=127.0.0.1 port=" + std::to_string(pg.port) + " dbname=postgres user=postgres password=" +
                           pg.password + " ";
  auto required = connect(base + "sslmode=require");
  ASSERT_FALSE(required);
  EXPECT_THAT(required.error().message(), ::testing::HasSubstr(": tls error drovik: SSL is not enabled on the server"));
  // The cause has to stay reachable through the wrapped text, so callers can test for it without
  // comparing messages.
  EXPECT_TRUE(required.error().Is(ErrSSLNotAllowed));
  // allow tries plain first: no SSL request at all.
  auto allowed = connect(base + "sslmode=allow");
  ASSERT_TRUE(allowed) << allowed.error().message();
  // No TLS configuration on the chosen endpoint means that the plain attempt succeeded.
  EXPECT_EQ((*allowed)->fallbackConfig.TLSConfig, nullptr);
  (void)(*allowed)->Close();
}

// Adds the address of the TLS server and its certificate directory. Each test starts with
// VORN_REQUIRE_PG_SSL, since both can be missing.
class DrovikTLS : public DrovikConnect {
 protected:
  void SetUp() override {
    DrovikConnect::SetUp();
    const char* port = std::getenv("VORN_PG_SSL_PORT");
    const char* certs = std::getenv("VORN_PG_SSL_CERTS");
    // Both variables are needed. With only one, sslPort stays empty and the tests count the server
    // as not configured.
    if (port && certs) {
      sslPort = port;
      dir = vorn::testsupport::hostPath(certs);
    }
  }
  // A list of hosts can be passed too; the one port then applies to each of them.
  std::string at(const std::string& host, const std::string& rest) const {
    return "host=" + host + " port=" + sslPort + " dbname=postgres " + rest;
  }
  std::string password() const {
    const char* pw = std::getenv("VORN_PG_PASSWORD");
    return pw ? pw : "";
  }
  std::string sslPort, dir;
};

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in
// and have to end the test itself. A missing server is a failure in CI and a skip elsewhere.
#define VORN_REQUIRE_PG_SSL()                                                           \
  if (sslPort.empty()) {                                                                \
    if (::vorn::testsupport::inCI()) FAIL() << "no TLS test server (VORN_PG_SSL_PORT)"; \
    GTEST_SKIP() << "no TLS test server configured (run scripts/dbs start)";            \
  }

TEST_F(DrovikTLS, ModesAsTheServerSeesThem) {
  VORN_REQUIRE_PG_SSL();
  const std::string login = "user=postgres password=" + password() + " ";
  // This server takes plain connections as well, so allow, which tries plain first, stays without
  // TLS, while prefer tries TLS first and gets it.
  const struct {
    std::string mode;
    std::string ssl;  // pg_stat_ssl's view of the connection
  } cases[] = {
      {"sslmode=disable", "f"},
      {"sslmode=allow", "f"},
      {"sslmode=prefer", "t"},
      {"sslmode=require", "t"},
      {"sslmode=verify-ca sslrootcert=" + dir + "/ca.crt", "t"},
      {"sslmode=require sslrootcert=" + dir + "/ca.crt", "t"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    auto c = connect(at("127.0.0.1", login + tc.mode));
    ASSERT_TRUE(c) << c.error().message();
    // The cast of a boolean to text gives "true" or "false", so the table's letters are
    // translated.
    EXPECT_EQ(one(**c, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), tc.ssl == "t" ? "true" : "false");
    (void)(*c)->Close();
  }
}

TEST_F(DrovikTLS, ServerVerification) {
  VORN_REQUIRE_PG_SSL();
  const std::string login = "user=postgres password=" + password() + " ";
  const std::string fullCA = "sslmode=verify-full sslrootcert=" + dir + "/ca.crt";
  // With a root certificate given, require verifies the chain as well, so the wrong CA fails there
  // too. The certificate names localhost and not 127.0.0.1. In the last case the first host fails
  // verification and the walk goes on to localhost, which passes only if the expected name is
  // taken per host.
  const struct {
    std::string name, host, settings, error;  // error: a part of it; empty: connects
  } cases[] = {
      {"a root of another CA", "127.0.0.1", "sslmode=verify-ca sslrootcert=" + dir + "/other-ca.crt",
       "tls: failed to verify certificate"},
      {"require with another CA's root", "127.0.0.1", "sslmode=require sslrootcert=" + dir + "/other-ca.crt",
       "tls: failed to verify certificate"},
      {"verify-full by name", "localhost", fullCA, ""},
      {"verify-full by an address the certificate lacks", "127.0.0.1", fullCA, "tls: failed to verify certificate"},
      {"each host expects its own name", "127.0.0.1,localhost", fullCA, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = connect(at(tc.host, login + tc.settings));
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(one(**c, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
      (void)(*c)->Close();
    } else {
      ASSERT_FALSE(c);
      EXPECT_THAT(c.error().message(), ::testing::HasSubstr(tc.error));
    }
  }
}

// verify-full without sslrootcert trusts the system's roots (the ROOT store on Windows): the
// test CA verifies the server while it is among them, and not before or after.
TEST_F(DrovikTLS, TheSystemsRootsWithoutSslrootcert) {
  VORN_REQUIRE_PG_SSL();
  // The host matches the certificate's name, so a missing root is the only reason left for a
  // failure.
  const std::string full = at("localhost", "user=postgres password=" + password() + " sslmode=verify-full");
  auto untrusted = [&](const char* when) {
    SCOPED_TRACE(when);
    auto c = connect(full);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().message(), ::testing::HasSubstr("tls: failed to verify certificate"));
  };
  untrusted("before the CA is trusted");
  {
    std::string error;
    // The CA stays trusted as long as root lives, so the block ends before the last check.
    auto root = vorn::testsupport::TrustRoot(dir + "/ca.crt", error);
    ASSERT_TRUE(root) << error;
    auto c = connect(full);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(one(**c, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
    (void)(*c)->Close();
  }
  untrusted("after it is removed");
}

TEST_F(DrovikTLS, ClientCertificates) {
  VORN_REQUIRE_PG_SSL();
  // A file that cannot be read gives an empty string, and the connection that uses it then fails.
  auto pem = [&](const char* f) {
    auto d = vorn::platform::fs::ReadFile(dir + "/" + f);
    return d ? *d : std::string();
  };
  // Leaves out sslkey, so each case can add its own key or none.
  const std::string cert = "user=vorn_cert sslmode=require sslcert=" + dir + "/client.crt ";
  // A wrong password and a missing one give different errors. The inline PEM stands in quotes
  // because it contains spaces and line breaks.
  const struct {
    std::string name, settings, error;  // error: the whole text after the prefix; empty: connects
  } cases[] = {
      {"a plain key", cert + "sslkey=" + dir + "/client.key", ""},
      {"a legacy encrypted key and its password", cert + "sslkey=" + dir + "/client-legacy.key sslpassword=vorn-key", ""},
      {"a wrong password", cert + "sslkey=" + dir + "/client-legacy.key sslpassword=wrong",
       "failed to configure TLS (x509: decryption password incorrect)"},
      {"no password", cert + "sslkey=" + dir + "/client-legacy.key",
       "failed to configure TLS (drovik: sslpassword is invalid)"},
      {"inline PEM", "user=vorn_cert sslmode=require sslinline=true sslcert='" + pem("client.crt") + "' sslkey='" +
                         pem("client.key") + "'",
       ""},
      {"only sslcert", cert, "failed to configure TLS (drovik: both \"sslcert\" and \"sslkey\" are required)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = connect(at("127.0.0.1", tc.settings));
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      // No password for the role is sent, so the client certificate is what logs it in.
      EXPECT_EQ(one(**c, "SELECT current_user::text"), "vorn_cert");
      (void)(*c)->Close();
    } else {
      ASSERT_FALSE(c);
      EXPECT_THAT(c.error().message(), ::testing::EndsWith(tc.error));
      // Only this case also checks the error's identity, so that callers can tell a wrong key
      // password from other TLS setup errors.
      if (tc.name == "a wrong password") {
        EXPECT_TRUE(c.error().Is(ErrIncorrectPassword));
      }
    }
  }
}

}  // namespace
}  // namespace drovik
