/*
 * Runs SQL through registered drivers over a shared pool of connections. A DB call takes a
 * connection from Pool::get, wraps it in a ConnLease, calls the driver and hands the connection
 * back through Pool::put, retrying on another one when the driver answers ErrBadConn. Rows,
 * transactions, reserved Conns and their statements keep the lease for as long as they need the
 * session, and its last holder returns it. Pool state is guarded by one mutex, which is dropped
 * before the driver is called. A cursor has to be closed before its connection goes back or its
 * transaction ends.
 */
#include "platform/sql/db.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/text/format.h"

namespace vorn::platform::sql {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Driver registry

namespace {
// Function-local statics are built on first use, so Register also works when it is called from a
// static initializer in another translation unit.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// The transparent comparator lets LookupDriver search with a string_view without building a
// string.
std::map<std::string, std::shared_ptr<Driver>, std::less<>>& registry() {
  static std::map<std::string, std::shared_ptr<Driver>, std::less<>> r;
  return r;
}
}  // namespace

// A second registration under the same name replaces the first; pointers already given out by
// LookupDriver keep the old driver alive.
void Register(std::string_view name, std::shared_ptr<Driver> driver) {
  std::lock_guard lock(registryMutex());
  registry()[std::string(name)] = std::move(driver);
}

std::shared_ptr<Driver> LookupDriver(std::string_view name) {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

std::string_view IsolationLevelName(IsolationLevel level) {
  switch (level) {
    case IsolationLevel::Default: return "Default";
    case IsolationLevel::ReadUncommitted: return "Read Uncommitted";
    case IsolationLevel::ReadCommitted: return "Read Committed";
    case IsolationLevel::WriteCommitted: return "Write Committed";
    case IsolationLevel::RepeatableRead: return "Repeatable Read";
    case IsolationLevel::Snapshot: return "Snapshot";
    case IsolationLevel::Serializable: return "Serializable";
    case IsolationLevel::Linearizable: return "Linearizable";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// The pool

namespace detail {

// createdAt drives the lifetime limit and returnedAt the idle limit. needReset is set when the
// connection comes back and cleared by the next borrower, so the reset runs under that borrower's
// context.
struct PooledConn {
  std::unique_ptr<DriverConn> conn;
  Clock::time_point createdAt;
  Clock::time_point returnedAt;
  bool needReset = false;
};

namespace {
// One blocked get() call. Under the pool mutex a release fills either conn or permit and removes
// the waiter from the queue in the same step, so nobody is served twice. It is held by shared_ptr
// because the context callback can still refer to it after get() has returned.
struct Waiter {
  std::condition_variable cv;
  std::unique_ptr<PooledConn> conn;  // a connection handed over by a release
  bool permit = false;               // a slot to open a new connection (already counted)
};

// Accepts null. The result of closing is dropped, since the connection is being given up anyway.
// Callers do not hold the pool mutex here, so a slow close does not block other requests.
void closeConn(std::unique_ptr<PooledConn> pc) {
  if (pc && pc->conn) (void)pc->conn->close();
}
}  // namespace

// Invariant: numOpen counts a connection from before it is opened until it is given up, whether it
// is idle or lent out. A path that drops a connection or an unused permit lowers numOpen by one,
// and where waiters may be queued it calls grantLocked so that the freed slot is not lost.
struct Pool : std::enable_shared_from_this<Pool> {
  explicit Pool(std::shared_ptr<Connector> c) : connector(std::move(c)) {}
  // Each lease holds a shared_ptr to the pool, so no connection is lent out when this runs and
  // only idle ones remain to be closed.
  ~Pool() {
    cleaner = std::jthread();  // stop and join before the members it uses go
    for (auto& pc : free) closeConn(std::move(pc));
  }

  std::shared_ptr<Connector> connector;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<PooledConn>> free;  // most recently returned last
  std::deque<std::shared_ptr<Waiter>> waiters;
  int numOpen = 0;  // open, in use, and being opened
  // Zero means no limit.
  int maxOpen = 0;
  // Zero keeps no idle connections; the setters hold this at or below maxOpen when maxOpen is set.
  int maxIdle = 2;
  // For both durations, zero switches the limit off.
  std::chrono::nanoseconds maxIdleTime{0};
  std::chrono::nanoseconds maxLifetime{0};
  bool closed = false;
  std::int64_t waitCount = 0;
  std::chrono::nanoseconds waitDuration{0};
  std::int64_t maxIdleClosed = 0, maxIdleTimeClosed = 0, maxLifetimeClosed = 0;

  // The _any variant is needed because only it can wait on a stop_token, which lets a stop request
  // wake the cleaner at once.
  std::condition_variable_any cleanerCv;
  std::jthread cleaner;  // last: destroyed first

  // The caller holds mu. Lifetime is tested first, so a connection past both limits is counted
  // once, as a lifetime closure. The bounds are inclusive: with a lifetime of 60 s, a connection
  // exactly 60 s old has expired.
  bool expiredLocked(const PooledConn& pc, Clock::time_point now, bool countIt) {
    if (maxLifetime.count() > 0 && now - pc.createdAt >= maxLifetime) {
      if (countIt) ++maxLifetimeClosed;
      return true;
    }
    if (maxIdleTime.count() > 0 && now - pc.returnedAt >= maxIdleTime) {
      if (countIt) ++maxIdleTimeClosed;
      return true;
    }
    return false;
  }

  // Gives free slots to waiters, oldest first.
  void grantLocked() {
    // The slot is counted on behalf of the waiter before it wakes. With maxOpen 5, numOpen 3 and
    // four waiters, two get permits and numOpen reaches 5; the other two stay queued.
    while (!waiters.empty() && (maxOpen <= 0 || numOpen < maxOpen)) {
      auto w = waiters.front();
      waiters.pop_front();
      w->permit = true;
      ++numOpen;
      w->cv.notify_one();
    }
  }

  // The caller has already counted the slot in numOpen. On failure the slot is given back and
  // offered to the next waiter, which would otherwise sleep on although there is room.
  Result<std::unique_ptr<PooledConn>> openNew(const Context& ctx) {
    auto c = connector->connect(ctx);
    if (!c) {
      std::lock_guard lock(mu);
      --numOpen;
      grantLocked();
      return Fail(c.error());
    }
    auto pc = std::make_unique<PooledConn>();
    pc->conn = std::move(*c);
    pc->createdAt = pc->returnedAt = Clock::now();
    return pc;
  }

  // Readies a connection that was used before; a failure discards it.
  bool readyForReuse(const Context& ctx, std::unique_ptr<PooledConn>& pc) {
    // A newly opened connection has needReset false and skips the reset.
    if (!pc->needReset) return true;
    Status st = pc->conn->reset(ctx);
    if (st && !pc->conn->isBad()) {
      pc->needReset = false;
      return true;
    }
    // On failure pc is consumed and its slot released, so the caller must not touch either and has
    // to look for another connection.
    closeConn(std::move(pc));
    std::lock_guard lock(mu);
    --numOpen;
    grantLocked();
    return false;
  }

  // Tries an idle connection, then a new one while below maxOpen, then queues. The loop starts
  // over when a candidate proves expired or unusable, because the lock was dropped meanwhile and
  // closed, ctx and free may have changed. The caller owes a put() for the connection it receives.
  Result<std::unique_ptr<PooledConn>> get(const Context& ctx, bool alwaysNew) {
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return Fail(ErrConnDone);
      if (auto e = ctx.err()) return Fail(*e);
      if (!alwaysNew && !free.empty()) {
        // Takes the most recently returned connection, so under light load the ones at the front
        // stay unused and can reach the idle limit.
        auto pc = std::move(free.back());
        free.pop_back();
        if (expiredLocked(*pc, Clock::now(), true)) {
          --numOpen;
          lock.unlock();
          closeConn(std::move(pc));
          lock.lock();
          grantLocked();
          continue;
        }
        lock.unlock();
        if (readyForReuse(ctx, pc)) return pc;
        lock.lock();
        continue;
      }
      if (maxOpen <= 0 || numOpen < maxOpen) {
        // Counted before unlocking: with maxOpen 3 and numOpen 2, a second caller arriving during
        // the connect sees 3 and queues instead of opening a fourth.
        ++numOpen;
        lock.unlock();
        return openNew(ctx);
      }
      // Wait for a connection to be released or a slot to free up.
      auto w = std::make_shared<Waiter>();
      waiters.push_back(w);
      ++waitCount;
      const auto start = Clock::now();
      // The callback locks mu and may run at once if ctx has already ended, so registering it with
      // the lock held would deadlock.
      lock.unlock();
      // The callback may outlive this call by a moment, so it holds the pool weakly.
      auto reg = ctx.onDone([w, weak = weak_from_this()] {
        if (auto p = weak.lock()) {
          std::lock_guard l(p->mu);
          w->cv.notify_all();
        }
      });
      lock.lock();
      // A grant made between queueing and this wait is not missed, because the predicate is tested
      // under the lock before sleeping.
      w->cv.wait(lock, [&] { return w->conn || w->permit || closed || ctx.done(); });
      waitDuration += Clock::now() - start;
      // Does nothing after a grant, which already removed the waiter. After a wake-up by close or
      // by the context it keeps a later release from handing a connection to a caller that has
      // gone. From here on nobody else writes conn or permit, so they can be read without the
      // lock.
      std::erase(waiters, w);
      lock.unlock();
      reg.reset();
      if (w->conn) {
        if (auto e = ctx.err()) {
          // The handover and the end of the context can coincide; the connection then goes back to
          // serve someone else.
          put(std::move(w->conn), false);
          return Fail(*e);
        }
        if (readyForReuse(ctx, w->conn)) return std::move(w->conn);
        lock.lock();
        continue;
      }
      if (w->permit) {
        if (auto e = ctx.err()) {
          std::lock_guard l(mu);
          // A permit is a counted slot without a connection, so an unused one has to be given back
          // by hand.
          --numOpen;
          grantLocked();
          return Fail(*e);
        }
        if (closed) {
          std::lock_guard l(mu);
          --numOpen;
          return Fail(ErrConnDone);
        }
        // No increment here: grantLocked counted this slot when it issued the permit.
        return openNew(ctx);
      }
      lock.lock();
    }
  }

  // Returns a connection after use; a bad one, or one still holding session state, is closed.
  void put(std::unique_ptr<PooledConn> pc, bool bad) {
    if (!pc) return;
    if (bad || pc->conn->isBad() || !pc->conn->reusable()) {
      // Closing comes before the count drops, so a waiter granted this slot does not open its
      // connection while the old one is still up.
      closeConn(std::move(pc));
      std::lock_guard lock(mu);
      --numOpen;
      grantLocked();
      return;
    }
    pc->needReset = true;
    pc->returnedAt = Clock::now();
    std::unique_ptr<PooledConn> toClose;
    {
      std::lock_guard lock(mu);
      if (closed) {
        --numOpen;
        toClose = std::move(pc);
      } else if (!waiters.empty()) {
        // A direct handover leaves numOpen unchanged, since the slot travels with the connection.
        // Queued callers come before the idle list, so a newcomer cannot take the connection
        // first.
        auto w = waiters.front();
        waiters.pop_front();
        w->conn = std::move(pc);
        w->cv.notify_one();
        return;
      } else if (maxLifetime.count() > 0 && Clock::now() - pc->createdAt >= maxLifetime) {
        ++maxLifetimeClosed;
        --numOpen;
        toClose = std::move(pc);
      } else if (static_cast<int>(free.size()) < maxIdle) {
        free.push_back(std::move(pc));
        return;
      } else {
        ++maxIdleClosed;
        --numOpen;
        toClose = std::move(pc);
      }
    }
    closeConn(std::move(toClose));
  }

  // Closes idle connections beyond the limits; with `all` every idle one.
  void trimIdle(bool all) {
    std::vector<std::unique_ptr<PooledConn>> out;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      // Expired connections go first, and only the remainder is measured against maxIdle. With
      // five idle, one expired and maxIdle 2, one goes here and two below, so numOpen falls by 3.
      for (auto it = free.begin(); it != free.end();) {
        if (all || expiredLocked(**it, now, true)) {
          out.push_back(std::move(*it));
          it = free.erase(it);
        } else {
          ++it;
        }
      }
      while (static_cast<int>(free.size()) > maxIdle) {
        ++maxIdleClosed;
        // The front holds the connections returned longest ago, so the most recently used ones
        // survive.
        out.push_back(std::move(free.front()));
        free.erase(free.begin());
      }
      numOpen -= static_cast<int>(out.size());
      grantLocked();
    }
    for (auto& pc : out) closeConn(std::move(pc));
  }

  // The caller holds mu. The thread starts once, when a time limit is first set, and keeps running
  // if the limits go back to zero. After close it is not started again.
  void startCleanerLocked() {
    if (cleaner.joinable() || closed) return;
    if (maxIdleTime.count() <= 0 && maxLifetime.count() <= 0) return;
    // Captures the raw pointer on purpose: a shared_ptr held by the thread would keep the pool
    // from ever being destroyed. The destructor joins the thread, so the pointer stays valid.
    cleaner = std::jthread([this](std::stop_token st) {
      std::unique_lock lock(mu);
      while (!st.stop_requested()) {
        std::chrono::nanoseconds d = std::chrono::seconds(1);
        // Checks at half the shortest limit, within 5 ms and 1 s: an idle limit of 500 ms gives
        // 250 ms, one of 4 ms gives 2 ms, which is raised to 5 ms.
        if (maxIdleTime.count() > 0) d = std::min(d, maxIdleTime / 2);
        if (maxLifetime.count() > 0) d = std::min(d, maxLifetime / 2);
        d = std::max<std::chrono::nanoseconds>(d, std::chrono::milliseconds(5));
        cleanerCv.wait_for(lock, st, d, [] { return false; });
        if (st.stop_requested()) break;
        // trimIdle locks mu itself and std::mutex is not recursive, so the lock has to be dropped
        // around the call.
        lock.unlock();
        trimIdle(false);
        lock.lock();
      }
    });
  }
};

// A connection taken from the pool. Shared by a Conn handle and the rows and transactions made
// on it; the last holder returns it.
struct ConnLease {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<PooledConn> pc;
  ConnLease(std::shared_ptr<Pool> p, std::unique_ptr<PooledConn> c) : pool(std::move(p)), pc(std::move(c)) {}
  ~ConnLease() { release(false); }
  DriverConn* conn() const { return pc ? pc->conn.get() : nullptr; }
  // Moving pc out leaves it null, so a second release and the destructor do nothing. After an
  // early release the other holders see conn() return null and must test for it.
  void release(bool bad) {
    if (pc) pool->put(std::move(pc), bad);
  }
};

// The driver cursor, shared by its Rows and the transaction it runs in (so that ending the
// transaction closes it first).
struct RowsCore {
  std::unique_ptr<DriverRows> rows;
  bool closed = false;
  Status close() {
    // The flag makes closing repeatable from both sides, the Rows and the transaction. rows is
    // null afterwards, so closed has to be checked before rows is used.
    if (closed) return {};
    closed = true;
    Status st = rows->close();
    rows.reset();
    return st;
  }
};

// A context that ends when either of two contexts ends: a statement's context within its
// transaction's context.
struct MergedContext {
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  Context::Registration reg;
};

// The result derives from op and is cancelled when outer ends. The callback captures the holder
// weakly, since a strong capture would let the holder's own registration keep it alive.
std::shared_ptr<MergedContext> merge(const Context& op, const Context& outer) {
  auto m = std::make_shared<MergedContext>();
  auto [c, cancel] = Context::WithCancel(op);
  m->ctx = c;
  m->cancel = std::move(cancel);
  std::weak_ptr<MergedContext> weak = m;
  // The callback may run at once (outer already ended), so the holder exists before it.
  m->reg = outer.onDone([weak] {
    if (auto mm = weak.lock()) mm->cancel();
  });
  return m;
}

// Shared by the Tx, its rows and its prepared statements, so when one of them ends the transaction
// the others see done.
struct TxState {
  std::shared_ptr<ConnLease> lease;
  bool ownsLease = true;  // false for a transaction on a reserved Conn
  Context ctx = Context::Background();
  bool done = false;
  // Weak, so the transaction can close a cursor still in use without prolonging the life of one
  // already dropped.
  std::weak_ptr<RowsCore> activeRows;

  DriverConn* conn() const { return lease ? lease->conn() : nullptr; }

  void closeActiveRows() {
    if (auto r = activeRows.lock()) (void)r->close();
    activeRows.reset();
  }

  // Ends the transaction's hold on the connection; a discarded connection is closed.
  void finish(bool discard) {
    done = true;
    // The cursor reads from this connection, so it is closed before the connection can reach
    // another borrower.
    closeActiveRows();
    if (!lease) return;
    if (discard) {
      // This also applies to a reserved Conn: its shared lease becomes empty and later calls on it
      // fail with ErrConnDone.
      lease->release(true);
    } else if (ownsLease) {
      lease->release(false);
    }
    lease.reset();
  }

  // Checked before every statement: a transaction whose context ended is rolled back (by
  // discarding its connection, which the server rolls back).
  std::optional<Error> check() {
    // conn() can be null before done is set, when the Conn underneath a transaction has discarded
    // its connection.
    if (done || !conn()) return ErrTxDone;
    if (auto e = ctx.err()) {
      finish(true);
      return *e;
    }
    return std::nullopt;
  }

  // After a statement: a connection the driver gave up on ends the transaction.
  void afterStatement() {
    if (conn() && conn()->isBad()) finish(true);
  }
};

}  // namespace detail

using detail::ConnLease;
using detail::MergedContext;
using detail::Pool;
using detail::RowsCore;
using detail::TxState;

// ---------------------------------------------------------------------------------------------
// Rows

struct Rows::Impl {
  std::shared_ptr<ConnLease> lease;     // held for a query on the pool or on a Conn
  std::shared_ptr<TxState> tx;          // held for a query in a transaction
  std::shared_ptr<MergedContext> mctx;  // the statement's context, alive as long as the rows
  std::shared_ptr<RowsCore> core;
  std::vector<ColumnType> columns;
  std::optional<Error> err;
  bool finished = false;

  // Runs once, in a fixed order: the cursor closes first, then the transaction or lease is let go,
  // and the statement's context last. An error from closing is kept only if no earlier one was
  // recorded.
  void finish() {
    if (finished) return;
    finished = true;
    Status st = core->close();
    if (!st && !err) err = st.error();
    if (tx) {
      tx->afterStatement();
      tx.reset();
    }
    // A lease shared with a Conn handle is returned when its last holder lets go.
    lease.reset();
    mctx.reset();
  }
};

// impl must not be null. The row buffer gets one slot per column here and is passed to the driver
// again for each row.
Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { row_.resize(impl_->columns.size()); }
Rows::Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
// The current rows are closed before the new ones are taken over, which lets go of the connection
// they hold.
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    (void)Close();
    impl_ = std::move(o.impl_);
    row_ = std::move(o.row_);
  }
  return *this;
}
Rows::~Rows() { (void)Close(); }

bool Rows::Next() {
  if (!impl_ || impl_->finished) return false;
  if (impl_->core->closed) {  // the transaction ended under the rows
    if (!impl_->err) impl_->err = ErrTxDone;
    impl_->finish();
    return false;
  }
  auto r = impl_->core->rows->next(row_);
  if (!r) {
    // Recorded before finish(), so a follow-on error from closing the cursor does not replace the
    // real cause.
    impl_->err = r.error();
    impl_->finish();
    return false;
  }
  if (!*r) {
    impl_->finish();
    return false;
  }
  return true;
}

Status Rows::Err() const {
  if (impl_ && impl_->err) return Fail(*impl_->err);
  return {};
}

// Reports only an error that arises from this close. One that Next() already recorded is not
// returned again and stays available through Err().
Status Rows::Close() {
  if (!impl_) return {};
  const bool had = impl_->err.has_value();
  impl_->finish();
  if (!had && impl_->err) return Fail(*impl_->err);
  return {};
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  if (impl_)
    for (const auto& c : impl_->columns) names.push_back(c.Name);
  return names;
}

const std::vector<ColumnType>& Rows::ColumnTypes() const {
  // A static empty vector gives the returned reference something to refer to when there is no
  // result.
  static const std::vector<ColumnType> none;
  return impl_ ? impl_->columns : none;
}

Status Rows::scanCountError(std::size_t n) const {
  return Fail(text::Sprintf("sql: expected %d destination arguments in Scan, not %d", row_.size(), n));
}

Status Rows::scanError(std::size_t i, const Error& e) const {
  std::string name = impl_ && i < impl_->columns.size() ? impl_->columns[i].Name : std::string();
  return Fail(Error::Wrap(text::Sprintf("sql: Scan error on column index %d, name %q: %s", i, name, e.message()), e));
}

namespace {

Rows makeRows(std::unique_ptr<DriverRows> dr, std::shared_ptr<ConnLease> lease, std::shared_ptr<TxState> tx,
              std::shared_ptr<MergedContext> mctx) {
  auto impl = std::make_unique<Rows::Impl>();
  // Read before dr moves into the core. The copy also keeps the column data available after the
  // cursor is closed.
  impl->columns = dr->columns();
  impl->core = std::make_shared<RowsCore>();
  impl->core->rows = std::move(dr);
  impl->lease = std::move(lease);
  impl->mctx = std::move(mctx);
  if (tx) {
    // Registers the cursor with its transaction, so that commit, rollback or a discard can close
    // it.
    tx->activeRows = impl->core;
    impl->tx = std::move(tx);
  }
  return Rows(std::move(impl));
}

bool isBadConnErr(const Error& e) { return e.Is(ErrBadConn); }

// Runs `f` on pooled connections: twice on a cached one while the driver answers ErrBadConn,
// then once on a new one.
template <class F>
auto withRetry(F&& f) -> decltype(f(false)) {
  // f runs at most three times and has to release its own lease on each failure. Errors other than
  // ErrBadConn are returned at once, as is a success.
  for (int i = 0; i < 2; ++i) {
    auto r = f(false);
    if (r || !isBadConnErr(r.error())) return r;
  }
  return f(true);
}

// Takes a connection for one request; the caller releases it.
Result<std::shared_ptr<ConnLease>> lease(const std::shared_ptr<Pool>& pool, const Context& ctx, bool alwaysNew) {
  if (!pool) return Fail(ErrConnDone);
  auto pc = pool->get(ctx, alwaysNew);
  if (!pc) return Fail(pc.error());
  return std::make_shared<ConnLease>(pool, std::move(*pc));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DB

Result<DB> DB::Open(std::string_view driverName, std::string_view settings) {
  auto d = LookupDriver(driverName);
  if (!d) return Fail(text::Sprintf("sql: unknown driver %q (forgotten import?)", driverName));
  auto c = d->openConnector(settings);
  if (!c) return Fail(c.error());
  return OpenDB(std::move(*c));
}

// Connects to nothing yet; the first request opens a connection, so a wrong address or login shows
// up there.
DB DB::OpenDB(std::shared_ptr<Connector> connector) { return DB(std::make_shared<Pool>(std::move(connector))); }

void DB::SetMaxOpenConns(int n) {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mu);
    pool_->maxOpen = n > 0 ? n : 0;
    // Lowering maxOpen to 1 also takes the default maxIdle of 2 down to 1. Raising maxOpen later
    // does not restore it.
    if (pool_->maxOpen > 0 && pool_->maxIdle > pool_->maxOpen) pool_->maxIdle = pool_->maxOpen;
    // A higher limit may make room for callers that are already queued.
    pool_->grantLocked();
  }
  // Called after the block has released mu, because trimIdle takes it again.
  pool_->trimIdle(false);
}

void DB::SetMaxIdleConns(int n) {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mu);
    pool_->maxIdle = n > 0 ? n : 0;
    if (pool_->maxOpen > 0 && pool_->maxIdle > pool_->maxOpen) pool_->maxIdle = pool_->maxOpen;
  }
  pool_->trimIdle(false);
}

void DB::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mu);
    pool_->maxIdleTime = d.count() > 0 ? d : std::chrono::nanoseconds(0);
    pool_->startCleanerLocked();
  }
  // Applies the new limit to connections that are idle already, without waiting for the cleaner's
  // next pass.
  pool_->trimIdle(false);
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mu);
    pool_->maxLifetime = d.count() > 0 ? d : std::chrono::nanoseconds(0);
    pool_->startCleanerLocked();
  }
  pool_->trimIdle(false);
}

Status DB::PingContext(const Context& ctx) {
  return withRetry([&](bool alwaysNew) -> Status {
    auto l = lease(pool_, ctx, alwaysNew);
    if (!l) return Fail(l.error());
    Status st = (*l)->conn()->ping(ctx);
    (*l)->release(!st && isBadConnErr(st.error()));
    return st;
  });
}

Result<ExecResult> DB::ExecContext(const Context& ctx, std::string_view query, Args args) {
  return withRetry([&](bool alwaysNew) -> Result<ExecResult> {
    auto l = lease(pool_, ctx, alwaysNew);
    if (!l) return Fail(l.error());
    auto r = (*l)->conn()->exec(ctx, query, args.span());
    (*l)->release(!r && isBadConnErr(r.error()));
    return r;
  });
}

Result<Rows> DB::QueryContext(const Context& ctx, std::string_view query, Args args) {
  return this->query(ctx, query, args, false);
}

Result<Rows> DB::QuerySelectContext(const Context& ctx, std::string_view query, Args args) {
  return this->query(ctx, query, args, true);
}

// On success the lease moves into the Rows, so the connection stays taken until they are
// exhausted, closed or destroyed. With maxOpen 1, a second request waits until then.
Result<Rows> DB::query(const Context& ctx, std::string_view query, Args args, bool select) {
  return withRetry([&](bool alwaysNew) -> Result<Rows> {
    auto l = lease(pool_, ctx, alwaysNew);
    if (!l) return Fail(l.error());
    DriverConn* c = (*l)->conn();
    auto r = select ? c->querySelect(ctx, query, args.span()) : c->query(ctx, query, args.span());
    if (!r) {
      (*l)->release(isBadConnErr(r.error()));
      return Fail(r.error());
    }
    return makeRows(std::move(*r), std::move(*l), nullptr, nullptr);
  });
}

Row DB::QueryRowContext(const Context& ctx, std::string_view query, Args args) {
  auto r = QueryContext(ctx, query, args);
  // The error travels inside the Row, since this call has no Result to report it through.
  if (!r) return Row(r.error());
  return Row(std::move(*r));
}

Result<Tx> DB::BeginTx(const Context& ctx, const TxOptions& opts) {
  return withRetry([&](bool alwaysNew) -> Result<Tx> {
    auto l = lease(pool_, ctx, alwaysNew);
    if (!l) return Fail(l.error());
    Status st = (*l)->conn()->begin(ctx, opts);
    if (!st) {
      (*l)->release(isBadConnErr(st.error()));
      return Fail(st.error());
    }
    auto s = std::make_shared<TxState>();
    s->lease = std::move(*l);
    // This context governs the whole transaction: each later statement is merged with it, and once
    // it has ended the connection is discarded.
    s->ctx = ctx;
    return Tx(std::move(s));
  });
}

Result<Conn> DB::Connection(const Context& ctx) {
  return withRetry([&](bool alwaysNew) -> Result<Conn> {
    auto l = lease(pool_, ctx, alwaysNew);
    if (!l) return Fail(l.error());
    return Conn(std::move(*l));
  });
}

DBStats DB::Stats() const {
  DBStats s;
  if (!pool_) return s;
  std::lock_guard lock(pool_->mu);
  s.MaxOpenConnections = pool_->maxOpen;
  s.OpenConnections = pool_->numOpen;
  s.Idle = static_cast<int>(pool_->free.size());
  // Includes connections still being opened: with numOpen 5 and 2 idle, InUse is 3.
  s.InUse = s.OpenConnections - s.Idle;
  s.WaitCount = pool_->waitCount;
  s.WaitDuration = pool_->waitDuration;
  s.MaxIdleClosed = pool_->maxIdleClosed;
  s.MaxIdleTimeClosed = pool_->maxIdleTimeClosed;
  s.MaxLifetimeClosed = pool_->maxLifetimeClosed;
  return s;
}

// Closes idle connections now; those lent out are closed by put() when they come back. A repeated
// call succeeds and does nothing.
Status DB::Close() {
  if (!pool_) return {};
  std::vector<std::unique_ptr<detail::PooledConn>> out;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return {};
    pool_->closed = true;
    out.swap(pool_->free);
    pool_->numOpen -= static_cast<int>(out.size());
    // Woken waiters find closed set and return ErrConnDone.
    for (auto& w : pool_->waiters) w->cv.notify_all();
  }
  // Assigning an empty jthread stops and joins the old one. It happens outside the lock because
  // the cleaner needs mu to leave its wait.
  pool_->cleaner = std::jthread();
  for (auto& pc : out) detail::closeConn(std::move(pc));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Tx

Tx::Tx(std::shared_ptr<TxState> s) : s_(std::move(s)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // An unfinished transaction is rolled back before it is replaced, just as on destruction.
    if (s_ && !s_->done) (void)Rollback();
    s_ = std::move(o.s_);
  }
  return *this;
}
Tx::~Tx() {
  if (s_ && !s_->done) (void)Rollback();
}

Status Tx::Commit() {
  if (!s_ || s_->done || !s_->conn()) return Fail(ErrTxDone);
  if (auto e = s_->ctx.err()) {
    // The context ended: nothing is committed, and the connection goes with the transaction.
    s_->finish(true);
    return Fail(*e);
  }
  // The open cursor shares the connection with COMMIT, so it is closed first. Its Rows then report
  // ErrTxDone from the next call to Next().
  s_->closeActiveRows();
  Status st = s_->conn()->commit(s_->ctx);
  // A failed COMMIT leaves the outcome to the server; the connection is not trusted again.
  s_->finish(!st || s_->conn()->isBad());
  return st;
}

// After a commit or an earlier rollback this returns ErrTxDone and changes nothing, so it can
// follow Commit() on a cleanup path.
Status Tx::Rollback() {
  if (!s_ || s_->done || !s_->conn()) return Fail(ErrTxDone);
  if (s_->ctx.err()) {
    // Closing the connection is the rollback that needs no round trip.
    s_->finish(true);
    return {};
  }
  s_->closeActiveRows();
  Status st = s_->conn()->rollback(s_->ctx);
  s_->finish(!st || s_->conn()->isBad());
  return st;
}

Result<ExecResult> Tx::ExecContext(const Context& ctx, std::string_view query, Args args) {
  if (!s_) return Fail(ErrTxDone);
  if (auto e = s_->check()) return Fail(*e);
  // The statement stops when either its own context or the transaction's ends.
  auto m = detail::merge(ctx, s_->ctx);
  auto r = s_->conn()->exec(m->ctx, query, args.span());
  s_->afterStatement();
  return r;
}

Result<Rows> Tx::QueryContext(const Context& ctx, std::string_view query, Args args) {
  return this->query(ctx, query, args, false);
}

Result<Rows> Tx::QuerySelectContext(const Context& ctx, std::string_view query, Args args) {
  return this->query(ctx, query, args, true);
}

Result<Rows> Tx::query(const Context& ctx, std::string_view query, Args args, bool select) {
  if (!s_) return Fail(ErrTxDone);
  if (auto e = s_->check()) return Fail(*e);
  auto m = detail::merge(ctx, s_->ctx);
  DriverConn* c = s_->conn();
  auto r = select ? c->querySelect(m->ctx, query, args.span()) : c->query(m->ctx, query, args.span());
  if (!r) {
    s_->afterStatement();
    return Fail(r.error());
  }
  // The rows take the merged context along, because fetching goes on after this function returns.
  return makeRows(std::move(*r), nullptr, s_, std::move(m));
}

Row Tx::QueryRowContext(const Context& ctx, std::string_view query, Args args) {
  auto r = QueryContext(ctx, query, args);
  if (!r) return Row(r.error());
  return Row(std::move(*r));
}

// ---------------------------------------------------------------------------------------------
// Stmt

struct Stmt::Impl {
  // On the pool: the text, run on any free connection.
  std::shared_ptr<Pool> pool;
  // Kept as an owned copy, since the caller's string_view may not outlive the statement.
  std::string query;
  // On a transaction or a reserved connection: the driver's prepared statement.
  std::shared_ptr<TxState> tx;
  std::shared_ptr<ConnLease> lease;
  std::unique_ptr<DriverStmt> stmt;
  bool closed = false;
};

Stmt::Stmt(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stmt::Stmt() = default;
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    (void)Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Stmt::~Stmt() { (void)Close(); }

// The driver's close is called only while the connection is present and usable; otherwise the
// statement object is just destroyed. It goes before the lease is dropped, so the connection is
// not returned with the statement still open.
Status Stmt::Close() {
  if (!impl_ || impl_->closed) return {};
  impl_->closed = true;
  Status st;
  if (impl_->stmt) {
    DriverConn* c = impl_->tx ? impl_->tx->conn() : impl_->lease ? impl_->lease->conn() : nullptr;
    if (c && !c->isBad()) st = impl_->stmt->close();
    impl_->stmt.reset();
  }
  impl_->tx.reset();
  impl_->lease.reset();
  return st;
}

Result<ExecResult> Stmt::ExecContext(const Context& ctx, Args args) {
  if (!impl_ || impl_->closed) return Fail("sql: statement is closed");
  // A temporary DB around the same pool reuses its leasing and retries; the statement itself is
  // tied to no connection.
  if (impl_->pool) return DB(impl_->pool).ExecContext(ctx, impl_->query, args);
  if (impl_->tx) {
    if (auto e = impl_->tx->check()) return Fail(*e);
    auto m = detail::merge(ctx, impl_->tx->ctx);
    auto r = impl_->stmt->exec(m->ctx, args.span());
    impl_->tx->afterStatement();
    return r;
  }
  if (!impl_->lease->conn()) return Fail(ErrConnDone);
  return impl_->stmt->exec(ctx, args.span());
}

Result<Rows> Stmt::QueryContext(const Context& ctx, Args args) {
  if (!impl_ || impl_->closed) return Fail("sql: statement is closed");
  if (impl_->pool) return DB(impl_->pool).QueryContext(ctx, impl_->query, args);
  if (impl_->tx) {
    if (auto e = impl_->tx->check()) return Fail(*e);
    auto m = detail::merge(ctx, impl_->tx->ctx);
    auto r = impl_->stmt->query(m->ctx, args.span());
    if (!r) {
      impl_->tx->afterStatement();
      return Fail(r.error());
    }
    return makeRows(std::move(*r), nullptr, impl_->tx, std::move(m));
  }
  if (!impl_->lease->conn()) return Fail(ErrConnDone);
  auto r = impl_->stmt->query(ctx, args.span());
  if (!r) return Fail(r.error());
  // The rows share the lease, so they can go on reading after both the statement and its Conn are
  // closed.
  return makeRows(std::move(*r), impl_->lease, nullptr, nullptr);
}

Row Stmt::QueryRowContext(const Context& ctx, Args args) {
  auto r = QueryContext(ctx, args);
  if (!r) return Row(r.error());
  return Row(std::move(*r));
}

Result<Stmt> DB::PrepareContext(const Context& ctx, std::string_view query) {
  // Prepared once to report a bad statement now; it then runs as text on any connection.
  auto checked = withRetry([&](bool alwaysNew) -> Status {
    auto l = lease(pool_, ctx, alwaysNew);
    if (!l) return Fail(l.error());
    auto s = (*l)->conn()->prepare(ctx, query);
    if (s) (void)(*s)->close();
    (*l)->release(!s && isBadConnErr(s.error()));
    if (!s) return Fail(s.error());
    return {};
  });
  if (!checked) return Fail(checked.error());
  auto impl = std::make_unique<Stmt::Impl>();
  impl->pool = pool_;
  impl->query = std::string(query);
  return Stmt(std::move(impl));
}

// Unlike a statement from DB, this one keeps the driver's prepared form, which belongs to this
// connection. Once the transaction is over, check() makes its calls fail with ErrTxDone.
Result<Stmt> Tx::PrepareContext(const Context& ctx, std::string_view query) {
  if (!s_) return Fail(ErrTxDone);
  if (auto e = s_->check()) return Fail(*e);
  auto m = detail::merge(ctx, s_->ctx);
  auto s = s_->conn()->prepare(m->ctx, query);
  s_->afterStatement();
  if (!s) return Fail(s.error());
  auto impl = std::make_unique<Stmt::Impl>();
  impl->tx = s_;
  impl->stmt = std::move(*s);
  return Stmt(std::move(impl));
}

// ---------------------------------------------------------------------------------------------
// Conn

Conn::Conn(std::shared_ptr<ConnLease> lease) : lease_(std::move(lease)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    (void)Close();
    lease_ = std::move(o.lease_);
  }
  return *this;
}
Conn::~Conn() { (void)Close(); }

// Null after Close() or a move, and also when the lease was released early because the connection
// went bad.
DriverConn* Conn::driverConn() { return lease_ ? lease_->conn() : nullptr; }

Status Conn::Close() {
  if (!lease_) return Fail(ErrConnDone);
  lease_.reset();  // the connection returns when the last of its rows and statements is done
  return {};
}

// There is no retry on the reserved connection, as another one would not carry its session state;
// the caller receives the driver's error.
Result<ExecResult> Conn::ExecContext(const Context& ctx, std::string_view query, Args args) {
  DriverConn* c = driverConn();
  if (!c) return Fail(ErrConnDone);
  auto r = c->exec(ctx, query, args.span());
  // Discarding at once empties the shared lease, so later calls on this Conn return ErrConnDone
  // instead of using a dead connection.
  if (c->isBad()) lease_->release(true);
  return r;
}

Result<Rows> Conn::QueryContext(const Context& ctx, std::string_view query, Args args) {
  DriverConn* c = driverConn();
  if (!c) return Fail(ErrConnDone);
  auto r = c->query(ctx, query, args.span());
  if (!r) {
    if (c->isBad()) lease_->release(true);
    return Fail(r.error());
  }
  return makeRows(std::move(*r), lease_, nullptr, nullptr);
}

Row Conn::QueryRowContext(const Context& ctx, std::string_view query, Args args) {
  auto r = QueryContext(ctx, query, args);
  if (!r) return Row(r.error());
  return Row(std::move(*r));
}

Result<Stmt> Conn::PrepareContext(const Context& ctx, std::string_view query) {
  DriverConn* c = driverConn();
  if (!c) return Fail(ErrConnDone);
  auto s = c->prepare(ctx, query);
  if (!s) {
    if (c->isBad()) lease_->release(true);
    return Fail(s.error());
  }
  auto impl = std::make_unique<Stmt::Impl>();
  // Sharing the lease keeps the connection out of the pool until this statement is closed, even if
  // the Conn is closed first.
  impl->lease = lease_;
  impl->stmt = std::move(*s);
  return Stmt(std::move(impl));
}

Result<Tx> Conn::BeginTx(const Context& ctx, const TxOptions& opts) {
  DriverConn* c = driverConn();
  if (!c) return Fail(ErrConnDone);
  Status st = c->begin(ctx, opts);
  if (!st) {
    if (c->isBad()) lease_->release(true);
    return Fail(st.error());
  }
  auto s = std::make_shared<TxState>();
  s->lease = lease_;
  // When the transaction ends normally it drops only its own reference, and the Conn can go on
  // using the connection.
  s->ownsLease = false;
  s->ctx = ctx;
  return Tx(std::move(s));
}

Status Conn::PingContext(const Context& ctx) {
  DriverConn* c = driverConn();
  if (!c) return Fail(ErrConnDone);
  Status st = c->ping(ctx);
  if (c->isBad()) lease_->release(true);
  return st;
}

}  // namespace vorn::platform::sql
