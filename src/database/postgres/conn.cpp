// The libpq connection of the PostgreSQL driver: asynchronous calls polled under the context,
// results streamed row by row.
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "database/postgres/decode.h"
#include "database/postgres/driver.h"
#include "database/postgres/types.h"
#include "platform/net/wait.h"
#include "platform/net/waker.h"
#include "platform/text/format.h"

namespace vorn::database::postgres {

using namespace platform;
using namespace platform::sql;
using Clock = std::chrono::steady_clock;

const Error ErrSSLNotSupported = Error::Sentinel("pq: SSL is not enabled on the server", ErrorKind::SSLNotSupported);

namespace {

const Error ErrBusy("pq: the connection is busy with unfinished rows");
const Error ErrInFailedTransaction("pq: could not complete operation in a failed transaction");

// How long a cancelled statement may take to answer before its connection is given up; the
// cancel request itself and a statement's release are held to it as well. A busy server can
// take more than a second to fork the cancel request's backend: giving up sooner would drop
// sound connections and fail the close of rows that were only left early.
constexpr auto kCancelGrace = std::chrono::milliseconds(3000);

// Rows read on after an early close before a still-running statement is cancelled: a small
// result's end is usually already here, and a large one is not worth reading to its end.
constexpr int kCloseReadAhead = 256;
// How long that reading waits for the next row before taking the statement as still working.
constexpr auto kCloseWait = std::chrono::milliseconds(2);

// libpq ends text at its first NUL: a text argument or query holding one would reach the server
// cut short and still succeed, so it is refused before anything is sent.
bool holdsNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }
const Error ErrRowsClosed("pq: the rows were closed before their end");
const Error ErrNULInQuery("pq: the query text holds a NUL byte, which the protocol cannot carry");

std::string trimmed(const char* s) {
  std::string m = s ? s : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// The server's error of a result, with every field it sent.
// `shift`: characters the driver put before the caller's text (a cursor's DECLARE), taken off
// the error's position so that it points into the caller's text.
Error resultError(const PGresult* r, PGconn* c, std::size_t shift = 0) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!state) {
    std::string m = trimmed(PQresultErrorMessage(r));
    if (m.empty() && c) m = trimmed(PQerrorMessage(c));
    return Error("pq: " + m);
  }
  ServerError se;
  se.Engine = "postgres";
  se.SQLState = state;
  static constexpr int kFields[] = {PG_DIAG_SEVERITY,          PG_DIAG_SEVERITY_NONLOCALIZED, PG_DIAG_SQLSTATE,
                                    PG_DIAG_MESSAGE_PRIMARY,   PG_DIAG_MESSAGE_DETAIL,        PG_DIAG_MESSAGE_HINT,
                                    PG_DIAG_STATEMENT_POSITION, PG_DIAG_INTERNAL_POSITION,    PG_DIAG_INTERNAL_QUERY,
                                    PG_DIAG_CONTEXT,           PG_DIAG_SCHEMA_NAME,           PG_DIAG_TABLE_NAME,
                                    PG_DIAG_COLUMN_NAME,       PG_DIAG_DATATYPE_NAME,         PG_DIAG_CONSTRAINT_NAME,
                                    PG_DIAG_SOURCE_FILE,       PG_DIAG_SOURCE_LINE,           PG_DIAG_SOURCE_FUNCTION};
  for (int f : kFields)
    if (const char* v = PQresultErrorField(r, f)) se.Fields[static_cast<char>(f)] = v;
  if (auto at = se.Fields.find(static_cast<char>(PG_DIAG_STATEMENT_POSITION)); shift && at != se.Fields.end()) {
    std::size_t pos = 0;
    auto [end, ec] = std::from_chars(at->second.data(), at->second.data() + at->second.size(), pos);
    if (ec == std::errc() && end == at->second.data() + at->second.size() && pos > shift)
      at->second = std::to_string(pos - shift);
  }
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  se.Message = primary ? primary : "";
  std::string text = "pq: " + se.Message;
  return Error::Server(std::move(se), std::move(text));
}

// A failed start-up. The server's refusal ("SEVERITY:  SQLSTATE: message" in the verbose form;
// the last one when libpq tried more than once) becomes its server error. A server that asks for
// a password when there is none is refused as a wrong password would be. Anything else never
// reached a server that answered: the network failed.
Error connectError(PGconn* c, const std::string& m) {
  std::string text = "pq: " + m;
  std::optional<ServerError> se;
  for (std::size_t at = m.find(":  "); at != std::string::npos; at = m.find(":  ", at + 1)) {
    std::string_view rest = std::string_view(m).substr(at + 3);
    if (rest.size() < 7 || rest.substr(5, 2) != ": ") continue;
    bool code = true;
    for (char ch : rest.substr(0, 5)) code = code && ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'));
    if (!code) continue;
    se.emplace();
    se->Engine = "postgres";
    se->SQLState = std::string(rest.substr(0, 5));
    rest.remove_prefix(7);
    se->Message = std::string(rest.substr(0, rest.find('\n')));
  }
  if (!se && PQconnectionNeedsPassword(c)) {
    se.emplace();
    se->Engine = "postgres";
    se->SQLState = "28P01";
    se->Message = "no password supplied";
  }
  if (se) {
    se->Fields[static_cast<char>(PG_DIAG_SQLSTATE)] = se->SQLState;
    se->Fields[static_cast<char>(PG_DIAG_MESSAGE_PRIMARY)] = se->Message;
    return Error::Server(std::move(*se), std::move(text));
  }
  return Error(std::move(text), ErrorKind::Network);
}

// libpq's socket as the waits take it.
net::NativeSocket socketOf(const PGconn* c) { return static_cast<net::NativeSocket>(PQsocket(c)); }

int pollTimeoutMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

void appendFloat(std::string& out, double v, bool single) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[64];
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                  : std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A time argument in the ISO form the server reads back exactly.
std::string formatTime(const Time& t) {
  std::int64_t year = t.Year <= 0 ? 1 - t.Year : t.Year;
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  if (t.Nanosecond) s += fmt::format(".{:09}", t.Nanosecond);
  if (t.HasZone) {
    int off = t.Offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    s += fmt::format("{}{:02}:{:02}:{:02}", sign, off / 3600, off / 60 % 60, off % 60);
  }
  if (t.Year <= 0) s += " BC";
  return s;
}

// The parameter arrays of one statement.
struct Params {
  std::vector<std::string> text;  // owned texts
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

Status buildParams(std::span<const Value> args, bool binaryBytes, Params& p) {
  const std::size_t n = args.size();
  if (n > 65535) return Fail(text::Sprintf("pq: got %d parameters but PostgreSQL only supports 65535 parameters", n));
  p.text.assign(n, std::string());
  p.values.assign(n, nullptr);
  p.lengths.assign(n, 0);
  p.formats.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& a = args[i];
    std::string& t = p.text[i];
    switch (a.kind()) {
      case Value::Kind::Null: continue;
      case Value::Kind::Int64: t = std::to_string(a.int64()); break;
      case Value::Kind::Uint64: t = std::to_string(a.uint64()); break;
      case Value::Kind::Float: appendFloat(t, a.float32(), true); break;
      case Value::Kind::Double: appendFloat(t, a.float64(), false); break;
      case Value::Kind::Bool: t = a.boolean() ? "true" : "false"; break;
      case Value::Kind::Time: t = formatTime(a.time()); break;
      case Value::Kind::Text:
        if (holdsNUL(a.text()))
          return Fail(text::Sprintf("pq: argument $%d holds a NUL byte, which a text parameter cannot carry", i + 1));
        p.values[i] = a.text().data();
        p.lengths[i] = static_cast<int>(a.text().size());
        continue;
      case Value::Kind::Bytes:
        if (binaryBytes) {
          p.values[i] = a.bytes().data();
          p.lengths[i] = static_cast<int>(a.bytes().size());
          p.formats[i] = 1;
          continue;
        } else {
          static constexpr char kHex[] = "0123456789abcdef";
          t.reserve(2 + a.bytes().size() * 2);
          t = "\\x";
          for (unsigned char c : a.bytes()) {
            t += kHex[c >> 4];
            t += kHex[c & 15];
          }
        }
        break;
      case Value::Kind::DriverArg:
        return Fail(text::Sprintf("pq: unsupported argument type %s",
                                  a.driverArg() ? a.driverArg()->TypeName() : std::string_view("nil")));
    }
    p.values[i] = t.data();
    p.lengths[i] = static_cast<int>(t.size());
  }
  return {};
}

class PgConn;

class PgRows : public DriverRows {
 public:
  PgRows(PgConn* conn, Context ctx, PGresult* first);
  ~PgRows() override { (void)close(); }
  const std::vector<ColumnType>& columns() const override { return cols_; }
  Result<bool> next(std::vector<Value>& dest) override;
  Status close() override;

 private:
  void decodeRow(PGresult* r, std::vector<Value>& dest);
  PgConn* conn_;
  Context ctx_;
  std::vector<ColumnType> cols_;
  std::vector<Decoder> decoders_;
  PGresult* pending_ = nullptr;  // a row result not yet handed out
  std::optional<Error> deferred_;  // an error after a result without rows
  bool done_ = false;
  unsigned rowCount_ = 0;
};

// The first batch a cursor is asked for; the later ones aim at kBatchBytes of values each, so
// wide rows come a few at a time and narrow ones by the thousand.
constexpr int kFirstBatch = 256;
constexpr int kMaxBatch = 16384;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

// A SELECT read through a cursor: one result per batch of rows instead of one per row. The next
// batch is asked for before the rows of the last are handed out, so the server works meanwhile.
// The cursor lives in the caller's transaction or, outside one, in a transaction of its own
// that ends with the rows.
class PgCursorRows : public DriverRows {
 public:
  PgCursorRows(PgConn* conn, Context ctx, std::string cursor, bool ownTx, PGresult* first, int asked);
  ~PgCursorRows() override { (void)close(); }
  const std::vector<ColumnType>& columns() const override { return cols_; }
  Result<bool> next(std::vector<Value>& dest) override;
  Status close() override;

 private:
  // Asks for the next batch unless the one just come was the cursor's last.
  void askNext();
  // Ends the cursor (and its own transaction) once its rows are all read or given up.
  Status finish(bool complete);
  Result<bool> fail(Error e);

  PgConn* conn_;
  Context ctx_;
  std::string cursor_;
  bool ownTx_;
  std::vector<ColumnType> cols_;
  std::vector<Decoder> decoders_;
  PGresult* batch_ = nullptr;  // the rows being handed out
  int at_ = 0;                 // the next of them
  int asked_ = 0;              // rows the FETCH on its way asked for
  bool pending_ = false;       // a FETCH is on its way
  bool done_ = false;
  std::optional<Error> askErr_;  // asking for the next batch failed: told after this batch
  unsigned rowCount_ = 0;
};

class PgStmt : public DriverStmt {
 public:
  PgStmt(PgConn* conn, std::string name, int nparams) : conn_(conn), name_(std::move(name)), nparams_(nparams) {}
  int numInput() const override { return nparams_; }
  Result<ExecResult> exec(const Context& ctx, std::span<const Value> args) override;
  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::span<const Value> args) override;
  Status close() override;

 private:
  PgConn* conn_;
  std::string name_;
  int nparams_;
  bool closed_ = false;
};

class PgConn : public DriverConn {
 public:
  PgConn(PGconn* c, bool binaryParams) : c_(c), binaryParams_(binaryParams), waker_(std::make_shared<net::Waker>()) {}
  ~PgConn() override {
    if (c_) PQfinish(c_);
  }

  Result<std::unique_ptr<DriverStmt>> prepare(const Context& ctx, std::string_view query) override {
    if (holdsNUL(query)) return Fail(ErrNULInQuery);
    std::string name = "vorn_stmt_" + std::to_string(++stmtCounter_);
    if (Status st = start(ctx); !st) return Fail(st.error());
    std::string q(query);
    if (!PQsendPrepare(c_, name.c_str(), q.c_str(), 0, nullptr)) return Fail(sendFailed());
    auto r = finishCommand(ctx, nullptr, nullptr);
    if (!r) return Fail(r.error());
    if (Status st = start(ctx); !st) return Fail(st.error());
    if (!PQsendDescribePrepared(c_, name.c_str())) return Fail(sendFailed());
    int nparams = -1;
    auto d = finishCommand(ctx, nullptr, &nparams);
    if (!d) return Fail(d.error());
    return std::unique_ptr<DriverStmt>(new PgStmt(this, std::move(name), nparams));
  }

  Result<std::unique_ptr<DriverRows>> query(const Context& ctx, std::string_view q, std::span<const Value> args) override {
    return queryWith(ctx, q, nullptr, args);
  }

  Result<ExecResult> exec(const Context& ctx, std::string_view q, std::span<const Value> args) override {
    return execWith(ctx, q, nullptr, args);
  }

  Status begin(const Context& ctx, const TxOptions& o) override {
    std::string q = "BEGIN";
    switch (o.Isolation) {
      case IsolationLevel::Default: break;
      case IsolationLevel::ReadUncommitted: q += " ISOLATION LEVEL READ UNCOMMITTED"; break;
      case IsolationLevel::ReadCommitted: q += " ISOLATION LEVEL READ COMMITTED"; break;
      case IsolationLevel::RepeatableRead: q += " ISOLATION LEVEL REPEATABLE READ"; break;
      case IsolationLevel::Serializable: q += " ISOLATION LEVEL SERIALIZABLE"; break;
      default:
        return Fail(text::Sprintf("pq: isolation level not supported: %s", IsolationLevelName(o.Isolation)));
    }
    if (o.ReadOnly) q += " READ ONLY";
    auto r = simple(ctx, q, nullptr);
    if (!r) return Fail(r.error());
    return {};
  }

  Status commit(const Context& ctx) override {
    const bool failed = PQtransactionStatus(c_) == PQTRANS_INERROR;
    std::string tag;
    auto r = simple(ctx, "COMMIT", &tag);
    if (!r) return Fail(r.error());
    // The server answers ROLLBACK to a COMMIT of a failed transaction: nothing was committed.
    if (failed || tag == "ROLLBACK") return Fail(ErrInFailedTransaction);
    return {};
  }

  Status rollback(const Context& ctx) override {
    auto r = simple(ctx, "ROLLBACK", nullptr);
    if (!r) return Fail(r.error());
    return {};
  }

  Status ping(const Context& ctx) override {
    auto r = simple(ctx, "", nullptr);
    if (!r) return Fail(r.error());
    return {};
  }

  Status reset(const Context&) override {
    // No round trip: a connection is reused only when it is open, idle and outside a
    // transaction. Whatever the server sent meanwhile is read first without waiting: a server
    // that ended the session (shutdown, idle timeout, terminated backend) said so and closed.
    if (!bad_ && PQstatus(c_) == CONNECTION_OK) {
      // A message and then the end of the stream: read until nothing more is waiting.
      for (int i = 0; i < 8 && !bad_; ++i) {
        auto ready = net::WaitSocket(socketOf(c_), {.Read = true}, nullptr, 0);
        if (!ready || !ready->any()) break;
        if (!PQconsumeInput(c_) || PQstatus(c_) != CONNECTION_OK) bad_ = true;
      }
      while (PGnotify* n = PQnotifies(c_)) PQfreemem(n);
    }
    if (bad_ || PQstatus(c_) != CONNECTION_OK || PQtransactionStatus(c_) != PQTRANS_IDLE) {
      bad_ = true;
      return Fail(ErrBadConn);
    }
    return {};
  }

  bool isBad() const override { return bad_; }
  // Given back inside a transaction (a BEGIN run as a statement), the connection is closed at
  // once, so its locks and snapshot go with it rather than wait in the pool.
  bool reusable() const override { return !bad_ && c_ && PQtransactionStatus(c_) == PQTRANS_IDLE; }

  Status close() override {
    if (c_) PQfinish(c_);
    c_ = nullptr;
    bad_ = true;
    return {};
  }

  // ---- used by rows and statements ----

  // Begins a command: nothing has been sent yet, so a dead connection is ErrBadConn.
  // `ofRows`: a command of the open rows themselves (a cursor's next batch).
  Status start(const Context& ctx, bool ofRows = false) {
    if (rowsOpen_ && !ofRows) return Fail(ErrBusy);
    if (!c_ || bad_ || PQstatus(c_) != CONNECTION_OK) {
      bad_ = true;
      return Fail(ErrBadConn);
    }
    if (auto e = ctx.err()) return Fail(*e);
    interrupted_.reset();
    startedIdle_ = PQtransactionStatus(c_) == PQTRANS_IDLE;
    waker_->Drain();
    reg_ = ctx.onDone([w = waker_] { w->Signal(); });
    return {};
  }

  void end() {
    reg_.reset();
    if (c_ && PQstatus(c_) != CONNECTION_OK) bad_ = true;
  }

  Error sendFailed() {
    bad_ = true;
    Error e("pq: " + trimmed(PQerrorMessage(c_)), ErrorKind::Network);
    end();
    return e;
  }

  // Sends a statement: prepared by name, with parameters, or as a simple query.
  Status send(const Context& ctx, std::string_view q, const std::string* stmt, std::span<const Value> args,
              bool rows, bool ofRows = false) {
    if (!stmt && holdsNUL(q)) return Fail(ErrNULInQuery);
    Params p;
    if (Status st = buildParams(args, binaryParams_, p); !st) return st;
    if (Status st = start(ctx, ofRows); !st) return st;
    int ok;
    if (stmt) {
      ok = PQsendQueryPrepared(c_, stmt->c_str(), static_cast<int>(args.size()), p.values.data(), p.lengths.data(),
                               p.formats.data(), 0);
    } else {
      std::string text(q);
      if (args.empty())
        ok = PQsendQuery(c_, text.c_str());
      else
        ok = PQsendQueryParams(c_, text.c_str(), static_cast<int>(args.size()), nullptr, p.values.data(),
                               p.lengths.data(), p.formats.data(), 0);
    }
    if (!ok) return Fail(sendFailed());
    if (rows) PQsetSingleRowMode(c_);
    return flush(ctx);
  }

  Status flush(const Context& ctx) {
    for (;;) {
      int r = PQflush(c_);
      if (r == 0) return {};
      if (r < 0) return Fail(sendFailed());
      if (auto e = ctx.err()) {
        // Part of the statement is on its way: the connection cannot be trusted any more.
        bad_ = true;
        end();
        return Fail(*e);
      }
      auto ready = net::WaitSocket(socketOf(c_), {.Read = true, .Write = true}, waker_.get(),
                                   pollTimeoutMs(ctx.deadline()));
      if (!ready) return Fail(sendFailed());
      if (ready->Woken) waker_->Drain();
      if (ready->Readable && !PQconsumeInput(c_)) return Fail(sendFailed());
    }
  }

  // Waits for input. When the context ends the statement is cancelled and the wait goes on
  // for its answer; a connection that does not answer in time is given up.
  Status awaitInput(const Context& ctx) {
    for (;;) {
      if (!interrupted_) {
        if (auto e = ctx.err()) {
          if (giveUpOnEnd_) {
            bad_ = true;
            return Fail(*e);
          }
          interrupt(*e);
        }
      }
      std::optional<Clock::time_point> until = interrupted_ ? std::optional(cancelDeadline_) : ctx.deadline();
      if (interrupted_ && Clock::now() >= cancelDeadline_) {
        bad_ = true;
        return Fail(*interrupted_);
      }
      auto ready =
          net::WaitSocket(socketOf(c_), {.Read = true}, interrupted_ ? nullptr : waker_.get(), pollTimeoutMs(until));
      if (!ready) {
        bad_ = true;
        return Fail(Error("pq: " + ready.error().message()));
      }
      if (!interrupted_ && ready->Woken) waker_->Drain();
      if (ready->Readable || ready->Failed) {
        if (!PQconsumeInput(c_)) {
          bad_ = true;
          return Fail(Error("pq: " + trimmed(PQerrorMessage(c_)), ErrorKind::Network));
        }
        return {};
      }
    }
  }

  // Sends the cancel request and waits for it until `until`. PQcancel connects to the server and
  // waits for it to hang up, which a hung or unreachable server may never do, so it runs on a
  // thread of its own that owns all it uses and may finish alone after the wait has ended. False
  // when the request could not be made or did not finish in time.
  bool sendCancel(Clock::time_point until) {
    PGcancel* cc = PQgetCancel(c_);
    if (!cc) return false;
    struct Job {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto job = std::make_shared<Job>();
    try {
      std::thread([cc, job] {
        char err[256];
        (void)PQcancel(cc, err, sizeof err);
        PQfreeCancel(cc);
        std::lock_guard lock(job->mu);
        job->done = true;
        job->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      PQfreeCancel(cc);
      return false;
    }
    std::unique_lock lock(job->mu);
    return job->cv.wait_until(lock, until, [&] { return job->done; });
  }

  // The next result of the running command when it is here or comes within `wait`; nullopt
  // when it does not (or the connection broke: isBad tells).
  std::optional<PGresult*> resultSoon(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (PQisBusy(c_)) {
      auto ready = net::WaitSocket(socketOf(c_), {.Read = true}, nullptr, pollTimeoutMs(until));
      if (!ready || !ready->any()) return std::nullopt;
      if (!PQconsumeInput(c_)) {
        bad_ = true;
        return std::nullopt;
      }
    }
    return PQgetResult(c_);
  }

  // The next result of the running command, or nullptr after the last.
  Result<PGresult*> nextResult(const Context& ctx) {
    while (PQisBusy(c_)) {
      if (Status st = awaitInput(ctx); !st) return Fail(st.error());
    }
    return PQgetResult(c_);
  }

  // Reads the remaining results of a command. The first error wins; an interruption by the
  // context is reported as the context's error.
  Result<ExecResult> finishCommand(const Context& ctx, std::string* tag, int* nparams,
                                   std::optional<Error> firstErr = std::nullopt, std::size_t shift = 0) {
    ExecResult res;
    for (;;) {
      auto r = nextResult(ctx);
      if (!r) {
        end();
        return Fail(r.error());
      }
      PGresult* pr = *r;
      if (!pr) break;
      switch (PQresultStatus(pr)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_SINGLE_TUPLE: {
          const char* n = PQcmdTuples(pr);
          if (n && *n) res.RowsAffected = std::atoll(n);
          if (tag) *tag = PQcmdStatus(pr);
          if (nparams) *nparams = PQnparams(pr);
          break;
        }
        case PGRES_EMPTY_QUERY: break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // COPY is not spoken here; a connection inside one is of no further use.
          PQclear(pr);
          bad_ = true;
          end();
          return Fail("pq: COPY is not supported by this driver");
        default:
          if (!firstErr) firstErr = resultError(pr, c_, shift);
          break;
      }
      PQclear(pr);
    }
    end();
    if (interrupted_) return Fail(*interrupted_);
    if (firstErr) return Fail(*firstErr);
    return res;
  }

  // Reads the results of a command that answers rows and keeps them whole: its rows (nullptr
  // when it answered none), or its first error.
  Result<PGresult*> takeResult(const Context& ctx) {
    PGresult* kept = nullptr;
    std::optional<Error> err;
    for (;;) {
      auto r = nextResult(ctx);
      if (!r) {
        if (kept) PQclear(kept);
        end();
        return Fail(r.error());
      }
      PGresult* pr = *r;
      if (!pr) break;
      const ExecStatusType status = PQresultStatus(pr);
      if (status == PGRES_TUPLES_OK && !kept && !err) {
        kept = pr;
        continue;
      }
      if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        PQclear(pr);
        if (kept) PQclear(kept);
        bad_ = true;
        end();
        return Fail("pq: COPY is not supported by this driver");
      }
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && !err)
        err = resultError(pr, c_);
      PQclear(pr);
    }
    end();
    if (interrupted_ || err) {
      if (kept) PQclear(kept);
      return Fail(interrupted_ ? *interrupted_ : *err);
    }
    return kept;
  }

  // Asks an open cursor for its next `n` rows.
  Status sendFetch(const Context& ctx, const std::string& cursor, int n) {
    return send(ctx, "FETCH FORWARD " + std::to_string(n) + " FROM " + cursor, nullptr, {}, false, true);
  }

  // A closing command (a cursor's CLOSE, its transaction's ROLLBACK) that must not wait on the
  // caller's context, which may have ended: held to the grace; a connection that does not
  // answer in time, or fails it, is given up.
  void quietly(const std::string& q) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCancelGrace);
    giveUpOnEnd_ = true;
    auto r = simple(ctx, q, nullptr);
    giveUpOnEnd_ = false;
    if (!r) bad_ = true;
  }

  // Inside a transaction that has not failed.
  bool inTransaction() const { return c_ && !bad_ && PQtransactionStatus(c_) == PQTRANS_INTRANS; }

  Result<ExecResult> simple(const Context& ctx, std::string_view q, std::string* tag) {
    if (Status st = send(ctx, q, nullptr, {}, false); !st) return Fail(st.error());
    return finishCommand(ctx, tag, nullptr);
  }

  Result<ExecResult> execWith(const Context& ctx, std::string_view q, const std::string* stmt,
                              std::span<const Value> args) {
    if (Status st = send(ctx, q, stmt, args, false); !st) return Fail(st.error());
    return finishCommand(ctx, nullptr, nullptr);
  }

  Result<std::unique_ptr<DriverRows>> queryWith(const Context& ctx, std::string_view q, const std::string* stmt,
                                                std::span<const Value> args) {
    if (Status st = send(ctx, q, stmt, args, true); !st) return Fail(st.error());
    auto r = nextResult(ctx);
    if (!r) {
      end();
      return Fail(r.error());
    }
    PGresult* first = *r;
    if (!first) {
      end();
      return Fail("pq: the server sent no result");
    }
    switch (PQresultStatus(first)) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: break;
      default: {
        Error e = resultError(first, c_);
        PQclear(first);
        auto rest = finishCommand(ctx, nullptr, nullptr, e);
        return Fail(rest.error());
      }
    }
    rowsOpen_ = true;
    return std::unique_ptr<DriverRows>(new PgRows(this, ctx, first));
  }

  // A read-only SELECT through a cursor, in the caller's transaction or in one of its own (which
  // changes nothing a caller can see: one statement sees one snapshot either way).
  Result<std::unique_ptr<DriverRows>> querySelect(const Context& ctx, std::string_view q,
                                                  std::span<const Value> args) override {
    const PGTransactionStatusType ts = c_ && !bad_ ? PQtransactionStatus(c_) : PQTRANS_UNKNOWN;
    // Anything amiss (busy, broken, a failed transaction, a text the protocol cannot carry):
    // the plain query says so as it always does.
    if (rowsOpen_ || holdsNUL(q) || (ts != PQTRANS_IDLE && ts != PQTRANS_INTRANS)) return queryWith(ctx, q, nullptr, args);
    const bool ownTx = ts == PQTRANS_IDLE;
    if (ownTx) {
      if (auto begun = simple(ctx, "BEGIN", nullptr); !begun) return Fail(begun.error());
    }
    auto abandon = [&](Error e) -> Result<std::unique_ptr<DriverRows>> {
      if (ownTx) quietly("ROLLBACK");
      return Fail(std::move(e));
    };
    std::string cursor = "vorn_rows_" + std::to_string(++cursorCounter_);
    std::string declare = "DECLARE " + cursor + " NO SCROLL CURSOR FOR ";
    const std::size_t shift = declare.size();
    declare.append(q);
    if (Status st = send(ctx, declare, nullptr, args, false); !st) return abandon(st.error());
    if (auto declared = finishCommand(ctx, nullptr, nullptr, std::nullopt, shift); !declared)
      return abandon(declared.error());
    if (Status st = sendFetch(ctx, cursor, kFirstBatch); !st) return abandon(st.error());
    auto first = takeResult(ctx);
    if (!first) return abandon(first.error());
    if (!*first) return abandon(Error("pq: the server sent no result"));
    rowsOpen_ = true;
    return std::unique_ptr<DriverRows>(new PgCursorRows(this, ctx, std::move(cursor), ownTx, *first, kFirstBatch));
  }

  void rowsClosed() { rowsOpen_ = false; }
  // Cancels the running statement (its context ended, or its rows were closed early). The
  // statement then has the rest of the grace to answer; a cancel that could not be delivered in
  // time leaves the connection in an unknown state.
  void interrupt(const Error& e) {
    if (interrupted_) return;
    interrupted_ = e;
    cancelDeadline_ = Clock::now() + kCancelGrace;
    if (!sendCancel(cancelDeadline_)) bad_ = true;
  }
  // Whether the running command was sent outside a transaction block, where a cancel ends only
  // that command and loses nothing else.
  bool startedIdle() const { return startedIdle_; }

  // Releases a prepared statement. That is housekeeping: when the server does not answer within
  // the grace the connection is given up, neither waited on nor cancelled.
  Status deallocate(const std::string& name) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCancelGrace);
    giveUpOnEnd_ = true;
    auto r = simple(ctx, "DEALLOCATE " + name, nullptr);
    giveUpOnEnd_ = false;
    if (!r) return Fail(r.error());
    return {};
  }
  bool interrupted() const { return interrupted_.has_value(); }
  const Error& interruption() const { return *interrupted_; }

 private:
  PGconn* c_;
  bool binaryParams_;
  bool bad_ = false;
  bool rowsOpen_ = false;
  bool startedIdle_ = false;
  bool giveUpOnEnd_ = false;
  unsigned long long stmtCounter_ = 0;
  unsigned long long cursorCounter_ = 0;
  std::shared_ptr<net::Waker> waker_;
  Context::Registration reg_;
  std::optional<Error> interrupted_;
  Clock::time_point cancelDeadline_{};
};

void decodeTuple(PGresult* r, int row, const std::vector<Decoder>& decoders, std::vector<Value>& dest) {
  const int n = static_cast<int>(decoders.size());
  for (int i = 0; i < n; ++i) {
    Value& v = dest[i];
    if (PQgetisnull(r, row, i)) {
      v = Value();
      continue;
    }
    std::string_view s(PQgetvalue(r, row, i), static_cast<std::size_t>(PQgetlength(r, row, i)));
    if (!DecodeText(decoders[i], s, v)) v.setText().assign(s);
  }
}

void describe(PGresult* r, std::vector<ColumnType>& cols, std::vector<Decoder>& decoders) {
  const int n = PQnfields(r);
  cols.reserve(n);
  decoders.reserve(n);
  for (int i = 0; i < n; ++i) {
    const Oid t = PQftype(r, i);
    cols.push_back({PQfname(r, i), std::string(TypeNameOf(t))});
    decoders.push_back(DecoderFor(t));
  }
}

PgRows::PgRows(PgConn* conn, Context ctx, PGresult* first) : conn_(conn), ctx_(std::move(ctx)) {
  describe(first, cols_, decoders_);
  if (PQresultStatus(first) == PGRES_SINGLE_TUPLE) {
    pending_ = first;
  } else {
    PQclear(first);  // no rows: the end of the first result
    pending_ = nullptr;
    auto rest = conn_->finishCommand(ctx_, nullptr, nullptr);
    if (!rest) deferred_ = rest.error();
    done_ = true;
    conn_->rowsClosed();
  }
}

void PgRows::decodeRow(PGresult* r, std::vector<Value>& dest) { decodeTuple(r, 0, decoders_, dest); }

Result<bool> PgRows::next(std::vector<Value>& dest) {
  if (deferred_) {
    Error e = *deferred_;
    deferred_.reset();
    return Fail(e);
  }
  if (done_) return false;
  // Rows already on their way are not handed out once the context ended: the statement is
  // cancelled and the rest read away (checked every few rows; a context check takes a lock).
  if (!conn_->interrupted() && (++rowCount_ & 255) == 0) {
    if (auto e = ctx_.err()) conn_->interrupt(*e);
  }
  if (conn_->interrupted()) {
    if (pending_) {
      PQclear(pending_);
      pending_ = nullptr;
    }
    done_ = true;
    auto rest = conn_->finishCommand(ctx_, nullptr, nullptr);
    conn_->rowsClosed();
    return Fail(rest ? conn_->interruption() : rest.error());
  }
  if (pending_) {
    decodeRow(pending_, dest);
    PQclear(pending_);
    pending_ = nullptr;
    return true;
  }
  auto r = conn_->nextResult(ctx_);
  if (!r) {
    done_ = true;
    conn_->end();
    conn_->rowsClosed();
    return Fail(r.error());
  }
  PGresult* pr = *r;
  if (pr && PQresultStatus(pr) == PGRES_SINGLE_TUPLE) {
    decodeRow(pr, dest);
    PQclear(pr);
    return true;
  }
  // The end of the rows (TUPLES_OK), an error in the middle of them, or no more results.
  std::optional<Error> err;
  if (pr) {
    if (PQresultStatus(pr) != PGRES_TUPLES_OK && PQresultStatus(pr) != PGRES_COMMAND_OK)
      err = resultError(pr, nullptr);
    PQclear(pr);
  }
  done_ = true;
  Result<ExecResult> rest = pr ? conn_->finishCommand(ctx_, nullptr, nullptr, err) : Result<ExecResult>(ExecResult{});
  if (!pr) conn_->end();
  conn_->rowsClosed();
  if (!rest) return Fail(rest.error());
  if (conn_->interrupted()) return Fail(conn_->interruption());
  return false;
}

Status PgRows::close() {
  if (pending_) {
    PQclear(pending_);
    pending_ = nullptr;
  }
  if (done_) return {};
  // A few more rows are read as they come; a statement still working or sending after them is
  // cancelled where that ends nothing but this statement, and otherwise (inside a transaction,
  // which a cancel would abort) read to its end.
  bool sending = true;
  for (int i = 0; i < kCloseReadAhead && !conn_->interrupted(); ++i) {
    std::optional<PGresult*> r = conn_->resultSoon(kCloseWait);
    if (conn_->isBad()) {
      done_ = true;
      conn_->end();
      conn_->rowsClosed();
      return Fail(Error("pq: the connection broke while its rows were closed"));
    }
    if (!r) break;  // nothing more came in time: the statement is still working or sending
    PGresult* pr = *r;
    const bool row = pr && PQresultStatus(pr) == PGRES_SINGLE_TUPLE;
    if (pr) PQclear(pr);
    if (!pr) {
      done_ = true;
      conn_->end();
      conn_->rowsClosed();
      return {};
    }
    if (!row) {  // the end of the rows; the command's end is read below
      sending = false;
      break;
    }
  }
  if (sending && conn_->startedIdle()) conn_->interrupt(ErrRowsClosed);
  done_ = true;
  // Reads what the server still sends, so the connection is ready for its next command.
  auto rest = conn_->finishCommand(ctx_, nullptr, nullptr);
  conn_->rowsClosed();
  // An error in the unread rest is not the caller's concern, unless the connection broke.
  if (!rest && conn_->isBad()) return Fail(rest.error());
  return {};
}

PgCursorRows::PgCursorRows(PgConn* conn, Context ctx, std::string cursor, bool ownTx, PGresult* first, int asked)
    : conn_(conn), ctx_(std::move(ctx)), cursor_(std::move(cursor)), ownTx_(ownTx), batch_(first), asked_(asked) {
  describe(first, cols_, decoders_);
  askNext();
}

void PgCursorRows::askNext() {
  const int got = PQntuples(batch_);
  if (got < asked_) return;  // a short batch: the cursor has no more
  // The size of a row from a few spread over the batch.
  const int fields = PQnfields(batch_);
  const int step = std::max(1, got / 16);
  std::size_t bytes = 0, sampled = 0;
  for (int r = 0; r < got; r += step, ++sampled)
    for (int c = 0; c < fields; ++c) bytes += static_cast<std::size_t>(PQgetlength(batch_, r, c)) + 8;
  const std::size_t perRow = std::max<std::size_t>(1, bytes / std::max<std::size_t>(1, sampled));
  const int n = static_cast<int>(std::clamp<std::size_t>(kBatchBytes / perRow, 1, kMaxBatch));
  if (Status st = conn_->sendFetch(ctx_, cursor_, n); !st) {
    askErr_ = st.error();
    return;
  }
  pending_ = true;
  asked_ = n;
}

Result<bool> PgCursorRows::next(std::vector<Value>& dest) {
  if (done_) return false;
  // Rows already here are not handed out once the context ended (checked every few rows).
  if ((++rowCount_ & 255) == 0) {
    if (auto e = ctx_.err()) return fail(*e);
  }
  while (!batch_ || at_ >= PQntuples(batch_)) {
    if (batch_) {
      PQclear(batch_);
      batch_ = nullptr;
    }
    if (askErr_) return fail(*askErr_);
    if (!pending_) {
      if (Status st = finish(true); !st) return Fail(st.error());
      return false;
    }
    pending_ = false;
    auto r = conn_->takeResult(ctx_);
    if (!r) return fail(r.error());
    if (!*r) continue;  // no rows answered: the end
    batch_ = *r;
    at_ = 0;
    askNext();
  }
  decodeTuple(batch_, at_++, decoders_, dest);
  return true;
}

Result<bool> PgCursorRows::fail(Error e) {
  (void)finish(false);
  return Fail(std::move(e));
}

Status PgCursorRows::finish(bool complete) {
  if (done_) return {};
  done_ = true;
  if (batch_) {
    PQclear(batch_);
    batch_ = nullptr;
  }
  // A batch still on its way is read away (a context that ended cancels it).
  if (pending_) {
    pending_ = false;
    if (auto r = conn_->takeResult(ctx_); r && *r) PQclear(*r);
  }
  conn_->rowsClosed();
  if (ownTx_) {
    if (!complete) {
      conn_->quietly("ROLLBACK");
      return {};
    }
    auto r = conn_->simple(ctx_, "COMMIT", nullptr);
    if (!r) {
      if (conn_->inTransaction()) conn_->quietly("ROLLBACK");
      return Fail(r.error());
    }
    return {};
  }
  // In the caller's transaction the cursor goes, unless the transaction failed (and took it).
  if (!conn_->inTransaction()) return {};
  if (!complete) {
    conn_->quietly("CLOSE " + cursor_);
    return {};
  }
  auto r = conn_->simple(ctx_, "CLOSE " + cursor_, nullptr);
  if (!r) return Fail(r.error());
  return {};
}

Status PgCursorRows::close() {
  if (done_) return {};
  (void)finish(false);
  if (conn_->isBad()) return Fail(Error("pq: the connection broke while its rows were closed"));
  return {};
}

Result<ExecResult> PgStmt::exec(const Context& ctx, std::span<const Value> args) {
  if (closed_) return Fail("pq: statement is closed");
  return conn_->execWith(ctx, {}, &name_, args);
}

Result<std::unique_ptr<DriverRows>> PgStmt::query(const Context& ctx, std::span<const Value> args) {
  if (closed_) return Fail("pq: statement is closed");
  return conn_->queryWith(ctx, {}, &name_, args);
}

Status PgStmt::close() {
  if (closed_) return {};
  closed_ = true;
  return conn_->deallocate(name_);
}

// ---------------------------------------------------------------------------------------------

class PgConnector : public Connector {
 public:
  explicit PgConnector(Settings s) : s_(std::move(s)) {
    for (const auto& [k, v] : s_.Params) {
      keys_.push_back(k.c_str());
      vals_.push_back(v.c_str());
    }
    keys_.push_back(nullptr);
    vals_.push_back(nullptr);
  }

  Result<std::unique_ptr<DriverConn>> connect(const Context& ctx) override {
    if (auto e = ctx.err()) return Fail(*e);
    PGconn* c = PQconnectStartParams(keys_.data(), vals_.data(), 0);
    if (!c) return Fail("pq: out of memory");
    auto fail = [&](Error e) -> Result<std::unique_ptr<DriverConn>> {
      PQfinish(c);
      return Fail(std::move(e));
    };
    auto connFailure = [&]() {
      std::string m = trimmed(PQerrorMessage(c));
      if (m.find("server does not support SSL, but SSL was required") != std::string::npos)
        return ErrSSLNotSupported;
      return connectError(c, m);
    };
    if (PQstatus(c) == CONNECTION_BAD) return fail(connFailure());
    // Verbose messages carry the SQLSTATE of a refusal at start-up, which libpq offers no
    // other way to read; connectError takes it from there.
    PQsetErrorVerbosity(c, PQERRORS_VERBOSE);

    auto waker = std::make_shared<net::Waker>();
    auto reg = ctx.onDone([waker] { waker->Signal(); });
    std::optional<Clock::time_point> limit;
    if (s_.ConnectTimeoutSeconds > 0) limit = Clock::now() + std::chrono::seconds(s_.ConnectTimeoutSeconds);
    PostgresPollingStatusType ps = PGRES_POLLING_WRITING;
    for (;;) {
      if (ps == PGRES_POLLING_OK) break;
      if (ps == PGRES_POLLING_FAILED) return fail(connFailure());
      if (auto e = ctx.err()) return fail(*e);
      auto until = earlier(limit, ctx.deadline());
      if (limit && Clock::now() >= *limit) return fail(Error("pq: timeout expired", ErrorKind::Timeout));
      const bool reading = ps == PGRES_POLLING_READING;
      auto ready = net::WaitSocket(socketOf(c), {.Read = reading, .Write = !reading}, waker.get(), pollTimeoutMs(until));
      if (!ready) return fail(Error("pq: " + ready.error().message()));
      if (ready->Woken) waker->Drain();
      if (ready->Readable || ready->Writable || ready->Failed) ps = PQconnectPoll(c);
    }
    if (PQsetnonblocking(c, 1) != 0) return fail(Error("pq: " + trimmed(PQerrorMessage(c))));
    PQsetErrorVerbosity(c, PQERRORS_DEFAULT);
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);  // notices are not logged
    auto conn = std::make_unique<PgConn>(c, s_.BinaryParameters);
    // A SQL_ASCII database holds bytes in no known encoding: the server cannot convert them to
    // UTF8 and refuses to try, so they are read as they are stored.
    const char* enc = PQparameterStatus(c, "server_encoding");
    if (!s_.ClientEncodingGiven && enc && std::string_view(enc) == "SQL_ASCII") {
      auto r = conn->simple(ctx, "SET client_encoding TO 'SQL_ASCII'", nullptr);
      if (!r) return Fail(r.error());
    }
    return std::unique_ptr<DriverConn>(std::move(conn));
  }

 private:
  Settings s_;
  std::vector<const char*> keys_, vals_;
};

class PgDriver : public Driver {
 public:
  Result<std::shared_ptr<Connector>> openConnector(std::string_view settings) override {
    return NewConnector(settings);
  }
};

}  // namespace

Result<std::shared_ptr<Connector>> NewConnector(std::string_view settings) {
  auto s = ParseSettings(settings);
  if (!s) return Fail(s.error());
  return std::shared_ptr<Connector>(std::make_shared<PgConnector>(std::move(*s)));
}

void RegisterDriver() { sql::Register("postgres", std::make_shared<PgDriver>()); }

}  // namespace vorn::database::postgres
