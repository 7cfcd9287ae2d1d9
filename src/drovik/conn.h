#pragma once
// One server connection: the message layer (framing, reading, the one-message look-back), the
// sticky bad state, server parameters, transaction status, the simple query protocol and
// transactions. A connection is used by one caller at a time.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "drovik/config.h"
#include "drovik/errors.h"
#include "drovik/log.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/conn.h"
#include "platform/sql/driver.h"
#include "platform/sql/value.h"

namespace drovik {

namespace sql = vorn::platform::sql;

class rows;
class preparedStmt;

// Whether the socket has bytes or its end waiting, without waiting.
bool socketReadable(vorn::platform::net::NativeSocket socket);
class stmt;

// The unread rest of one backend message body: a view into the buffer that holds it. A read
// past the end is a protocol violation; nothing is read outside the body.
class readBuf {
 public:
  readBuf() = default;
  readBuf(const char* p, std::size_t n) : p_(p), n_(n) {}

  std::uint8_t byte() {
    need(1);
    --n_;
    return static_cast<std::uint8_t>(*p_++);
  }
  std::uint16_t int16() {
    need(2);
    auto v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(p_[0]) << 8 | static_cast<std::uint8_t>(p_[1]));
    p_ += 2, n_ -= 2;
    return v;
  }
  std::int32_t int32() { return static_cast<std::int32_t>(oid()); }
  std::uint32_t oid() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(p_[i]);
    p_ += 4, n_ -= 4;
    return v;
  }
  // Up to the next NUL, which is consumed; without one: "invalid message format; expected
  // string terminator".
  std::string_view stringView();
  std::string string() { return std::string(stringView()); }
  std::string_view next(std::size_t n) {
    need(n);
    std::string_view v(p_, n);
    p_ += n, n_ -= n;
    return v;
  }
  std::size_t size() const { return n_; }
  const char* data() const { return p_; }

 private:
  void need(std::size_t n) const {
    if (n > n_) protocolViolation("a field reaches past the end of the message");
  }
  const char* p_ = nullptr;
  std::size_t n_ = 0;
};

// A frontend message under construction, in the connection's scratch buffer until it outgrows
// it (the scratch buffer itself is never replaced).
class writeBuf {
 public:
  writeBuf(char* scratch, std::size_t cap, char type) : data_(scratch), cap_(cap) {
    ensure(5);
    data_[0] = type;
    len_ = 5;
    pos_ = 1;
  }
  writeBuf(writeBuf&&) = default;

  void byte(char c) {
    ensure(1);
    data_[len_++] = c;
  }
  void int16(int v) {
    ensure(2);
    data_[len_++] = static_cast<char>(v >> 8 & 0xff);
    data_[len_++] = static_cast<char>(v & 0xff);
  }
  void int32(std::int32_t v) {
    ensure(4);
    auto u = static_cast<std::uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) data_[len_++] = static_cast<char>(u >> s & 0xff);
  }
  void string(std::string_view s) {
    bytes(s);
    byte('\0');
  }
  void bytes(std::string_view s) {
    ensure(s.size());
    if (!s.empty()) std::memcpy(data_ + len_, s.data(), s.size());
    len_ += s.size();
  }
  // Ends the current message and starts another of type t in the same buffer.
  void next(char t) {
    setLength();
    byte(t);
    pos_ = len_;
    int32(0);
  }
  // Writes the length of the current message and answers all bytes.
  std::string_view wrap() {
    setLength();
    return {data_, len_};
  }

 private:
  void setLength() {
    auto n = static_cast<std::uint32_t>(len_ - pos_);
    for (int i = 0; i < 4; ++i) data_[pos_ + i] = static_cast<char>(n >> (24 - 8 * i) & 0xff);
  }
  void ensure(std::size_t more) {
    if (len_ + more <= cap_) return;
    std::size_t cap = std::max(cap_ * 2, len_ + more);
    std::string grown(cap, '\0');
    if (len_) std::memcpy(grown.data(), data_, len_);
    own_ = std::move(grown);
    data_ = own_.data();
    cap_ = cap;
  }
  char* data_;
  std::size_t cap_;
  std::size_t len_ = 0;
  std::size_t pos_ = 1;
  std::string own_;
};

// The parameters the server reported.
struct parameterStatus {
  std::int32_t serverVersion = 0;                // major*10000 + minor*100; 0 until known
  std::optional<std::string> currentLocation;    // the TimeZone, when it names a known zone
  std::string clientEncoding, serverEncoding;
};

// The sticky failure of a connection: set once, never cleared.
class syncErr {
 public:
  // ErrBadConn when something is stored.
  std::optional<vorn::platform::Error> get() const;
  // The stored error itself.
  std::optional<vorn::platform::Error> getForNext() const;
  // Stores e unless something is stored already: the first failure wins.
  void set(const vorn::platform::Error& e);

 private:
  mutable std::mutex mu_;
  std::optional<vorn::platform::Error> err_;
};

// What a command reported: rows affected, or nothing for an empty statement.
class driverResult {
 public:
  driverResult() = default;
  explicit driverResult(std::int64_t n) : affected_(n) {}
  static driverResult noRows() {
    driverResult r;
    r.empty_ = true;
    return r;
  }
  // "no RowsAffected available after the empty statement" for an empty statement.
  vorn::platform::Result<std::int64_t> RowsAffected() const;
  bool isNoRows() const { return empty_; }

 private:
  std::int64_t affected_ = 0;
  bool empty_ = false;
};

// A command tag's result and bare command word: "INSERT 0 3" gives 3 and "INSERT".
std::pair<driverResult, std::string> parseCompleteTag(std::string_view tag, bool& bad);

// "idle", "idle in transaction", "in a failed transaction"; others "unknown transactionStatus N".
std::string transactionStatusName(char status);

struct fieldDesc {
  std::uint32_t OID = 0;
  std::uint16_t Len = 0;
  std::int32_t Mod = -1;
};

struct rowsHeader {
  std::vector<std::string> colNames;
  std::vector<fieldDesc> colTyps;
  std::vector<std::int16_t> colFmts;
};

class conn {
 public:
  conn(std::shared_ptr<const Config> config, FallbackConfig fallback);
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Entry points: each turns internal failures into the returned error.
  vorn::platform::Status Close();
  vorn::platform::Result<std::unique_ptr<rows>> simpleQuery(std::string_view q);
  vorn::platform::Status Begin();
  vorn::platform::Status BeginTx(const vorn::platform::Context& ctx, const vorn::platform::sql::TxOptions& opts);
  vorn::platform::Status Commit();
  vorn::platform::Status Rollback();
  vorn::platform::Status Ping(const vorn::platform::Context& ctx);
  // Runs the startup exchange on a dialled socket.
  vorn::platform::Status startup();

  // The extended query protocol. A query that begins with "COPY" (any case) prepares a
  // copy-in; any other is prepared under the next name ("1", "2", ...).
  vorn::platform::Result<std::unique_ptr<preparedStmt>> Prepare(std::string_view q);
  vorn::platform::Result<std::unique_ptr<preparedStmt>> PrepareContext(const vorn::platform::Context& ctx,
                                                                       std::string_view q);
  // Without arguments the simple protocol runs the text; with them, the unnamed statement.
  vorn::platform::Result<std::unique_ptr<rows>> Query(std::string_view q, std::span<const sql::Value> args);
  vorn::platform::Result<std::unique_ptr<rows>> QueryContext(const vorn::platform::Context& ctx, std::string_view q,
                                                             std::span<const sql::Value> args);
  vorn::platform::Result<driverResult> Exec(std::string_view q, std::span<const sql::Value> args);
  vorn::platform::Result<driverResult> ExecContext(const vorn::platform::Context& ctx, std::string_view q,
                                                   std::span<const sql::Value> args);
  // Parse, Describe and Sync in one write, then the answers. Raises.
  std::unique_ptr<stmt> prepareTo(std::string_view q, std::string name);
  std::unique_ptr<preparedStmt> prepareCopyIn(std::string_view q);
  // Reads the answers of an execution up to ReadyForQuery; the server's error is returned.
  std::tuple<driverResult, std::string, std::optional<vorn::platform::Error>> readExecuteResponse(
      std::string_view protocolState);
  void readParseResponse();
  std::pair<std::vector<std::uint32_t>, std::pair<std::vector<std::string>, std::vector<fieldDesc>>>
  readStatementDescribeResponse();
  void readBindResponse();
  void postExecuteWorkaround();
  // Before the connection is handed out again: takes in what arrived unasked (parameter
  // changes, notices, notifications) without waiting; anything else, the end of the stream, an
  // open transaction or a COPY in progress answers ErrBadConn.
  vorn::platform::Status reset();
  // Sends the CancelRequest for this connection's backend on a connection of its own.
  vorn::platform::Status cancel(const vorn::platform::Context& ctx) const;

  // What the other parts of the client build on. These raise `failure`s.
  void send(writeBuf& w);
  // Writes the five bytes of a message without a body, past the scratch buffer.
  std::optional<vorn::platform::Error> sendSimpleMessage(char type);
  writeBuf newWriteBuf(char type) { return writeBuf(scratch.data(), scratch.size(), type); }
  char recvMessage(readBuf& r);
  std::pair<char, readBuf> recv();
  char recv1Buf(readBuf& r);
  std::pair<char, readBuf> recv1();
  void saveMessage(char type, const readBuf& r);
  void processReadyForQuery(readBuf& r);
  void readReadyForQuery();
  void processParameterStatus(readBuf& r);
  Error parseError(readBuf& r);
  // parseError of a response inside an exchange; a FATAL or PANIC error marks the connection
  // bad and is raised at once, since the server has ended the session.
  Error serverError(readBuf& r);
  std::pair<driverResult, std::string> parseComplete(std::string_view tag);
  std::pair<std::vector<std::string>, std::vector<fieldDesc>> parseStatementRowDescribe(readBuf& r);
  rowsHeader parsePortalRowDescribe(readBuf& r);
  std::tuple<driverResult, std::string, std::optional<vorn::platform::Error>> simpleExec(std::string_view q);
  void checkIsInTransaction(bool intxn);
  bool isInTransaction() const { return txnStatus == 'T' || txnStatus == 'E'; }
  void sendStartupPacket(writeBuf& w);
  // Answers one authentication request ('R' body) and waits for the server's verdict.
  void auth(readBuf& r);
  void sendPassword(std::string_view answer);
  // The password this endpoint logs in with.
  const std::string& password() const;
  void log(const vorn::platform::Context& ctx, LogLevel level, std::string_view msg, LogData data = {});

  // Marks the connection bad with `e` (the first failure wins).
  void markBad(const vorn::platform::Error& e) { err.set(e); }
  bool isBad() const { return err.getForNext().has_value(); }

  // errRecover: the error an entry point returns for a failure that unwound to it; marks the
  // connection as the failure requires.
  vorn::platform::Error errRecover(const failure& f);
  vorn::platform::Error errRecoverUnknown(std::string_view what);
  template <class R, class F>
  R guard(F&& body) {
    try {
      return body();
    } catch (const failure& f) {
      return vorn::platform::Fail(errRecover(f));
    } catch (const std::bad_alloc&) {
      return vorn::platform::Fail(errRecover(failure{
          failKind::protocol, vorn::platform::Error("drovik: protocol violation: a message too large to hold"), {}}));
    } catch (const std::exception& e) {
      return vorn::platform::Fail(errRecoverUnknown(e.what()));
    } catch (...) {
      return vorn::platform::Fail(errRecoverUnknown("?"));
    }
  }

  // Fields, named as the design names them.
  std::unique_ptr<vorn::platform::net::Conn> c;
  std::shared_ptr<drovik::Logger> logger;
  drovik::LogLevel logLevel = drovik::LogLevel::None;
  std::shared_ptr<const Config> config;
  FallbackConfig fallbackConfig;
  std::string scratch;
  char txnStatus = 0;
  std::int32_t processID = 0, secretKey = 0;
  parameterStatus parameterStatus_;
  char saveMessageType = 0;
  readBuf saveMessageBuffer;
  syncErr err;
  bool inStartup = false;
  std::int32_t namei = 0;
  bool inCopy = false;
  // The watch of an open transaction, finished at Commit or Rollback.
  std::shared_ptr<class cancelWatch> txnFinish;

 private:
  vorn::platform::Status begin(std::string_view mode);
  vorn::platform::Status rollback();
  // Reads exactly n bytes through the 4096-byte buffer. The end of the stream before the first
  // byte is the end between messages unless `inside` says the read continues a message.
  void readFull(char* into, std::size_t n, bool inside = false);
  std::size_t fill();

  static constexpr std::size_t kReadBufferSize = 4096;
  char rbuf_[kReadBufferSize];
  std::size_t rpos_ = 0, rend_ = 0;
  std::string large_;  // the body of a message that does not fit in the scratch buffer
};

// Marks the connection bad with `e` and raises it.
[[noreturn]] void markAndRaise(conn& cn, const vorn::platform::Error& e);

}  // namespace drovik
