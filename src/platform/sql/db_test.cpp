// The pool's own rules, shown with a scripted driver: limits, waiting under a context, bad
// connections, the retry rule and the transaction endings.
#include "platform/sql/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vorn::platform::sql {
namespace {

using namespace std::chrono_literals;

// The test, the connector and the connections share one FakeState through shared_ptr, so counters
// and log stay readable after the pool has closed a connection. The script runs with mu held, so
// it must not lock mu itself.
struct FakeState {
  std::mutex mu;
  int connects = 0, closes = 0, begins = 0, commits = 0, rollbacks = 0, execs = 0;
  std::vector<std::string> log;  // "<conn id>:<statement>"
  // Answers exec/query by statement text; the default succeeds.
  std::function<Status(int conn, std::string_view q, bool& bad)> script;
  // While this is set, connect fails with it and leaves connects unchanged.
  std::optional<Error> connectError;
};

// A result of one column and three rows holding 1, 2 and 3, so a full read sums to 6.
class FakeRows : public DriverRows {
 public:
  FakeRows() : cols_{{"n", "INT8"}} {}
  const std::vector<ColumnType>& columns() const override { return cols_; }
  Result<bool> next(std::vector<Value>& dest) override {
    // i_ stays at 3 after the last row, so further calls keep answering false.
    if (i_ >= 3) return false;
    // dest must already have one element. The increment comes first, so the first row is 1.
    dest[0] = Value(++i_);
    return true;
  }
  Status close() override { return {}; }

 private:
  std::vector<ColumnType> cols_;
  int i_ = 0;
};

class FakeConn : public DriverConn {
 public:
  FakeConn(std::shared_ptr<FakeState> s, int id) : s_(std::move(s)), id_(id) {}
  // bad_ goes to the script by reference, so a script can mark the connection bad whether it
  // answers success or an error.
  Status run(std::string_view q) {
    std::lock_guard lock(s_->mu);
    s_->log.push_back(std::to_string(id_) + ":" + std::string(q));
    if (!s_->script) return {};
    return s_->script(id_, q, bad_);
  }
  Result<std::unique_ptr<DriverStmt>> prepare(const Context&, std::string_view) override {
    return Fail("fake: no prepare");
  }
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view q, std::span<const Value>) override {
    // An ended context is refused before run, so nothing is logged and, unlike in exec, the
    // connection stays good.
    if (auto e = ctx.err()) return Fail(*e);
    Status st = run(q);
    if (!st) return Fail(st.error());
    return std::unique_ptr<DriverRows>(new FakeRows());
  }
  Result<ExecResult> exec(const Context& ctx, std::string_view q, std::span<const Value>) override {
    if (auto e = ctx.err()) {
      // A statement cut off by its context leaves the fake, like a real driver, unsure.
      bad_ = true;
      return Fail(*e);
    }
    {
      // This lock ends with its block because run locks the same mutex, which is not recursive;
      // holding it across the call would deadlock.
      std::lock_guard lock(s_->mu);
      ++s_->execs;
    }
    Status st = run(q);
    if (!st) return Fail(st.error());
    return ExecResult{1, 0, false};
  }
  Status begin(const Context&, const TxOptions&) override {
    std::lock_guard lock(s_->mu);
    ++s_->begins;
    return {};
  }
  Status commit(const Context&) override {
    std::lock_guard lock(s_->mu);
    ++s_->commits;
    return {};
  }
  Status rollback(const Context&) override {
    std::lock_guard lock(s_->mu);
    ++s_->rollbacks;
    return {};
  }
  // Pings go through run, so they appear in the log as "1:ping" and a script can make them fail.
  Status ping(const Context&) override { return run("ping"); }
  Status reset(const Context&) override { return {}; }
  bool isBad() const override { return bad_; }
  Status close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closes;
    return {};
  }

 private:
  std::shared_ptr<FakeState> s_;
  int id_;
  bool bad_ = false;
};

class FakeConnector : public Connector {
 public:
  explicit FakeConnector(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override {
    if (auto e = ctx.err()) return Fail(*e);
    std::lock_guard lock(s_->mu);
    if (s_->connectError) return Fail(*s_->connectError);
    // The id is the new value of connects: the first connection is 1, the next 2. A new id in the
    // log therefore proves that a new connection was opened.
    return std::unique_ptr<DriverConn>(new FakeConn(s_, ++s_->connects));
  }

 private:
  std::shared_ptr<FakeState> s_;
};

struct PoolTest : ::testing::Test {
  // Declared before db because the initializer of db hands it to the connector.
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  DB db = DB::OpenDB(std::make_shared<FakeConnector>(state));
  Context bg = Context::Background();
  ~PoolTest() override { (void)db.Close(); }
};

TEST_F(PoolTest, WaitForAFreeConnectionHonoursTheContextAndGetsAReleasedOne) {
  db.SetMaxOpenConns(2);
  auto a = db.Connection(bg);
  auto b = db.Connection(bg);
  ASSERT_TRUE(a && b);

  // Both slots are taken and nobody releases one, so only the 50ms deadline can end this wait. The
  // 1s bound below leaves room for a slow machine.
  auto [ctx, cancel] = Context::WithTimeout(bg, 50ms);
  auto start = std::chrono::steady_clock::now();
  auto c = db.Connection(ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(db.Stats().OpenConnections, 2);

  // A waiter is handed the connection another caller releases; no third connection opens.
  std::thread releaser([&] {
    // The delay gives the main thread time to start waiting in Connection before a is released;
    // the WaitCount check below depends on that.
    std::this_thread::sleep_for(30ms);
    (void)a->Close();
  });
  auto d = db.Connection(bg);
  releaser.join();
  ASSERT_TRUE(d);
  EXPECT_EQ(state->connects, 2);
  // The wait that timed out counts as well as the one that got a connection.
  EXPECT_EQ(db.Stats().WaitCount, 2);
}

TEST_F(PoolTest, IdleConnectionsAreCappedAndExpire) {
  db.SetMaxIdleConns(1);
  {
    auto a = db.Connection(bg);
    auto b = db.Connection(bg);
    auto c = db.Connection(bg);
    // All three are held at once, so three connections open. When the block ends they are released
    // together: one fits under the idle cap and two are closed.
    ASSERT_TRUE(a && b && c);
  }
  DBStats s = db.Stats();
  EXPECT_EQ(s.OpenConnections, 1);
  EXPECT_EQ(s.Idle, 1);
  EXPECT_EQ(s.MaxIdleClosed, 2);
  EXPECT_EQ(state->closes, 2);

  // The idle one is reused, then closed by the idle time limit.
  ASSERT_TRUE(db.ExecContext(bg, "x"));
  // Still 3, so the statement ran on the idle connection and did not open a fourth.
  EXPECT_EQ(state->connects, 3);
  db.SetConnMaxIdleTime(40ms);
  // Polls for about a second at most, so the test ends as soon as the connection expires and does
  // not hang if it stays open.
  for (int i = 0; i < 100 && db.Stats().OpenConnections > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(db.Stats().OpenConnections, 0);
  EXPECT_EQ(db.Stats().MaxIdleTimeClosed, 1);
  EXPECT_EQ(state->closes, 3);
}

TEST_F(PoolTest, RetriesOnlyWhatCannotHaveReachedTheServer) {
  struct Case {
    const char* name;
    bool beforeSending;  // the driver answers ErrBadConn
    // Counts attempts from the first: with 2, attempts one and two fail and the third succeeds.
    // 100 is more than the pool tries, so every attempt fails.
    int failures;        // how many attempts fail
    bool wantOK;
    int wantAttempts;
  };
  const Case cases[] = {
      {"bad conn once: retried on another connection", true, 1, true, 2},
      {"bad conn on cached twice: third try on a new connection", true, 2, true, 3},
      {"bad conn every time: gives up after three", true, 100, false, 3},
      {"failed after sending: never retried", false, 100, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state and pool, so closes starts at zero.
    auto st = std::make_shared<FakeState>();
    DB d = DB::OpenDB(std::make_shared<FakeConnector>(st));
    // Two pooled connections, so the first retries find cached ones.
    {
      auto a = d.Connection(bg);
      auto b = d.Connection(bg);
    }
    int attempts = 0;
    st->script = [&](int, std::string_view q, bool& bad) -> Status {
      if (q != "write") return {};
      if (++attempts > c.failures) return {};
      // Both kinds of failure mark the connection bad. Only the error differs, so the error alone
      // decides whether the pool retries, while the discard happens either way.
      bad = true;
      if (c.beforeSending) return Fail(ErrBadConn);
      return Fail("connection reset by peer");
    };
    auto r = d.ExecContext(bg, "write");
    EXPECT_EQ(r.has_value(), c.wantOK);
    EXPECT_EQ(attempts, c.wantAttempts);
    // Every connection that failed was discarded.
    EXPECT_EQ(st->closes, std::min(c.failures, c.wantAttempts));
    (void)d.Close();
  }
}

TEST_F(PoolTest, ABadConnectionIsNeverReused) {
  state->script = [](int conn, std::string_view q, bool& bad) -> Status {
    // The statement still succeeds, so this shows that the pool asks isBad after a success too,
    // not only after an error.
    if (conn == 1 && q == "break") bad = true;
    return {};
  };
  ASSERT_TRUE(db.ExecContext(bg, "break"));
  ASSERT_TRUE(db.ExecContext(bg, "next"));
  EXPECT_EQ(state->log, (std::vector<std::string>{"1:break", "2:next"}));
  EXPECT_EQ(db.Stats().OpenConnections, 1);
}

TEST_F(PoolTest, RowsHoldTheirConnectionUntilReadOrClosed) {
  // With a single slot, a connection still held by the rows would leave the later QueryRowContext
  // waiting forever.
  db.SetMaxOpenConns(1);
  auto rows = db.QueryContext(bg, "select");
  ASSERT_TRUE(rows);
  EXPECT_EQ(db.Stats().InUse, 1);
  std::int64_t n = 0, sum = 0;
  while (rows->Next()) {
    ASSERT_TRUE(rows->Scan(n));
    sum += n;
  }
  // Next answers false both at the end and on an error; Err tells the two apart.
  ASSERT_TRUE(rows->Err());
  EXPECT_EQ(sum, 6);
  // No Close was called: reading to the end gave the connection back.
  EXPECT_EQ(db.Stats().Idle, 1);

  std::int64_t first = 0;
  ASSERT_TRUE(db.QueryRowContext(bg, "select").Scan(first));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(db.Stats().Idle, 1);  // QueryRow released it after the first row
}

TEST_F(PoolTest, TransactionEndings) {
  {
    auto tx = db.BeginTx(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->ExecContext(bg, "w"));
  }  // destroyed uncommitted
  // The rollback succeeded on a live context, so the connection went back to the pool and was not
  // closed.
  EXPECT_EQ(state->rollbacks, 1);
  EXPECT_EQ(db.Stats().Idle, 1);

  {
    auto tx = db.BeginTx(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Commit());
    // The second Commit is refused before it reaches the driver, which is why commits is still 1
    // below.
    EXPECT_TRUE(tx->Commit().error().Is(ErrTxDone));
    EXPECT_TRUE(tx->ExecContext(bg, "w").error().Is(ErrTxDone));
  }
  EXPECT_EQ(state->commits, 1);
  // Still the one from the first block: destroying a committed transaction sends no rollback.
  EXPECT_EQ(state->rollbacks, 1);
}

TEST_F(PoolTest, AnEndedContextLeavesNoConnectionInsideATransaction) {
  struct Case {
    const char* name;
    // The step gets the cancel function of the transaction's context, so each case chooses when
    // that context ends, or leaves it alone.
    std::function<Status(Tx&, Context::CancelFunc&)> step;
    bool wantOK;
  };
  const Case cases[] = {
      {"statement after the transaction context ended",
       [&](Tx& tx, Context::CancelFunc& cancel) {
         cancel();
         auto r = tx.ExecContext(bg, "w");
         if (r) return Status();
         return Status(Fail(r.error()));
       },
       false},
      {"commit after the transaction context ended",
       [](Tx& tx, Context::CancelFunc& cancel) {
         cancel();
         return tx.Commit();
       },
       false},
      {"rollback after the transaction context ended",
       [](Tx& tx, Context::CancelFunc& cancel) {
         cancel();
         // Rollback reports success although the context has ended: the caller wanted the work
         // undone, and closing the connection does that.
         return tx.Rollback();
       },
       true},
      {"statement context ends inside the transaction",
       [&](Tx& tx, Context::CancelFunc&) {
         // Only the statement's context ends here. The transaction's own context is still live,
         // yet the connection must be discarded all the same.
         auto [sctx, scancel] = Context::WithCancel(bg);
         scancel();
         auto r = tx.ExecContext(sctx, "w");
         if (r) return Status();
         return Status(Fail(r.error()));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<FakeState>();
    DB d = DB::OpenDB(std::make_shared<FakeConnector>(st));
    {
      auto [ctx, cancel] = Context::WithCancel(bg);
      auto tx = d.BeginTx(ctx);
      ASSERT_TRUE(tx);
      Status s = c.step(*tx, cancel);
      EXPECT_EQ(s.has_value(), c.wantOK);
      if (!s) {
        EXPECT_TRUE(s.error().Is(ErrCanceled)) << s.error().message();
      }
    }
    // The connection was closed (the server rolls back), not returned mid-transaction.
    EXPECT_EQ(st->commits, 0);
    // Checked after the inner block, so the destructor of the transaction has run too. A closes
    // count of exactly 1 also shows that the connection was not closed twice.
    EXPECT_EQ(d.Stats().Idle, 0);
    EXPECT_EQ(d.Stats().OpenConnections, 0);
    EXPECT_EQ(st->closes, 1);
    (void)d.Close();
  }
}

TEST_F(PoolTest, CloseFailsWaitersAndLaterCalls) {
  db.SetMaxOpenConns(1);
  auto held = db.Connection(bg);
  ASSERT_TRUE(held);
  // Written by the waiter thread and read only after join, so it needs no lock.
  std::optional<Error> waiterErr;
  std::thread waiter([&] {
    auto c = db.Connection(bg);
    if (!c) waiterErr = c.error();
  });
  while (db.Stats().WaitCount == 0) std::this_thread::sleep_for(1ms);
  // Close returns while this same thread still holds a connection, so it cannot be waiting for
  // connections in use.
  ASSERT_TRUE(db.Close());
  waiter.join();
  ASSERT_TRUE(waiterErr);
  EXPECT_TRUE(waiterErr->Is(ErrConnDone));
  EXPECT_TRUE(db.PingContext(bg).error().Is(ErrConnDone));
  (void)held->Close();
  EXPECT_EQ(state->closes, 1);  // the held connection closes on release
  EXPECT_EQ(db.Stats().OpenConnections, 0);
}

TEST_F(PoolTest, AFailedConnectFreesItsSlot) {
  db.SetMaxOpenConns(1);
  state->connectError = Error("dial refused");
  auto r = db.PingContext(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial refused");
  state->connectError.reset();
  // The only slot must be free again after the failed connect; otherwise this ping would wait
  // forever, as its context has no deadline.
  EXPECT_TRUE(db.PingContext(bg));
}

TEST(ScanValue, Conversions) {
  std::string s;
  ASSERT_TRUE(ScanValue(Value(std::int64_t{-7}), s));
  EXPECT_EQ(s, "-7");
  std::int64_t i = 0;
  ASSERT_TRUE(ScanValue(Value("42"), i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(ScanValue(Value("4x"), i));
  int small = 0;
  // 2^40 does not fit a 32-bit int, and the value is refused, not cut down.
  EXPECT_FALSE(ScanValue(Value(std::int64_t{1} << 40), small));
  std::uint64_t u = 0;
  EXPECT_FALSE(ScanValue(Value(std::int64_t{-1}), u));
  EXPECT_FALSE(ScanValue(Value(), s));  // NULL needs an optional
  // Starts non-empty so that the check below shows NULL clearing an earlier value.
  std::optional<std::string> os = "x";
  ASSERT_TRUE(ScanValue(Value(), os));
  EXPECT_FALSE(os);
  bool b = false;
  EXPECT_FALSE(ScanValue(Value("t"), b));
  Bytes by;
  // The length is given because the text begins with a zero byte; without it the string would be
  // empty.
  ASSERT_TRUE(ScanValue(Value::FromBytes(std::string("\0\1", 2)), by));
  EXPECT_EQ(by.data.size(), 2u);
}

TEST(TimeValue, EpochArithmetic) {
  Time t{1970, 1, 2, 0, 0, 1, 5, 3600, true};
  // The day count uses the local date. In UTC this moment is still 23:00:01 on January 1, which is
  // why UnixNanos below subtracts the 3600 seconds of offset.
  EXPECT_EQ(t.DaysSinceEpoch(), 1);
  EXPECT_EQ(t.UnixNanos(), (86400 + 1 - 3600) * 1'000'000'000LL + 5);
  Time bc{-1, 12, 31};  // 2 BC
  // Year 0 exists in this count and is 1 BC. January 1 of year 0 is day -719528, so the day before
  // it is -719529.
  EXPECT_EQ(bc.DaysSinceEpoch(), -719529);
}

}  // namespace
}  // namespace vorn::platform::sql
