// The openGauss client through the SQL layer against the local PostgreSQL (protocol 3.0 through
// the test-only override): binary parameters, argument counts, cancellation and COPY.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "drovik/conn.h"
#include "drovik/driver.h"
#include "drovik/errors.h"
#include "drovik/stmt.h"
#include "drovik/testing.h"
#include "platform/sql/db.h"
#include "support/servers.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using vorn::platform::Context;
using vorn::platform::Status;
using vorn::platform::sql::Value;
namespace psql = vorn::platform::sql;

// Drives the client through a connection pool and checks what reaches the server, what is refused
// locally and what state a connection is left in. The helper below wraps raw bytes so that they
// travel as a binary parameter. The base fixture opens the pool under the protocol override, and
// the COPY fixture adds a table for each test. The cancellation tests replace DialFunc to count,
// stall or record sockets, since a cancel request travels on a connection of its own. Small
// queries at the end of a test show whether the pool or connection still works.
psql::Value binary(std::string bytes) {
  return psql::Value(psql::DriverArgPtr(std::make_shared<const psql::BinaryParameter>(std::move(bytes))));
}

class DrovikSQL : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetStartupProtocol(testing::kProtocol30);
    pg = vorn::testsupport::pgServer();
    // Both branches return from SetUp before the pool is opened, and the test body does not run.
    // TearDown still does.
    if (!pg) {
      if (vorn::testsupport::inCI()) FAIL() << "no PostgreSQL test server (VORN_PG_PORT)";
      GTEST_SKIP() << "no PostgreSQL test server configured (run scripts/dbs start)";
    }
    // The setting is appended with "&", so the URL must already have a query part.
    auto c = NewConnector(pg->url("postgres") + "&timezone=UTC");
    ASSERT_TRUE(c) << c.error().message();
    db = psql::DB::OpenDB(SQLConnector(std::move(*c)));
  }
  void TearDown() override {
    (void)db.Close();
    testing::ResetStartupProtocol();
    // Clears the bound that the unreachable-target test sets, so it does not carry over into the
    // next test.
    testing::SetCancelBound(0ms);
  }

  std::optional<vorn::testsupport::PGServer> pg;
  psql::DB db;
  Context bg = Context::Background();
};

TEST_F(DrovikSQL, BinaryParametersReachTheServerUnchanged) {
  // The lengths are given where a string holds NUL bytes, which would otherwise end it. Four bytes
  // 00 00 00 2a are the big-endian int4 42; with three bytes the server finds too little data and
  // answers 08P01. The empty value has to arrive as zero bytes and not as NULL.
  struct Case {
    const char* name;
    const char* query;
    std::vector<psql::Value> args;
    std::string want;  // the text of the answer, or "error <SQLSTATE>"
  } cases[] = {
      {"bytea bytes", "SELECT encode($1::bytea, 'hex')", {binary(std::string("\x00\xff", 2))}, "00ff"},
      {"int4 image", "SELECT ($1::int4)::text", {binary(std::string("\x00\x00\x00\x2a", 4))}, "42"},
      {"short int4 image", "SELECT ($1::int4)::text", {binary(std::string("\x00\x00\x2a", 3))}, "error 08P01"},
      {"empty is not null", "SELECT CASE WHEN $1::bytea IS NULL THEN 'null' ELSE length($1::bytea)::text END",
       {binary("")}, "0"},
      {"text beside binary", "SELECT $1::text || encode($2::bytea, 'hex')", {psql::Value("x"), binary("\x01")}, "x01"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got;
    Status st = db.QueryRowContext(bg, tc.query, tc.args).Scan(got);
    if (!st) {
      // A failure on the client's side has no server part, so its message is shown in place of a
      // code.
      const auto* se = st.error().server();
      got = "error " + (se ? se->SQLState : st.error().message());
    }
    EXPECT_EQ(got, tc.want);
    // The connection serves the next statement, a failed Bind included.
    std::int64_t one = 0;
    ASSERT_TRUE(db.QueryRowContext(bg, "SELECT $1::int8", {1}).Scan(one));
    EXPECT_EQ(one, 1);
  }
}

TEST_F(DrovikSQL, CharacterDataArrivesAsTextAndBinaryTypesAsBytes) {
  // Three equal rows, so the conversion is checked on each row and not just on the first. numeric
  // and infinity, which the bare connection hands over as bytes, arrive here as text; only bytea
  // stays bytes.
  auto rows = db.QueryContext(bg, "SELECT 1.50::numeric, '{1,2}'::int4[], 'infinity'::timestamptz, "
                                  "'\\x01'::bytea, '{\"a\": 1}'::jsonb FROM generate_series(1, 3)");
  ASSERT_TRUE(rows) << rows.error().message();
  int n = 0;
  while (rows->Next()) {
    ++n;
    const auto& v = rows->Values();
    EXPECT_EQ(v[0], psql::Value("1.50"));
    EXPECT_EQ(v[1], psql::Value("{1,2}"));
    EXPECT_EQ(v[2], psql::Value("infinity"));
    EXPECT_EQ(v[3], psql::Value::FromBytes("\x01"));
    EXPECT_EQ(v[4], psql::Value("{\"a\": 1}"));
  }
  // A false Next can mean the end or an error; Err tells the two apart.
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(n, 3);
}

TEST_F(DrovikSQL, ANulInTheQueryTextIsRefusedBeforeSending) {
  // With one connection allowed, a refused query that kept it would block the query at the end.
  db.SetMaxOpenConns(1);
  // The NUL is added as a separate string, because inside a literal it would cut the text short.
  for (const std::string& q : {"SELECT 1" + std::string(1, '\0') + "; DROP TABLE x", "SELECT $1::int" + std::string(1, '\0')}) {
    // Queries with and without arguments take different ways to the server, and Prepare is a
    // third, so each has to refuse the text.
    for (bool withArgs : {false, true}) {
      auto r = withArgs ? db.ExecContext(bg, q, {1}) : db.ExecContext(bg, q);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "drovik: the query text holds a NUL byte, which the protocol cannot carry");
    }
    EXPECT_FALSE(db.PrepareContext(bg, q));
  }
  std::int64_t one = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT 1::int8").Scan(one));
  EXPECT_EQ(db.Stats().OpenConnections, 1);
}

TEST_F(DrovikSQL, ArgumentCountsAreCheckedBeforeSending) {
  // Holds one connection for the whole test, so the last query runs on the one that saw the
  // refusals.
  auto conn = db.Connection(bg);
  ASSERT_TRUE(conn);
  // 65535 placeholders pass; one more argument fails before anything is sent.
  std::string q = "SELECT 1 WHERE 1 IN (";
  // Bind carries the number of parameters in 16 bits, so 65535 is the largest count it can
  // express.
  for (int i = 1; i <= 65535; ++i) q += (i > 1 ? ",$" : "$") + std::to_string(i) + "::int4";
  q += ")";
  std::vector<psql::Value> args(65535, psql::Value(1));
  auto ok = conn->QueryContext(bg, q, args);
  ASSERT_TRUE(ok) << ok.error().message();
  // Every argument is 1, so the condition holds and one row comes back. The result is closed
  // before the connection is used again.
  ASSERT_TRUE(ok->Next());
  (void)ok->Close();
  args.push_back(psql::Value(1));
  // The query has no placeholders at all, yet the error is about the limit, so that check comes
  // first.
  auto many = conn->ExecContext(bg, "SELECT 1", args);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "drovik: got 65536 parameters but PostgreSQL only supports 65535 parameters");
  auto mismatch = conn->ExecContext(bg, "SELECT $1::int4, $2::int4", {1});
  ASSERT_FALSE(mismatch);
  // The layer checks the count against the prepared statement first; either way nothing ran.
  EXPECT_NE(mismatch.error().message().find("2"), std::string::npos) << mismatch.error().message();
  std::int64_t n = 0;
  ASSERT_TRUE(conn->QueryRowContext(bg, "SELECT $1::int8", {7}).Scan(n));
  EXPECT_EQ(n, 7);
}

TEST_F(DrovikSQL, CancelledQueriesReturnPromptlyWithTheServersCode) {
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared statement" : "query");
    // The query would sleep for 30 seconds, so a return within 2 seconds can only come from the
    // cancellation.
    auto [ctx, cancel] = Context::WithTimeout(bg, 300ms);
    auto start = std::chrono::steady_clock::now();
    Status st;
    if (prepared) {
      // Prepared under bg, so the deadline falls on the execution and not on the prepare.
      auto s = db.PrepareContext(bg, "SELECT pg_sleep($1::int4)");
      ASSERT_TRUE(s) << s.error().message();
      auto r = s->ExecContext(ctx, {30});
      st = r ? Status{} : Status(vorn::platform::Fail(r.error()));
      (void)s->Close();
    } else {
      auto r = db.ExecContext(ctx, "SELECT pg_sleep(30)");
      st = r ? Status{} : Status(vorn::platform::Fail(r.error()));
    }
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_LT(took, 2s);
    // The error has to answer to both sides: the caller's deadline, and the server's own report
    // 57014 for a cancelled query.
    EXPECT_TRUE(st.error().Is(vorn::platform::ErrDeadlineExceeded)) << st.error().message();
    const auto* se = st.error().server();
    ASSERT_NE(se, nullptr) << st.error().message();
    EXPECT_EQ(se->SQLState, "57014");
    std::int64_t n = 0;
    // Either the old connection is in step again or the pool has replaced it; the caller must not
    // notice.
    ASSERT_TRUE(db.QueryRowContext(bg, "SELECT $1::int8", {5}).Scan(n));
    EXPECT_EQ(n, 5);
  }
}

TEST_F(DrovikSQL, AnUnreachableCancelTargetDoesNotHoldTheCall) {
  // The cancel goes to a port nobody answers on: the bounded wait for the server ends the call.
  testing::SetCancelBound(500ms);
  auto cfg = ParseConfig(pg->url("postgres"));
  ASSERT_TRUE(cfg);
  // Shared ownership keeps the counter alive for the dial function, which is kept in the
  // configuration and may still run for a cancel request.
  auto dials = std::make_shared<std::atomic<int>>(0);
  (*cfg)->DialFunc = [dials](const Context& ctx, std::string_view network, std::string_view address)
      -> vorn::platform::Result<std::unique_ptr<vorn::platform::net::Conn>> {
    // fetch_add returns the count before the increase: 0 for the first dial, and more for each
    // later one.
    if (dials->fetch_add(1) > 0) {
      // Only the first dial reaches the server; the cancel connection finds a silent peer.
      ctx.wait();
      return vorn::platform::Fail(ctx.err().value_or(vorn::platform::ErrCanceled));
    }
    return vorn::platform::net::Dialer{}.DialContext(ctx, network, address);
  };
  psql::DB one = psql::DB::OpenDB(SQLConnector(NewConnectorConfig(*cfg)));
  one.SetMaxOpenConns(1);
  // Uses up the one dial that reaches the server, so the next dial belongs to the cancel request.
  ASSERT_TRUE(one.PingContext(bg));
  auto [ctx, cancel] = Context::WithTimeout(bg, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = one.ExecContext(ctx, "SELECT pg_sleep(30)");
  // The deadline at 200 ms and the bound of 500 ms add up to about 700 ms, well under the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r);
  // The server's answer never comes, so the caller still has to see its own deadline as the cause.
  EXPECT_TRUE(r.error().Is(vorn::platform::ErrDeadlineExceeded)) << r.error().message();
  (void)one.Close();
}

TEST_F(DrovikSQL, ExactlyOneSideWinsWhenAContextEndsAsTheCallEnds) {
  // Either the call wins (no cancel request, the connection stays usable) or the watch wins
  // (one cancel request and a closed connection); never both, never neither.
  auto cfg = ParseConfig(pg->url("postgres"));
  ASSERT_TRUE(cfg);
  auto dials = std::make_shared<std::atomic<int>>(0);
  (*cfg)->DialFunc = [dials](const Context& ctx, std::string_view network, std::string_view address) {
    dials->fetch_add(1);
    return vorn::platform::net::Dialer{}.DialContext(ctx, network, address);
  };
  // Used without a pool, which would replace a broken connection unseen; the test has to look at
  // the connection itself.
  Connector connector = NewConnectorConfig(*cfg);
  auto cn = connector.Connect(bg);
  ASSERT_TRUE(cn) << cn.error().message();
  // connects starts at 1 for the connection above, and won counts the calls that lost to their
  // deadline.
  int connects = 1, won = 0;
  std::vector<Value> none;
  for (int i = 0; i < 200; ++i) {
    // The timeouts run from 100 to 100 + 19 * 40 = 860 microseconds, each used ten times, to land
    // before, during and after the end of a short query.
    auto [ctx, cancel] = Context::WithTimeout(bg, std::chrono::microseconds(100 + (i % 20) * 40));
    auto r = (*cn)->ExecContext(ctx, "SELECT 1", none);
    // A connection marked bad is the sign that the watch won. It must then be closed, and a new
    // one is needed for the next round.
    if ((*cn)->isBad()) {
      ++won;
      EXPECT_EQ((*cn)->c, nullptr) << "the watch won but left the connection open";
      cn = connector.Connect(bg);
      ASSERT_TRUE(cn) << cn.error().message();
      ++connects;
    } else {
      // A connection that was not marked means that the call won, so it must have succeeded.
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  // The cancel requests go out after the calls return: wait for the last of them.
  for (int i = 0; i < 200 && dials->load() != connects + won; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dials->load(), connects + won) << won << " of 200 calls lost to their watch";
  // A further pause, so a surplus cancel request would still be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dials->load(), connects + won);
  // The number depends on timing, so it is recorded and not checked.
  RecordProperty("watchWins", won);
}

// A socket that records the first bytes written on it.
class recordingConn final : public vorn::platform::net::Conn {
 public:
  // Takes over the real socket but shares the record, so the test can read it after the connection
  // is gone.
  recordingConn(std::unique_ptr<Conn> inner, std::shared_ptr<std::string> first)
      : inner_(std::move(inner)), first_(std::move(first)) {}
  vorn::platform::Result<std::size_t> ReadSome(char* into, std::size_t n) override { return inner_->ReadSome(into, n); }
  Status WriteAll(std::span<const std::string_view> parts, std::size_t* written) override {
    // Only the first write is kept, with its parts joined, and it is recorded before it is
    // forwarded. Later writes leave the record alone.
    if (first_->empty())
      for (auto p : parts) *first_ += p;
    return inner_->WriteAll(parts, written);
  }
  void SetReadDeadline(std::optional<vorn::platform::net::Clock::time_point> d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<vorn::platform::net::Clock::time_point> d) override { inner_->SetWriteDeadline(d); }
  void Shutdown() override { inner_->Shutdown(); }
  void CloseWrite() override { inner_->CloseWrite(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  vorn::platform::net::NativeSocket Native() const override { return inner_->Native(); }

 private:
  std::unique_ptr<Conn> inner_;
  std::shared_ptr<std::string> first_;
};

TEST_F(DrovikSQL, OverTLSTheCancelTravelsOnItsOwnTLSConnection) {
  const char* port = std::getenv("VORN_PG_SSL_PORT");
  if (!port) {
    if (vorn::testsupport::inCI()) FAIL() << "no TLS test server (VORN_PG_SSL_PORT)";
    GTEST_SKIP() << "no TLS test server configured (run scripts/dbs start)";
  }
  auto cfg = ParseConfig("host=127.0.0.1 port=" + std::string(port) + " dbname=postgres user=" + pg->user +
                         " password=" + pg->password + " sslmode=require");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Holds one record per dial in dial order, so index 1 is the second socket.
  auto firsts = std::make_shared<std::vector<std::shared_ptr<std::string>>>();
  // Guards the list, since the cancel request may dial from another thread.
  auto mu = std::make_shared<std::mutex>();
  (*cfg)->DialFunc = [firsts, mu](const Context& ctx, std::string_view network, std::string_view address)
      -> vorn::platform::Result<std::unique_ptr<vorn::platform::net::Conn>> {
    auto c = vorn::platform::net::Dialer{}.DialContext(ctx, network, address);
    if (!c) return c;
    auto first = std::make_shared<std::string>();
    // Taken after the dial, so a slow connect does not hold the lock.
    std::lock_guard lock(*mu);
    firsts->push_back(first);
    return std::unique_ptr<vorn::platform::net::Conn>(std::make_unique<recordingConn>(std::move(*c), first));
  };
  psql::DB tls = psql::DB::OpenDB(SQLConnector(NewConnectorConfig(*cfg)));
  tls.SetMaxOpenConns(1);
  // Opens the first socket, so the next dial is the one for the cancel request.
  ASSERT_TRUE(tls.PingContext(bg));
  auto [ctx, cancel] = Context::WithTimeout(bg, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = tls.ExecContext(ctx, "SELECT pg_sleep(30)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().server(), nullptr) << r.error().message();
  EXPECT_EQ(r.error().server()->SQLState, "57014");
  // The second socket is the cancel connection: it opens with the SSLRequest, not in the clear.
  std::lock_guard lock(*mu);
  ASSERT_GE(firsts->size(), 2u);
  // The first four bytes are the message length 8 and the rest the SSLRequest code, 1234 and 5679
  // as two 16-bit numbers. A plain CancelRequest would start with the length 16.
  EXPECT_EQ(*(*firsts)[1], std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8));
  (void)tls.Close();
}

class DrovikCopy : public DrovikSQL {
 protected:
  std::string table;
  // Puts the test's own table name in place of "drovik_copy", which is 11 characters long. The new
  // name starts with the same text, so the search goes on behind it; otherwise it would find its
  // own replacement forever.
  std::string q(std::string_view text) {
    std::string out(text);
    for (auto at = out.find("drovik_copy"); at != std::string::npos; at = out.find("drovik_copy", at + table.size()))
      out.replace(at, 11, table);
    return out;
  }
  void SetUp() override {
    DrovikSQL::SetUp();
    // A skip or failure in the base returns only from the base's SetUp, and the pool may then not
    // be open.
    if (IsSkipped() || HasFatalFailure()) return;
    // Tests run in parallel processes: each has its own table.
    table = std::string("drovik_copy_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Removes what an earlier run left. The primary key is what the duplicate row violates later.
    ASSERT_TRUE(db.ExecContext(bg, "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                                       " (id int PRIMARY KEY, name text, data bytea)"));
  }
};

TEST_F(DrovikCopy, RowsLoadInsideATransaction) {
  // 65536 gathers many rows in the buffer, while 10 bytes is less than a single row, so rows have
  // to be sent along the way.
  for (std::int64_t bufferSize : {65536, 10}) {
    SCOPED_TRACE(bufferSize);
    // The first round commits its rows, and their ids would collide with those of the second.
    ASSERT_TRUE(db.ExecContext(bg, q("TRUNCATE drovik_copy")));
    auto c = NewConnector(pg->url("postgres") + "&cp_buffer_size=" + std::to_string(bufferSize));
    ASSERT_TRUE(c) << c.error().message();
    psql::DB pool = psql::DB::OpenDB(SQLConnector(std::move(*c)));
    auto tx = pool.BeginTx(bg);
    ASSERT_TRUE(tx);
    auto s = tx->PrepareContext(bg, q("copy drovik_copy (id, name, data) FROM STDIN"));
    ASSERT_TRUE(s) << s.error().message();
    const int n = bufferSize == 10 ? 100 : 10000;
    // The name holds a tab, a backslash and a newline, which have a meaning of their own in COPY
    // text and must be escaped. The bytes include a NUL.
    for (int i = 0; i < n; ++i) {
      auto r = s->ExecContext(bg, {i, "a\tb\\c\n" + std::to_string(i), psql::Value::FromBytes(std::string("\x00\x01", 2))});
      ASSERT_TRUE(r) << r.error().message();
    }
    // Executing without arguments ends the COPY and returns the number of rows loaded.
    auto end = s->ExecContext(bg);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(end->RowsAffected, n);
    EXPECT_TRUE(s->Close());  // a second close
    ASSERT_TRUE(tx->Commit());
    std::int64_t count = 0;
    std::string name, hex;
    ASSERT_TRUE(pool.QueryRowContext(bg, q("SELECT count(*) FROM drovik_copy")).Scan(count));
    EXPECT_EQ(count, n);
    ASSERT_TRUE(pool.QueryRowContext(bg, q("SELECT name, encode(data, 'hex') FROM drovik_copy WHERE id = 7")).Scan(name, hex));
    EXPECT_EQ(name, "a\tb\\c\n7");
    EXPECT_EQ(hex, "0001");
    (void)pool.Close();
  }
}

TEST_F(DrovikCopy, RefusalsLeaveTheConnectionUsable) {
  // COPY TO produces 5000 rows, so the client has to get rid of data already on its way before the
  // connection can be used again.
  struct Case {
    const char* name;
    std::string query;
    bool inTx;
    std::string want;
  } cases[] = {
      {"outside a transaction", q("COPY drovik_copy FROM STDIN"), false,
       "drovik: COPY is only allowed inside a transaction"},
      {"to stdout with rows", "COPY (SELECT generate_series(1, 5000)) TO STDOUT", true,
       "drovik: COPY TO is not supported"},
      {"binary format", q("COPY drovik_copy FROM STDIN (FORMAT binary)"), true,
       "drovik: only text format supported for COPY"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One held connection, so BEGIN, the refused COPY, ROLLBACK and the last query all meet the
    // same session.
    auto conn = db.Connection(bg);
    ASSERT_TRUE(conn);
    if (tc.inTx) {
      ASSERT_TRUE(conn->ExecContext(bg, "BEGIN"));
    }
    // The refusal already comes from Prepare, so there is no statement to close.
    auto s = conn->PrepareContext(bg, tc.query);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), tc.want);
    if (tc.inTx) {
      ASSERT_TRUE(conn->ExecContext(bg, "ROLLBACK"));
    }
    std::int64_t n = 0;
    ASSERT_TRUE(conn->QueryRowContext(bg, "SELECT $1::int8", {3}).Scan(n));
    EXPECT_EQ(n, 3);
  }
}

TEST_F(DrovikCopy, NoRowsAndAConstraintViolation) {
  auto tx = db.BeginTx(bg);
  ASSERT_TRUE(tx);
  auto empty = tx->PrepareContext(bg, q("COPY drovik_copy (id) FROM STDIN"));
  ASSERT_TRUE(empty);
  // Ending the COPY without a row is a success with the count 0.
  auto zero = empty->ExecContext(bg);
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->RowsAffected, 0);
  (void)empty->Close();

  // A second COPY in the same transaction shows that the first one was fully ended.
  auto s = tx->PrepareContext(bg, q("COPY drovik_copy (id) FROM STDIN"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ExecContext(bg, {1}));
  // The duplicate is accepted here because the server checks the data on its own time; the error
  // is reported when the COPY ends.
  ASSERT_TRUE(s->ExecContext(bg, {1}));
  // Close without the final empty execute ends the COPY too, so it has to carry the server's
  // error, here 23505 for the duplicate key.
  Status closed = s->Close();
  ASSERT_FALSE(closed);
  ASSERT_NE(closed.error().server(), nullptr) << closed.error().message();
  EXPECT_EQ(closed.error().server()->SQLState, "23505");
  // The error is reported once; closing again is a success even after a failure.
  EXPECT_TRUE(s->Close());
  (void)tx->Rollback();
}

TEST_F(DrovikSQL, ASessionTheServerEndedIsNotReused) {
  // With a single connection, the one whose process is ended below is the one the pool would hand
  // out next.
  db.SetMaxOpenConns(1);
  db.SetMaxIdleConns(1);
  std::int64_t pid = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(pid));
  {
    auto c = NewConnector(pg->url("postgres"));
    // A pool of its own, so the session that ends the other one is not the one being ended.
    psql::DB admin = psql::DB::OpenDB(SQLConnector(std::move(*c)));
    bool done = false;
    ASSERT_TRUE(admin.QueryRowContext(bg, "SELECT pg_terminate_backend($1::int4)", {pid}).Scan(done));
    (void)admin.Close();
  }
  // Gives the end of the session time to reach the client's socket.
  std::this_thread::sleep_for(100ms);
  std::int64_t other = 0;
  // The pool has to notice the dead connection and open another without an error for the caller; a
  // different process ID proves it.
  ASSERT_TRUE(db.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(other));
  EXPECT_NE(other, pid);
}

}  // namespace
}  // namespace drovik
