#include "database/mysql/driver.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif
#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/net/conn.h"
#include "platform/net/wait.h"
#include "platform/text/format.h"

namespace vorn::database::mysql {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Sprintf;
using platform::Status;
namespace sql = platform::sql;

namespace {

constexpr unsigned kBinaryCharset = 63;
constexpr long long ER_UNSUPPORTED_PS_CODE = 1295;  // the statement cannot be prepared
constexpr unsigned kQueryInterrupted = 1317;        // a statement stopped by KILL QUERY

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// ---------------------------------------------------------------------------------------------
// Interrupting a blocking call: while armed, the end of the call's context shuts the socket
// down, which makes the blocked read or write fail at once. The connection is then unusable.
// Winsock does not wake a read the library is blocked in when its socket is shut down: there
// the server is also asked, from a thread of its own, to end the session, whose close ends it.

struct Watch {
  std::mutex mu;
  int fd = -1;
  bool armed = false;
  bool fired = false;
  std::atomic<bool> killed{false};  // the session was asked to end on the server
  std::function<void()> endSession;  // set where a shutdown alone does not wake the read

  void fire() {
    std::function<void()> end;
    {
      std::lock_guard lock(mu);
      if (!armed || fd < 0) return;
      platform::net::ShutdownSocket(static_cast<platform::net::NativeSocket>(fd));
      fired = true;
      if (endSession && !killed.exchange(true)) end = endSession;
    }
    if (end) std::thread(std::move(end)).detach();
  }
};

class Arm {
 public:
  Arm() = default;
  Arm(const std::shared_ptr<Watch>& w, const Context& ctx) : w_(w) {
    {
      std::lock_guard lock(w->mu);
      w->armed = true;
    }
    reg_ = ctx.onDone([w] { w->fire(); });
  }
  Arm(Arm&&) = default;
  Arm& operator=(Arm&& o) noexcept {
    disarm();
    w_ = std::move(o.w_);
    reg_ = std::move(o.reg_);
    return *this;
  }
  ~Arm() { disarm(); }
  void disarm() {
    reg_.reset();
    if (w_) {
      // A callback that already took its copy of the watch finds it disarmed.
      std::lock_guard lock(w_->mu);
      w_->armed = false;
      w_.reset();
    }
  }

 private:
  std::shared_ptr<Watch> w_;
  Context::Registration reg_;
};

// ---------------------------------------------------------------------------------------------
// Column kinds and type names.

enum class Kind { Null, Int, Uint, Float, Double, Text, Bytes, Date, DateTime, Time };


bool jsonFormat(const MYSQL_FIELD& f) {
  MARIADB_CONST_STRING attr{nullptr, 0};
  if (mariadb_field_attr(&attr, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) != 0 || !attr.str) return false;
  return std::string_view(attr.str, attr.length) == "json";
}

FieldInfo infoOf(const MYSQL_FIELD& f) {
  FieldInfo i;
  i.Type = f.type;
  i.Flags = f.flags;
  i.CharsetNr = f.charsetnr;
  i.JSONFormat = jsonFormat(f);
  return i;
}

Kind kindOf(const FieldInfo& f) {
  bool binary = f.CharsetNr == kBinaryCharset;
  switch (f.Type) {
    case MYSQL_TYPE_NULL:
      return Kind::Null;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.Flags & UNSIGNED_FLAG) ? Kind::Uint : Kind::Int;
    case MYSQL_TYPE_FLOAT:
      return Kind::Float;
    case MYSQL_TYPE_DOUBLE:
      return Kind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return Kind::Date;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
      return Kind::DateTime;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return Kind::Time;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_GEOMETRY:
      return Kind::Bytes;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      if (f.JSONFormat) return Kind::Bytes;
      return binary ? Kind::Bytes : Kind::Text;
    default:
      return Kind::Bytes;
  }
}

std::string columnName(const MYSQL_FIELD& f) { return std::string(f.name ? f.name : "", f.name_length); }

// ---------------------------------------------------------------------------------------------
// Dates and times in the server's text form.

void appendDigits(std::string& out, unsigned long v, int width) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int n = static_cast<int>(p - buf); n < width; ++n) out += '0';
  out.append(buf, p);
}

// `decimals` is the column's fraction digits; a value above 6 means "not fixed": the fraction
// is written with six digits when it is not zero.
void appendFraction(std::string& out, unsigned long micros, unsigned decimals) {
  if (decimals > 6) {
    if (micros == 0) return;
    decimals = 6;
  }
  if (decimals == 0) return;
  char digits[7];
  unsigned long m = micros;
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  out += '.';
  out.append(digits, decimals);
}

void formatTime(std::string& out, const MYSQL_TIME& t, Kind kind, unsigned decimals) {
  out.clear();
  if (kind == Kind::Time) {
    if (t.neg) out += '-';
    appendDigits(out, static_cast<unsigned long>(t.day) * 24 + t.hour, 2);
    out += ':';
    appendDigits(out, t.minute, 2);
    out += ':';
    appendDigits(out, t.second, 2);
    appendFraction(out, t.second_part, decimals);
    return;
  }
  appendDigits(out, t.year, 4);
  out += '-';
  appendDigits(out, t.month, 2);
  out += '-';
  appendDigits(out, t.day, 2);
  if (kind == Kind::Date) return;
  out += ' ';
  appendDigits(out, t.hour, 2);
  out += ':';
  appendDigits(out, t.minute, 2);
  out += ':';
  appendDigits(out, t.second, 2);
  appendFraction(out, t.second_part, decimals);
}

// A time argument goes to the server as text in UTC (the session's time zone).
Result<std::string> timeArgument(const sql::Time& t) {
  sql::Time u = t;
  if (t.HasZone && t.Offset != 0) {
    std::int64_t nanos = t.UnixNanos();
    std::int64_t secs = nanos / 1000000000;
    std::int64_t frac = nanos % 1000000000;
    if (frac < 0) {
      frac += 1000000000;
      --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
      rem += 86400;
      --days;
    }
    // Civil date from days since the epoch.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    u.Year = y + (m <= 2 ? 1 : 0);
    u.Month = static_cast<int>(m);
    u.Day = static_cast<int>(d);
    u.Hour = static_cast<int>(rem / 3600);
    u.Minute = static_cast<int>(rem % 3600 / 60);
    u.Second = static_cast<int>(rem % 60);
    u.Nanosecond = static_cast<int>(frac);
  }
  if (u.Year < 0 || u.Year > 9999) return Fail(Sprintf("mysql: year %d out of range", u.Year));
  std::string out;
  appendDigits(out, static_cast<unsigned long>(u.Year), 4);
  out += '-';
  appendDigits(out, u.Month, 2);
  out += '-';
  appendDigits(out, u.Day, 2);
  out += ' ';
  appendDigits(out, u.Hour, 2);
  out += ':';
  appendDigits(out, u.Minute, 2);
  out += ':';
  appendDigits(out, u.Second, 2);
  if (u.Nanosecond) {
    out += '.';
    appendDigits(out, static_cast<unsigned long>(u.Nanosecond), 9);
    while (out.back() == '0') out.pop_back();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Errors.

bool clientError(unsigned code) { return code >= 2000 && code < 3000; }

// A client library error, marked when it says that no connection could be made or that the
// server closed it.
Error clientFailure(unsigned code, const char* state, const char* msg) {
  std::string text = Sprintf("Error %d (%s): %s", code, state ? state : "HY000", msg ? msg : "");
  platform::ErrorKind kind = platform::ErrorKind::None;
  if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR) kind = platform::ErrorKind::Network;
  if (code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST) kind = platform::ErrorKind::EndOfStream;
  return Error(std::move(text), kind);
}

// Server errors after which the session is gone.
bool sessionEnded(unsigned code) {
  return code == 1053 /* server shutdown */ || code == 1927 /* connection killed */ ||
         code == 4031 /* disconnected by the server for inactivity */;
}

Error serverError(unsigned code, const char* state, const char* msg) {
  platform::ServerError se;
  se.Engine = "mysql";
  se.Code = code;
  se.SQLState = state ? state : "";
  se.Message = msg ? msg : "";
  std::string text = se.SQLState.empty() ? Sprintf("Error %d: %s", code, se.Message)
                                         : Sprintf("Error %d (%s): %s", code, se.SQLState, se.Message);
  return Error::Server(std::move(se), std::move(text));
}

std::string isolationClause(sql::IsolationLevel l) {
  switch (l) {
    case sql::IsolationLevel::ReadUncommitted:
      return "READ UNCOMMITTED";
    case sql::IsolationLevel::ReadCommitted:
      return "READ COMMITTED";
    case sql::IsolationLevel::RepeatableRead:
      return "REPEATABLE READ";
    case sql::IsolationLevel::Serializable:
      return "SERIALIZABLE";
    default:
      return "";
  }
}

// The first word of a statement, upper-cased, past blanks, comments and opening parentheses.
std::string leadingKeyword(std::string_view q) {
  std::size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(') {
      ++i;
    } else if (q.substr(i, 2) == "/*" && q.substr(i, 3) != "/*!") {
      std::size_t end = q.find("*/", i + 2);
      i = end == std::string_view::npos ? q.size() : end + 2;
    } else if (c == '#' || (q.substr(i, 2) == "--" && (i + 2 == q.size() || q[i + 2] == ' ' || q[i + 2] == '\t'))) {
      std::size_t end = q.find('\n', i);
      i = end == std::string_view::npos ? q.size() : end + 1;
    } else {
      break;
    }
  }
  std::string word;
  for (; i < q.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(q[i]);
    if (!std::isalpha(c)) break;
    word += static_cast<char>(std::toupper(c));
  }
  return word;
}

// Rows read on after an early close before the rest is given up: a small result's end is
// usually already here, and a large one is not worth reading to its end.
constexpr int kCloseReadAhead = 256;

// Prepared statements each connection keeps for statements it runs again (applying a plan runs
// one statement text many times): one round trip per execution instead of three.
constexpr std::size_t kStatementCacheSize = 32;

class MyConn;
class MyRows;
class TextRows;
class MyStmt;

// ---------------------------------------------------------------------------------------------
// Arguments bound to a prepared statement.

struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;

  Status bind(std::span<const sql::Value> args) {
    size_t n = args.size();
    binds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    doubles.assign(n, 0);
    floats.assign(n, 0);
    texts.assign(n, std::string());
    lengths.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      const sql::Value& v = args[i];
      switch (v.kind()) {
        case sql::Value::Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case sql::Value::Kind::Int64:
          ints[i] = v.int64();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case sql::Value::Kind::Uint64:
          ints[i] = static_cast<long long>(v.uint64());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = 1;
          break;
        case sql::Value::Kind::Bool:
          ints[i] = v.boolean() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case sql::Value::Kind::Float:
          floats[i] = v.float32();
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &floats[i];
          break;
        case sql::Value::Kind::Double:
          doubles[i] = v.float64();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case sql::Value::Kind::Bytes:
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = const_cast<char*>(v.bytes().data());
          lengths[i] = v.bytes().size();
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        case sql::Value::Kind::Text:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.text().data());
          lengths[i] = v.text().size();
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        case sql::Value::Kind::Time: {
          auto t = timeArgument(v.time());
          if (!t) return Fail(t.error());
          texts[i] = std::move(*t);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts[i].data();
          lengths[i] = texts[i].size();
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        }
        case sql::Value::Kind::DriverArg: {
          const auto& a = v.driverArg();
          return Fail(Sprintf("sql: converting argument $%d type: unsupported type %s", i + 1,
                              a ? std::string(a->TypeName()) : std::string("driver argument")));
        }
      }
    }
    return {};
  }
};

// Runs `what` followed by session `threadId` ("KILL QUERY 12") from a second connection; false
// when that could not be done.
bool killOnServer(const Config& cfg, unsigned long threadId, const char* what);

// ---------------------------------------------------------------------------------------------

class MyConn final : public sql::DriverConn {
 public:
  MyConn(std::shared_ptr<const Config> cfg, MYSQL* my)
      : cfg_(std::move(cfg)), my_(my), watch_(std::make_shared<Watch>()) {
    watch_->fd = static_cast<int>(mysql_get_socket(my_));
    threadId_ = mysql_thread_id(my_);
#ifdef _WIN32
    watch_->endSession = [cfg = cfg_, id = threadId_] { (void)mysql::killOnServer(*cfg, id, "KILL "); };
#endif
  }
  ~MyConn() override { closeHandle(); }

  Result<std::unique_ptr<sql::DriverStmt>> prepare(const Context& ctx, std::string_view query) override;
  Result<std::unique_ptr<sql::DriverRows>> query(const Context& ctx, std::string_view query,
                                                 std::span<const sql::Value> args) override;
  Result<sql::ExecResult> exec(const Context& ctx, std::string_view query, std::span<const sql::Value> args) override;
  Status begin(const Context& ctx, const sql::TxOptions& opts) override;
  Status commit(const Context& ctx) override { return simple(ctx, "COMMIT", false); }
  Status rollback(const Context& ctx) override { return simple(ctx, "ROLLBACK", false); }
  Status ping(const Context& ctx) override;
  Status reset(const Context& ctx) override;
  bool isBad() const override { return bad_; }
  bool reusable() const override { return !bad_ && my_ && !holdsSession(); }
  Status close() override {
    closeHandle();
    return {};
  }

  // Inside a transaction (begun by statement or by turning autocommit off) or holding table
  // locks: the server's status after the last command says the first, our own note the second
  // (the status has no flag for LOCK TABLES).
  bool holdsSession() const {
    if (!my_) return true;
    unsigned status = 0;
    if (mariadb_get_infov(my_, MARIADB_CONNECTION_SERVER_STATUS, &status)) return true;
    return locked_ || (status & SERVER_STATUS_IN_TRANS) || !(status & SERVER_STATUS_AUTOCOMMIT);
  }
  // Notes what a statement does to the session's table locks before it is sent.
  void noteStatement(std::string_view q) {
    const std::string word = leadingKeyword(q);
    if (word == "LOCK") locked_ = true;
    else if (word == "UNLOCK") locked_ = false;
  }
  // Gives the connection up at once: its socket is shut, so nothing more is read from it and the
  // server ends what it was sending.
  void discard() {
    std::lock_guard lock(watch_->mu);
    bad_ = true;
    if (watch_->fd >= 0) platform::net::ShutdownSocket(static_cast<platform::net::NativeSocket>(watch_->fd));
  }

  // Runs the session settings right after connecting.
  Status setup(const Context& ctx);

  // --- used by statements and rows ---
  // Before a command: the connection must be idle and the context running.
  Status ready(const Context& ctx) const {
    if (!my_ || bad_) return Fail(platform::ErrBadConn);
    if (auto e = ctx.err()) return Fail(*e);
    if (active_ || activeText_) {
      return Fail("mysql: commands out of sync: rows of the previous query are still open");
    }
    return {};
  }
  // The error of the last failed call; `retrySafe` when the request cannot have reached the
  // server as a whole (a failed write of the command itself).
  Error failure(const Context& ctx, unsigned code, const char* state, const char* msg, bool retrySafe);
  Error connFailure(const Context& ctx, bool retrySafe) {
    return failure(ctx, mysql_errno(my_), mysql_sqlstate(my_), mysql_error(my_), retrySafe);
  }
  // A statement's error; one that arrives while its rows are read is kept on the connection.
  Error stmtFailure(const Context& ctx, MYSQL_STMT* st, bool retrySafe) {
    if (mysql_stmt_errno(st) == 0 && mysql_errno(my_) != 0) return connFailure(ctx, retrySafe);
    return failure(ctx, mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st), retrySafe);
  }
  unsigned stmtErrno(MYSQL_STMT* st) const { return mysql_stmt_errno(st) ? mysql_stmt_errno(st) : mysql_errno(my_); }
  // After a call: an interruption that hit it (even one that came too late to fail it) leaves
  // the socket shut down.
  void settle() {
    std::lock_guard lock(watch_->mu);
    if (watch_->fired) bad_ = true;
  }
  Arm arm(const Context& ctx) { return Arm(watch_, ctx); }
  // Runs `what` followed by this session's id ("KILL QUERY ") from a second connection; false
  // when that could not be done.
  bool killOnServer(const char* what) { return mysql::killOnServer(*cfg_, threadId_, what); }

  MYSQL* handle() const { return my_; }
  std::shared_ptr<const Config> config() const { return cfg_; }
  MyRows* active_ = nullptr;
  TextRows* activeText_ = nullptr;
  std::set<MyStmt*> stmts_;

  Result<std::unique_ptr<sql::DriverRows>> runQuery(const Context& ctx, MYSQL_STMT* st, bool ownsStmt,
                                                    std::span<const sql::Value> args);
  Result<sql::ExecResult> runExec(const Context& ctx, MYSQL_STMT* st, std::span<const sql::Value> args);
  Result<MYSQL_STMT*> prepareStmt(const Context& ctx, std::string_view query);
  Result<std::unique_ptr<sql::DriverRows>> textQuery(const Context& ctx, std::string_view query);

 private:
  Status simple(const Context& ctx, const std::string& sql, bool retrySafe);
  void closeHandle();
  void killServerThread();

  // A prepared statement for `query`, from the cache or newly prepared into it.
  Result<MYSQL_STMT*> cachedStmt(const Context& ctx, std::string_view query);
  void dropCachedStmt(MYSQL_STMT* st);

  std::shared_ptr<const Config> cfg_;
  MYSQL* my_;
  std::shared_ptr<Watch> watch_;
  unsigned long threadId_ = 0;
  bool bad_ = false;
  bool locked_ = false;
  // The statement cache: most recently used first.
  std::list<std::pair<std::string, MYSQL_STMT*>> cacheOrder_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> cache_;
};

// Opens a connection; the context bounds the dial and handshake as well as cfg.Timeout.
Result<MYSQL*> openHandle(const Config& cfg, const Context& ctx, std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------------------------

class MyRows final : public sql::DriverRows {
 public:
  MyRows(MyConn* conn, MYSQL_STMT* st, bool ownsStmt, Context ctx, Arm arm)
      : conn_(conn), st_(st), ownsStmt_(ownsStmt), ctx_(std::move(ctx)), arm_(std::move(arm)) {}
  ~MyRows() override { (void)close(); }

  // Reads the result's metadata and binds the buffers; false when there is no result set.
  Status init(MYSQL_RES* meta) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    cols_.resize(n);
    kinds_.resize(n);
    decimals_.resize(n);
    binds_.assign(n, MYSQL_BIND{});
    lengths_.assign(n, 0);
    nulls_.assign(n, 0);
    errors_.assign(n, 0);
    slots_.assign(n, Slot{});
    bufs_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      FieldInfo info = infoOf(f);
      cols_[i].Name = columnName(f);
      cols_[i].DatabaseTypeName = TypeName(info);
      kinds_[i] = kindOf(info);
      decimals_[i] = f.decimals;
      MYSQL_BIND& b = binds_[i];
      b.is_null = &nulls_[i];
      b.length = &lengths_[i];
      b.error = &errors_[i];
      switch (kinds_[i]) {
        case Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Kind::Int:
        case Kind::Uint:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &slots_[i].i;
          b.is_unsigned = kinds_[i] == Kind::Uint;
          break;
        case Kind::Float:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &slots_[i].f;
          break;
        case Kind::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &slots_[i].d;
          break;
        case Kind::Date:
          b.buffer_type = MYSQL_TYPE_DATE;
          b.buffer = &slots_[i].t;
          break;
        case Kind::DateTime:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &slots_[i].t;
          break;
        case Kind::Time:
          b.buffer_type = MYSQL_TYPE_TIME;
          b.buffer = &slots_[i].t;
          break;
        case Kind::Text:
        case Kind::Bytes: {
          // Start small; a longer value grows the buffer once, and later rows reuse it.
          unsigned long want = std::clamp<unsigned long>(f.length, 16, 256);
          bufs_[i].resize(want);
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = bufs_[i].data();
          b.buffer_length = want;
          break;
        }
      }
    }
    if (mysql_stmt_bind_result(st_, binds_.data())) return Fail(conn_->stmtFailure(ctx_, st_, false));
    return {};
  }

  const std::vector<sql::ColumnType>& columns() const override { return cols_; }

  Result<bool> next(std::vector<sql::Value>& dest) override {
    if (done_) {
      if (err_) return Fail(*err_);
      return false;
    }
    int rc = mysql_stmt_fetch(st_);
    if (rc == MYSQL_NO_DATA) {
      finish(false);
      return false;
    }
    if (rc == 1) {
      Error e = conn_->stmtFailure(ctx_, st_, false);
      err_ = e;
      finish(true);
      return Fail(e);
    }
    if (rc == MYSQL_DATA_TRUNCATED) {
      if (auto st = refetchTruncated(); !st) {
        err_ = st.error();
        finish(true);
        return Fail(st.error());
      }
    }
    if (dest.size() != cols_.size()) dest.resize(cols_.size());
    for (size_t i = 0; i < cols_.size(); ++i) store(i, dest[i]);
    return true;
  }

  Status close() override {
    if (closed_) return {};
    closed_ = true;
    Status result;
    if (!done_) {
      // A few more rows are read as they come. A result still going after them is stopped on
      // the server where nothing else is lost by that (outside a transaction and table locks);
      // otherwise its rest is read and dropped. Either way the connection is ready again.
      int rc = 0;
      for (int i = 0; i < kCloseReadAhead && (rc == 0 || rc == MYSQL_DATA_TRUNCATED); ++i) rc = mysql_stmt_fetch(st_);
      if ((rc == 0 || rc == MYSQL_DATA_TRUNCATED) && !conn_->holdsSession()) {
        // What it sent meanwhile is read away. A result that ended before the kill came may
        // leave the kill waiting for the next command; one empty command takes it (or shows
        // there is none). When any of that fails, the connection is given up.
        if (!conn_->killOnServer("KILL QUERY ")) {
          conn_->discard();
        } else {
          do rc = mysql_stmt_fetch(st_);
          while (rc == 0 || rc == MYSQL_DATA_TRUNCATED);
          if (rc == 1 && conn_->stmtErrno(st_) != kQueryInterrupted) {
            conn_->discard();
          } else if (rc != 1 && mysql_real_query(conn_->handle(), "DO 0", 4) &&
                     mysql_errno(conn_->handle()) != kQueryInterrupted) {
            conn_->discard();
          }
        }
      } else if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) {
        if (mysql_stmt_free_result(st_)) result = Fail(conn_->stmtFailure(ctx_, st_, false));
      } else if (rc == 1) {
        result = Fail(conn_->stmtFailure(ctx_, st_, false));
        if (!conn_->isBad()) mysql_stmt_free_result(st_);
      }
      done_ = true;
    }
    release();
    return result;
  }

  MYSQL_STMT* stmt() const { return st_; }

  // Detaches from a connection that is closing under the rows.
  void orphan() {
    closed_ = done_ = true;
    if (ownsStmt_ && st_) mysql_stmt_close(st_);
    st_ = nullptr;
    arm_.disarm();
    conn_ = nullptr;
  }

 private:
  union Slot {
    long long i;
    float f;
    double d;
    MYSQL_TIME t;
  };

  Status refetchTruncated() {
    bool rebind = false;
    for (size_t i = 0; i < cols_.size(); ++i) {
      if (!errors_[i] || (kinds_[i] != Kind::Text && kinds_[i] != Kind::Bytes)) continue;
      unsigned long need = lengths_[i];
      if (need <= binds_[i].buffer_length) continue;
      bufs_[i].resize(need);
      binds_[i].buffer = bufs_[i].data();
      binds_[i].buffer_length = need;
      if (mysql_stmt_fetch_column(st_, &binds_[i], static_cast<unsigned>(i), 0)) {
        return Fail(conn_->stmtFailure(ctx_, st_, false));
      }
      rebind = true;
    }
    if (!rebind) return {};
    // Binding sets each length it points at to 0 (Connector/C 3.3.19 does), and this row is
    // still to be read with them: they are put back, in place, since the binds point at them.
    const std::vector<unsigned long> read = lengths_;
    if (mysql_stmt_bind_result(st_, binds_.data())) return Fail(conn_->stmtFailure(ctx_, st_, false));
    std::copy(read.begin(), read.end(), lengths_.begin());
    return {};
  }

  void store(size_t i, sql::Value& v) {
    if (nulls_[i]) {
      v = sql::Value();
      return;
    }
    switch (kinds_[i]) {
      case Kind::Null:
        v = sql::Value();
        break;
      case Kind::Int:
        v = sql::Value(static_cast<std::int64_t>(slots_[i].i));
        break;
      case Kind::Uint:
        v = sql::Value(static_cast<std::uint64_t>(slots_[i].i));
        break;
      case Kind::Float:
        v = sql::Value(slots_[i].f);
        break;
      case Kind::Double:
        v = sql::Value(slots_[i].d);
        break;
      case Kind::Text:
        v.setText().assign(bufs_[i].data(), lengths_[i]);
        break;
      case Kind::Bytes:
        v.setBytes().assign(bufs_[i].data(), lengths_[i]);
        break;
      case Kind::Date:
      case Kind::DateTime:
      case Kind::Time:
        formatTime(v.setText(), slots_[i].t, kinds_[i], decimals_[i]);
        break;
    }
  }

  // The result ended (normally or with an error).
  void finish(bool failed) {
    done_ = true;
    if (failed && !conn_->isBad()) mysql_stmt_free_result(st_);
  }

  void release() {
    if (!conn_) return;
    if (ownsStmt_ && st_) mysql_stmt_close(st_);
    st_ = nullptr;
    arm_.disarm();
    conn_->settle();
    conn_->active_ = nullptr;
    conn_ = nullptr;
  }

  MyConn* conn_;
  MYSQL_STMT* st_;
  bool ownsStmt_;
  Context ctx_;
  Arm arm_;
  bool done_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
  std::vector<sql::ColumnType> cols_;
  std::vector<Kind> kinds_;
  std::vector<unsigned> decimals_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  std::vector<Slot> slots_;
  std::vector<std::string> bufs_;
};

// Rows of the text protocol, for statements the server cannot prepare: the values arrive as
// text and are turned into the same kinds the binary protocol gives.
class TextRows final : public sql::DriverRows {
 public:
  TextRows(MyConn* conn, MYSQL_RES* res, Context ctx, Arm arm)
      : conn_(conn), res_(res), ctx_(std::move(ctx)), arm_(std::move(arm)) {
    unsigned n = mysql_num_fields(res_);
    MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    cols_.resize(n);
    kinds_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      FieldInfo info = infoOf(fields[i]);
      cols_[i].Name = columnName(fields[i]);
      cols_[i].DatabaseTypeName = TypeName(info);
      kinds_[i] = kindOf(info);
    }
  }
  ~TextRows() override { (void)close(); }

  const std::vector<sql::ColumnType>& columns() const override { return cols_; }

  Result<bool> next(std::vector<sql::Value>& dest) override;
  Status close() override;
  void orphan() {
    done_ = true;
    if (res_) mysql_free_result(res_);
    res_ = nullptr;
    arm_.disarm();
    conn_ = nullptr;
  }

 private:
  MyConn* conn_;
  MYSQL_RES* res_;
  Context ctx_;
  Arm arm_;
  bool done_ = false;
  std::optional<Error> err_;
  std::vector<sql::ColumnType> cols_;
  std::vector<Kind> kinds_;
};

// A result without rows (a statement that returned no result set through query).
class EmptyRows final : public sql::DriverRows {
 public:
  const std::vector<sql::ColumnType>& columns() const override { return cols_; }
  Result<bool> next(std::vector<sql::Value>&) override { return false; }
  Status close() override { return {}; }

 private:
  std::vector<sql::ColumnType> cols_;
};

class MyStmt final : public sql::DriverStmt {
 public:
  MyStmt(MyConn* conn, MYSQL_STMT* st) : conn_(conn), st_(st) { conn_->stmts_.insert(this); }
  ~MyStmt() override { (void)close(); }

  int numInput() const override { return st_ ? static_cast<int>(mysql_stmt_param_count(st_)) : -1; }
  Result<sql::ExecResult> exec(const Context& ctx, std::span<const sql::Value> args) override {
    if (!st_) return Fail(platform::ErrBadConn);
    return conn_->runExec(ctx, st_, args);
  }
  Result<std::unique_ptr<sql::DriverRows>> query(const Context& ctx, std::span<const sql::Value> args) override {
    if (!st_) return Fail(platform::ErrBadConn);
    return conn_->runQuery(ctx, st_, false, args);
  }
  Status close() override {
    if (!st_) return {};
    if (conn_->active_ && conn_->active_->stmt() == st_) conn_->active_->close();
    mysql_stmt_close(st_);
    st_ = nullptr;
    conn_->stmts_.erase(this);
    return {};
  }
  void orphan() {
    if (st_) mysql_stmt_close(st_);
    st_ = nullptr;
  }

 private:
  MyConn* conn_;
  MYSQL_STMT* st_;
};

// ---------------------------------------------------------------------------------------------

Error MyConn::failure(const Context& ctx, unsigned code, const char* state, const char* msg, bool retrySafe) {
  bool fired;
  {
    std::lock_guard lock(watch_->mu);
    fired = watch_->fired;
  }
  if (fired) {
    bad_ = true;
    killServerThread();
    if (auto e = ctx.err()) return *e;
    return Error(Sprintf("mysql: the call was interrupted: %s", msg ? msg : ""));
  }
  if (clientError(code)) {
    // The client library lost the connection or its protocol state: never reuse it.
    bad_ = true;
    Error e = clientFailure(code, state, msg);
    if (retrySafe && code == CR_SERVER_GONE_ERROR) return Error::Wrap(e.message(), platform::ErrBadConn);
    return e;
  }
  if (sessionEnded(code)) bad_ = true;
  return serverError(code, state, msg);
}

void MyConn::killServerThread() {
  if (threadId_ == 0 || watch_->killed.exchange(true)) return;
  // The statement is still running on the server: stop it, and its session, so it holds no
  // locks until it notices the client is gone.
  (void)killOnServer("KILL ");
}

bool killOnServer(const Config& cfg, unsigned long threadId, const char* what) {
  if (threadId == 0) return false;
  // From a second connection, briefly bounded.
  auto [kctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  auto h = openHandle(cfg, kctx, std::chrono::milliseconds(1500));
  if (!h) return false;
  auto w = std::make_shared<Watch>();
  w->fd = static_cast<int>(mysql_get_socket(*h));
  bool ok;
  {
    Arm a(w, kctx);
    std::string q = what + std::to_string(threadId);
    ok = mysql_real_query(*h, q.data(), q.size()) == 0;
    a.disarm();
  }
  {
    std::lock_guard lock(w->mu);
    w->fd = -1;
  }
  mysql_close(*h);
  return ok;
}

void MyConn::closeHandle() {
  if (!my_) return;
  if (active_) active_->orphan();
  if (activeText_) activeText_->orphan();
  active_ = nullptr;
  activeText_ = nullptr;
  for (MyStmt* s : stmts_) s->orphan();
  stmts_.clear();
  for (auto& [text, st] : cacheOrder_) mysql_stmt_close(st);
  cache_.clear();
  cacheOrder_.clear();
  {
    std::lock_guard lock(watch_->mu);
    // A broken connection gets no goodbye: its socket is shut first, so the quit message
    // cannot wait on a peer that no longer reads.
    if (bad_ && watch_->fd >= 0) platform::net::ShutdownSocket(static_cast<platform::net::NativeSocket>(watch_->fd));
    watch_->fd = -1;
  }
  mysql_close(my_);
  my_ = nullptr;
}

Status MyConn::simple(const Context& ctx, const std::string& q, bool retrySafe) {
  if (auto st = ready(ctx); !st) return st;
  Arm a = arm(ctx);
  if (mysql_real_query(my_, q.data(), q.size())) {
    Error e = connFailure(ctx, retrySafe);
    a.disarm();
    settle();
    return Fail(e);
  }
  // A statement that returned rows here (none of ours does) must not leave them unread.
  if (mysql_field_count(my_) > 0) {
    if (MYSQL_RES* r = mysql_use_result(my_)) mysql_free_result(r);
  }
  a.disarm();
  settle();
  return {};
}

Status MyConn::setup(const Context& ctx) {
  std::string q = "SET NAMES utf8mb4";
  const std::string& coll = cfg_->Collation;
  if (!coll.empty()) {
    std::string charset = coll.substr(0, coll.find('_'));
    q = "SET NAMES " + charset + " COLLATE " + coll;
  }
  for (const auto& [k, v] : cfg_->Params) q += ", " + k + "=" + v;
  return simple(ctx, q, false);
}

Status MyConn::begin(const Context& ctx, const sql::TxOptions& opts) {
  std::string level;
  if (opts.Isolation != sql::IsolationLevel::Default) {
    level = isolationClause(opts.Isolation);
    if (level.empty()) {
      return Fail(Sprintf("mysql: unsupported isolation level: %s", std::string(IsolationLevelName(opts.Isolation))));
    }
    if (auto st = simple(ctx, "SET TRANSACTION ISOLATION LEVEL " + level, true); !st) return st;
  }
  return simple(ctx, opts.ReadOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION", level.empty());
}

Status MyConn::ping(const Context& ctx) {
  if (auto st = ready(ctx); !st) return st;
  Arm a = arm(ctx);
  int rc = mysql_ping(my_);
  Status result;
  if (rc) result = Fail(connFailure(ctx, true));
  a.disarm();
  settle();
  return result;
}

Status MyConn::reset(const Context&) {
  if (!my_ || bad_) return Fail(platform::ErrBadConn);
  if (holdsSession()) {
    bad_ = true;
    return Fail(platform::ErrBadConn);
  }
  if (cfg_->CheckConnLiveness) {
    // An idle connection has nothing to read: the end of the stream, or a packet the server
    // sent before closing, means the connection is gone. Under TLS the server may also have
    // sent handshake records that are nobody's business here, so only the end counts there.
    auto ready = platform::net::WaitSocket(static_cast<platform::net::NativeSocket>(watch_->fd), {.Read = true},
                                           nullptr, 0);
    bool gone = ready && ready->Failed;
    if (ready && !gone && ready->Readable) {
      char b;
      auto n = ::recv(watch_->fd, &b, 1, MSG_PEEK);
      gone = n <= 0 || !mysql_get_ssl_cipher(my_);
    }
    if (gone) {
      bad_ = true;
      return Fail(platform::ErrBadConn);
    }
  }
  return {};
}

Result<MYSQL_STMT*> MyConn::prepareStmt(const Context& ctx, std::string_view query) {
  MYSQL_STMT* st = mysql_stmt_init(my_);
  if (!st) return Fail(Error("mysql: out of memory"));
  Arm a = arm(ctx);
  if (mysql_stmt_prepare(st, query.data(), query.size())) {
    Error e = stmtFailure(ctx, st, true);
    mysql_stmt_close(st);
    a.disarm();
    settle();
    return Fail(e);
  }
  a.disarm();
  settle();
  return st;
}

Result<std::unique_ptr<sql::DriverStmt>> MyConn::prepare(const Context& ctx, std::string_view query) {
  if (auto st = ready(ctx); !st) return Fail(st.error());
  noteStatement(query);
  auto st = prepareStmt(ctx, query);
  if (!st) return Fail(st.error());
  return std::unique_ptr<sql::DriverStmt>(new MyStmt(this, *st));
}

Result<std::unique_ptr<sql::DriverRows>> MyConn::query(const Context& ctx, std::string_view query,
                                                       std::span<const sql::Value> args) {
  if (auto st = ready(ctx); !st) return Fail(st.error());
  noteStatement(query);
  auto st = prepareStmt(ctx, query);
  if (!st) {
    const platform::ServerError* se = st.error().server();
    if (args.empty() && se && se->Code == ER_UNSUPPORTED_PS_CODE) return textQuery(ctx, query);
    return Fail(st.error());
  }
  return runQuery(ctx, *st, true, args);
}

Result<std::unique_ptr<sql::DriverRows>> MyConn::textQuery(const Context& ctx, std::string_view query) {
  Arm a = arm(ctx);
  if (mysql_real_query(my_, query.data(), query.size())) {
    Error e = connFailure(ctx, false);
    a.disarm();
    settle();
    return Fail(e);
  }
  if (mysql_field_count(my_) == 0) {
    a.disarm();
    settle();
    return std::unique_ptr<sql::DriverRows>(new EmptyRows());
  }
  MYSQL_RES* res = mysql_use_result(my_);
  if (!res) {
    Error e = connFailure(ctx, false);
    a.disarm();
    settle();
    return Fail(e);
  }
  auto rows = std::make_unique<TextRows>(this, res, ctx, std::move(a));
  activeText_ = rows.get();
  return std::unique_ptr<sql::DriverRows>(std::move(rows));
}

Result<bool> TextRows::next(std::vector<sql::Value>& dest) {
  if (done_) {
    if (err_) return Fail(*err_);
    return false;
  }
  MYSQL_ROW row = mysql_fetch_row(res_);
  if (!row) {
    done_ = true;
    if (mysql_errno(conn_->handle())) {
      err_ = conn_->connFailure(ctx_, false);
      return Fail(*err_);
    }
    return false;
  }
  unsigned long* lengths = mysql_fetch_lengths(res_);
  if (dest.size() != cols_.size()) dest.resize(cols_.size());
  for (size_t i = 0; i < cols_.size(); ++i) {
    sql::Value& v = dest[i];
    if (!row[i]) {
      v = sql::Value();
      continue;
    }
    const char* b = row[i];
    const char* e = b + lengths[i];
    bool ok = true;
    switch (kinds_[i]) {
      case Kind::Null:
        v = sql::Value();
        break;
      case Kind::Int: {
        std::int64_t n = 0;
        auto r = std::from_chars(b, e, n);
        ok = r.ec == std::errc() && r.ptr == e;
        v = sql::Value(n);
        break;
      }
      case Kind::Uint: {
        std::uint64_t n = 0;
        auto r = std::from_chars(b, e, n);
        ok = r.ec == std::errc() && r.ptr == e;
        v = sql::Value(n);
        break;
      }
      case Kind::Float: {
        float f = 0;
        auto r = std::from_chars(b, e, f);
        ok = r.ec == std::errc() && r.ptr == e;
        v = sql::Value(f);
        break;
      }
      case Kind::Double: {
        double d = 0;
        auto r = std::from_chars(b, e, d);
        ok = r.ec == std::errc() && r.ptr == e;
        v = sql::Value(d);
        break;
      }
      case Kind::Bytes:
        v.setBytes().assign(b, e);
        break;
      default:  // character data, dates and times: the server's text
        v.setText().assign(b, e);
        break;
    }
    if (!ok) {
      done_ = true;
      err_ = Error(Sprintf("mysql: column %s: cannot read %q as %s", cols_[i].Name, std::string_view(b, e - b),
                           cols_[i].DatabaseTypeName));
      return Fail(*err_);
    }
  }
  return true;
}

Status TextRows::close() {
  if (!conn_) return {};
  // Freeing an unbuffered result reads the rest of it.
  if (res_) mysql_free_result(res_);
  res_ = nullptr;
  arm_.disarm();
  conn_->settle();
  conn_->activeText_ = nullptr;
  conn_ = nullptr;
  return {};
}

Result<std::unique_ptr<sql::DriverRows>> MyConn::runQuery(const Context& ctx, MYSQL_STMT* st, bool ownsStmt,
                                                          std::span<const sql::Value> args) {
  auto drop = [&] {
    if (ownsStmt) mysql_stmt_close(st);
  };
  if (auto r = ready(ctx); !r) {
    drop();
    return Fail(r.error());
  }
  unsigned long want = mysql_stmt_param_count(st);
  if (want != args.size()) {
    drop();
    return Fail(Sprintf("sql: expected %d arguments, got %d", want, args.size()));
  }
  ParamBinds params;
  if (auto b = params.bind(args); !b) {
    drop();
    return Fail(b.error());
  }
  if (want && mysql_stmt_bind_param(st, params.binds.data())) {
    Error e = stmtFailure(ctx, st, false);
    drop();
    return Fail(e);
  }
  Arm a = arm(ctx);
  if (mysql_stmt_execute(st)) {
    Error e = stmtFailure(ctx, st, ownsStmt);
    drop();
    a.disarm();
    settle();
    return Fail(e);
  }
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (!meta) {
    drop();
    a.disarm();
    settle();
    return std::unique_ptr<sql::DriverRows>(new EmptyRows());
  }
  auto rows = std::make_unique<MyRows>(this, st, ownsStmt, ctx, std::move(a));
  active_ = rows.get();
  Status init = rows->init(meta);
  mysql_free_result(meta);
  if (!init) {
    rows->close();
    return Fail(init.error());
  }
  return std::unique_ptr<sql::DriverRows>(std::move(rows));
}

Result<sql::ExecResult> MyConn::runExec(const Context& ctx, MYSQL_STMT* st, std::span<const sql::Value> args) {
  if (auto r = ready(ctx); !r) return Fail(r.error());
  unsigned long want = mysql_stmt_param_count(st);
  if (want != args.size()) return Fail(Sprintf("sql: expected %d arguments, got %d", want, args.size()));
  ParamBinds params;
  if (auto b = params.bind(args); !b) return Fail(b.error());
  if (want && mysql_stmt_bind_param(st, params.binds.data())) return Fail(stmtFailure(ctx, st, false));
  Arm a = arm(ctx);
  Result<sql::ExecResult> out;
  if (mysql_stmt_execute(st)) {
    out = Fail(stmtFailure(ctx, st, false));
  } else {
    sql::ExecResult r;
    r.RowsAffected = static_cast<std::int64_t>(mysql_stmt_affected_rows(st));
    if (r.RowsAffected < 0) r.RowsAffected = 0;
    r.LastInsertId = static_cast<std::int64_t>(mysql_stmt_insert_id(st));
    r.HasLastInsertId = true;
    if (mysql_stmt_field_count(st) > 0 && mysql_stmt_free_result(st)) {
      out = Fail(stmtFailure(ctx, st, false));
    } else {
      out = r;
    }
  }
  a.disarm();
  settle();
  return out;
}

Result<sql::ExecResult> MyConn::exec(const Context& ctx, std::string_view query, std::span<const sql::Value> args) {
  if (auto st = ready(ctx); !st) return Fail(st.error());
  noteStatement(query);
  if (args.empty()) {
    // One round trip on the text protocol; DDL and statements the server cannot prepare work.
    Arm a = arm(ctx);
    Result<sql::ExecResult> out;
    if (mysql_real_query(my_, query.data(), query.size())) {
      out = Fail(connFailure(ctx, true));
    } else {
      sql::ExecResult r;
      if (mysql_field_count(my_) > 0) {
        if (MYSQL_RES* res = mysql_use_result(my_)) mysql_free_result(res);
        if (mysql_errno(my_)) {
          out = Fail(connFailure(ctx, false));
        }
      } else {
        r.RowsAffected = static_cast<std::int64_t>(mysql_affected_rows(my_));
        if (r.RowsAffected < 0) r.RowsAffected = 0;
        r.LastInsertId = static_cast<std::int64_t>(mysql_insert_id(my_));
      }
      r.HasLastInsertId = true;
      if (out) out = r;
    }
    a.disarm();
    settle();
    return out;
  }
  auto st = cachedStmt(ctx, query);
  if (!st) return Fail(st.error());
  auto out = runExec(ctx, *st, args);
  // A failed execution prepares the statement afresh next time: whatever the error was, it is
  // not carried into the next use.
  if (!out || bad_) dropCachedStmt(*st);
  return out;
}

Result<MYSQL_STMT*> MyConn::cachedStmt(const Context& ctx, std::string_view query) {
  if (auto it = cache_.find(query); it != cache_.end()) {
    cacheOrder_.splice(cacheOrder_.begin(), cacheOrder_, it->second);
    return it->second->second;
  }
  auto st = prepareStmt(ctx, query);
  if (!st) return Fail(st.error());
  if (cache_.size() >= kStatementCacheSize) dropCachedStmt(cacheOrder_.back().second);
  cacheOrder_.emplace_front(std::string(query), *st);
  cache_.emplace(cacheOrder_.front().first, cacheOrder_.begin());
  return *st;
}

void MyConn::dropCachedStmt(MYSQL_STMT* st) {
  for (auto it = cacheOrder_.begin(); it != cacheOrder_.end(); ++it) {
    if (it->second != st) continue;
    cache_.erase(it->first);
    mysql_stmt_close(st);
    cacheOrder_.erase(it);
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Connecting.

unsigned seconds(std::chrono::milliseconds d) {
  auto s = (d.count() + 999) / 1000;
  return static_cast<unsigned>(std::max<long long>(1, s));
}

Status applyTLS(MYSQL* my, const Config& cfg) {
  const std::string& name = cfg.TLSConfig;
  my_bool on = 1, off = 0;
  if (name.empty() || name == "false") return {};
  if (name == "true" || name == "skip-verify") {
    mysql_ssl_set(my, nullptr, nullptr, nullptr, nullptr, nullptr);
    mysql_optionsv(my, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(my, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, name == "true" ? &on : &off);
    return {};
  }
  if (name == "preferred") {
    // TLS when the server offers it, without verification; plain otherwise.
    mysql_ssl_set(my, nullptr, nullptr, nullptr, nullptr, nullptr);
    mysql_optionsv(my, MYSQL_OPT_SSL_ENFORCE, &off);
    mysql_optionsv(my, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    return {};
  }
  auto opts = LookupTLSConfig(name);
  if (!opts) return Fail(Sprintf("invalid value / unknown config name: %s", name));
  auto cstr = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  mysql_ssl_set(my, cstr(opts->KeyFile), cstr(opts->CertFile), cstr(opts->CAFile), nullptr, nullptr);
  mysql_optionsv(my, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(my, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, opts->InsecureSkipVerify ? &off : &on);
  return {};
}

bool tlsRequired(const Config& cfg) {
  const std::string& n = cfg.TLSConfig;
  return !n.empty() && n != "false" && n != "preferred";
}

Result<std::pair<std::string, unsigned>> splitHostPort(const std::string& addr) {
  std::string host;
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return Fail(Sprintf("address %s: missing ']' in address", addr));
    host = addr.substr(1, close - 1);
    if (close + 1 < addr.size()) {
      if (addr[close + 1] != ':') return Fail(Sprintf("address %s: missing port in address", addr));
      port = addr.substr(close + 2);
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      host = addr;
    } else {
      if (addr.find(':') != colon) return Fail(Sprintf("address %s: too many colons in address", addr));
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
    }
  }
  unsigned p = 3306;
  if (!port.empty()) {
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) {
      return Fail(Sprintf("address %s: invalid port", addr));
    }
  }
  return std::make_pair(host, p);
}

Result<MYSQL*> openHandle(const Config& cfg, const Context& ctx, std::chrono::milliseconds limit) {
  libraryInit();
  if (auto e = ctx.err()) return Fail(*e);
  MYSQL* my = mysql_init(nullptr);
  if (!my) return Fail(Error("mysql: out of memory"));
  auto fail = [&](Error e) -> Result<MYSQL*> {
    mysql_close(my);
    return Fail(std::move(e));
  };
  unsigned connectTimeout = seconds(limit);
  unsigned readTimeout = seconds(cfg.ReadTimeout);
  unsigned writeTimeout = seconds(cfg.WriteTimeout);
  unsigned long packet = cfg.MaxAllowedPacket;
  my_bool on = 1;
  mysql_optionsv(my, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(my, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(my, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  mysql_optionsv(my, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  mysql_optionsv(my, MYSQL_REPORT_DATA_TRUNCATION, &on);
  mysql_optionsv(my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(my, MYSQL_OPT_NONBLOCK, nullptr);
  // Only password methods that never send the password in the clear, unless allowed.
  std::string methods = "caching_sha2_password,client_ed25519,sha256_password";
  if (cfg.AllowNativePasswords) methods = "mysql_native_password," + methods;
  if (cfg.AllowCleartextPasswords) methods += ",mysql_clear_password";
  mysql_optionsv(my, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str());
  if (cfg.ClientFoundRows) mysql_optionsv(my, MARIADB_OPT_FOUND_ROWS, &on);
  if (auto st = applyTLS(my, cfg); !st) return fail(st.error());

  std::string host;
  unsigned port = 0;
  const char* unixSocket = nullptr;
  if (cfg.Net == "unix") {
    host = "localhost";
    unixSocket = cfg.Addr.c_str();
  } else if (cfg.Net == "tcp") {
    auto hp = splitHostPort(cfg.Addr);
    if (!hp) return fail(hp.error());
    host = hp->first;
    port = hp->second;
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(my, MYSQL_OPT_PROTOCOL, &proto);
  } else {
    return fail(Error(Sprintf("unknown network %s", cfg.Net)));
  }
  const char* db = cfg.DBName.empty() ? nullptr : cfg.DBName.c_str();

  // The handshake runs on the non-blocking API so the context can end it at any step.
  auto deadline = Context::Clock::now() + limit;
  bool ctxBound = false;
  if (auto d = ctx.deadline(); d && *d < deadline) {
    deadline = *d;
    ctxBound = true;
  }
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, my, host.c_str(), cfg.User.c_str(), cfg.Passwd.c_str(), db, port,
                                        unixSocket, CLIENT_MULTI_RESULTS);
  while (status) {
    if (auto e = ctx.err()) return fail(*e);
    auto now = Context::Clock::now();
    if (now >= deadline) {
      if (auto e = ctx.err()) return fail(*e);
      // The context's own timer may not have fired yet.
      if (ctxBound) return fail(platform::ErrDeadlineExceeded);
      return fail(Error(Sprintf("dial %s %s: i/o timeout", cfg.Net, cfg.Addr), platform::ErrorKind::Timeout));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Out-of-band data is not used by the protocol: an exception wait is a wait for an error.
    platform::net::SocketWait what{.Read = (status & MYSQL_WAIT_READ) != 0, .Write = (status & MYSQL_WAIT_WRITE) != 0};
    int slice = static_cast<int>(std::min<long long>(left, 20));
    auto ready = platform::net::WaitSocket(static_cast<platform::net::NativeSocket>(mysql_get_socket(my)), what,
                                           nullptr, slice);
    int ev = 0;
    if (!ready) {
      ev = MYSQL_WAIT_TIMEOUT;
    } else if (!ready->any()) {
      // Keep waiting: the library's own timeout is longer than our slices.
      continue;
    } else {
      if (ready->Readable || ready->Failed) ev |= MYSQL_WAIT_READ;
      if (ready->Writable || ready->Failed) ev |= MYSQL_WAIT_WRITE;
    }
    status = mysql_real_connect_cont(&ret, my, ev);
  }
  if (ret && tlsRequired(cfg) && !mysql_get_ssl_cipher(my)) {
    return fail(Error("TLS requested but server does not support TLS"));
  }
  if (!ret) {
    unsigned code = mysql_errno(my);
    Error e = clientError(code) ? clientFailure(code, mysql_sqlstate(my), mysql_error(my))
                                : serverError(code, mysql_sqlstate(my), mysql_error(my));
    return fail(e);
  }
  return my;
}

class MyConnector final : public sql::Connector {
 public:
  explicit MyConnector(Config cfg) : cfg_(std::make_shared<const Config>(std::move(cfg))) {}
  Result<std::unique_ptr<sql::DriverConn>> connect(const Context& ctx) override {
    auto h = openHandle(*cfg_, ctx, cfg_->Timeout);
    if (!h) return Fail(h.error());
    auto conn = std::make_unique<MyConn>(cfg_, *h);
    if (auto st = conn->setup(ctx); !st) {
      conn->close();
      return Fail(st.error());
    }
    return std::unique_ptr<sql::DriverConn>(std::move(conn));
  }

 private:
  std::shared_ptr<const Config> cfg_;
};

class MyDriver final : public sql::Driver {
 public:
  Result<std::shared_ptr<sql::Connector>> openConnector(std::string_view settings) override {
    auto cfg = ParseDSN(settings);
    if (!cfg) return Fail(cfg.error());
    return NewConnector(*cfg);
  }
};

}  // namespace

std::string TypeName(const FieldInfo& f) {
  bool binary = f.CharsetNr == kBinaryCharset;
  bool uns = f.Flags & UNSIGNED_FLAG;
  switch (f.Type) {
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_BLOB:
      if (f.JSONFormat) return "JSON";
      return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
      return "DATETIME";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_INT24:
      return uns ? "UNSIGNED MEDIUMINT" : "MEDIUMINT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_LONG:
      return uns ? "UNSIGNED INT" : "INT";
    case MYSQL_TYPE_LONG_BLOB:
      if (f.JSONFormat) return "JSON";
      return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_LONGLONG:
      return uns ? "UNSIGNED BIGINT" : "BIGINT";
    case MYSQL_TYPE_MEDIUM_BLOB:
      return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_SHORT:
      return uns ? "UNSIGNED SMALLINT" : "SMALLINT";
    case MYSQL_TYPE_STRING:
      if (f.Flags & ENUM_FLAG) return "ENUM";
      if (f.Flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return "TIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return "TIMESTAMP";
    case MYSQL_TYPE_TINY:
      return uns ? "UNSIGNED TINYINT" : "TINYINT";
    case MYSQL_TYPE_TINY_BLOB:
      return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    default:
      return "";
  }
}

Result<std::shared_ptr<sql::Connector>> NewConnector(const Config& cfg) {
  if (auto st = ValidateConfig(cfg); !st) return Fail(st.error());
  return std::shared_ptr<sql::Connector>(std::make_shared<MyConnector>(cfg));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { sql::Register("mysql", std::make_shared<MyDriver>()); });
}

}  // namespace vorn::database::mysql
