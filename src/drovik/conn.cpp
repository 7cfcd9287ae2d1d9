/*
 * Frames, reads and writes the messages of one server connection and decides what each failure
 * does to it. Bytes pass from the socket through fill and readFull to recvMessage, and recv,
 * recv1Buf and reset then sort the messages by type. A message body is a view into the scratch or
 * the large buffer, and newWriteBuf builds outgoing messages in that same scratch, so a body must
 * be used or copied before the next read or write. Failures unwind as exceptions to errRecover,
 * which picks the error to return and whether the sticky error is set.
 */
#include "drovik/conn.h"

#include <charconv>

#include "platform/time/zone.h"

namespace drovik {

using vorn::platform::Context;
using vorn::platform::ErrBadConn;
using vorn::platform::ErrorKind;
using vorn::platform::Sprintf;
using vorn::platform::Status;
namespace net = vorn::platform::net;

std::string_view readBuf::stringView() {
  // memchr is skipped for an empty body, whose pointer may be null; that case ends in the same
  // error as a missing NUL.
  const void* nul = n_ ? std::memchr(p_, 0, n_) : nullptr;
  if (!nul) errorf("invalid message format; expected string terminator");
  std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nul) - p_);
  std::string_view v(p_, len);
  // Steps over the NUL as well: a body of "a", NUL, "b", NUL answers "a" and leaves two bytes.
  p_ += len + 1, n_ -= len + 1;
  return v;
}

std::optional<platform::Error> syncErr::get() const {
  std::lock_guard lock(mu_);
  if (err_) return ErrBadConn;
  return std::nullopt;
}

std::optional<platform::Error> syncErr::getForNext() const {
  std::lock_guard lock(mu_);
  return err_;
}

void syncErr::set(const platform::Error& e) {
  // The check and the store share one lock, so of two failures reported at once exactly one is
  // kept.
  std::lock_guard lock(mu_);
  if (!err_) err_ = e;
}

vorn::platform::Result<std::int64_t> driverResult::RowsAffected() const {
  // Only noRows() sets empty_; a default-built result answers 0 rows, not this error.
  if (empty_) return vorn::platform::Fail("no RowsAffected available after the empty statement");
  return affected_;
}

std::string transactionStatusName(char status) {
  switch (status) {
    case 'I': return "idle";
    case 'T': return "idle in transaction";
    case 'E': return "in a failed transaction";
  }
  // Going through unsigned char keeps bytes from 128 up positive where char is signed: 0xFF prints
  // as 255, not -1.
  return Sprintf("unknown transactionStatus %d", static_cast<int>(static_cast<unsigned char>(status)));
}

std::pair<std::string, std::string> NetworkAddress(std::string_view host, std::uint16_t port) {
  // A leading slash marks a directory of Unix sockets; "/tmp" and "/tmp/" with port 5432 both give
  // "/tmp/.s.PGSQL.5432".
  if (host.starts_with('/')) {
    std::string path(host);
    if (!path.ends_with('/')) path += '/';
    return {"unix", path + ".s.PGSQL." + std::to_string(port)};
  }
  return {"tcp", net::JoinHostPort(host, std::to_string(port))};
}

// cfg must not be null. The logger fields are declared before config and so read cfg before it is
// moved from, while scratch reads the config member afterwards. The minimum of 16 leaves room for
// the five-byte message header.
conn::conn(std::shared_ptr<const Config> cfg, FallbackConfig fallback)
    : logger(cfg->Logger),
      logLevel(cfg->LogLevel),
      config(std::move(cfg)),
      fallbackConfig(std::move(fallback)),
      scratch(std::max<std::size_t>(config->MinReadBufferSize, 16), '\0') {}

conn::~conn() = default;

// --- sending

void conn::send(writeBuf& w) {
  std::string_view data = w.wrap();
  std::size_t written = 0;
  auto st = c->WriteAll(data, &written);
  if (st) return;
  // Nothing left the process, so running the request elsewhere cannot run it twice; errRecover
  // answers ErrBadConn for this kind. After even one written byte the original error is reported
  // instead.
  if (written == 0) raise(failKind::safeRetry, safeRetryError(st.error()));
  raise(failKind::network, st.error());
}

std::optional<platform::Error> conn::sendSimpleMessage(char type) {
  // The length counts its own four bytes but not the type, so a message without a body carries 4.
  const char msg[5] = {type, 0, 0, 0, 4};
  auto st = c->WriteAll(std::string_view(msg, 5));
  if (!st) return st.error();
  return std::nullopt;
}

void conn::sendStartupPacket(writeBuf& w) {
  // Built with type byte 0 and sent without it.
  std::string_view data = w.wrap().substr(1);
  std::size_t written = 0;
  auto st = c->WriteAll(data, &written);
  if (st) return;
  // The TLS handshake runs on this write; its failures keep their own words.
  if (isTLSHandshakeError(st.error())) raise(failKind::plain, st.error());
  if (written == 0) raise(failKind::safeRetry, safeRetryError(st.error()));
  raise(failKind::network, st.error());
}

// --- receiving

std::size_t conn::fill() {
  // Overwrites the buffer from its start, so it may run only when rpos_ equals rend_. A return of
  // 0 means the end of the stream.
  auto got = c->ReadSome(rbuf_, kReadBufferSize);
  if (!got) raise(failKind::network, got.error());
  rpos_ = 0;
  rend_ = *got;
  return *got;
}

void conn::readFull(char* into, std::size_t n, bool inside) {
  std::size_t have = 0;
  // The two kinds matter in errRecover: endOfStream can become ErrBadConn during startup,
  // unexpectedEOF never does.
  auto ended = [&] {
    if (have == 0 && !inside) raise(failKind::endOfStream, net::ErrEOF);
    raise(failKind::unexpectedEOF, net::ErrUnexpectedEOF);
  };
  // With n of 0 nothing is read, which is how messages without a body pass.
  while (have < n) {
    if (rpos_ == rend_) {
      // A large remainder goes straight into its buffer.
      if (n - have >= kReadBufferSize) {
        // The buffer is empty here, so reading past it keeps the byte order. Of 5000 wanted bytes,
        // if 4500 arrive, the last 500 go through fill.
        auto got = c->ReadSome(into + have, n - have);
        if (!got) raise(failKind::network, got.error());
        if (*got == 0) ended();
        have += *got;
        continue;
      }
      if (fill() == 0) ended();
    }
    // fill may have fetched part of the next message too; what is not taken stays between rpos_
    // and rend_ for the next call.
    std::size_t take = std::min(n - have, rend_ - rpos_);
    std::memcpy(into + have, rbuf_ + rpos_, take);
    rpos_ += take;
    have += take;
  }
}

char conn::recvMessage(readBuf& r) {
  // A message put back by saveMessage is delivered before the socket is touched. Type 0 marks the
  // slot as empty.
  if (saveMessageType != 0) {
    char t = saveMessageType;
    r = saveMessageBuffer;
    saveMessageType = 0;
    saveMessageBuffer = readBuf();
    return t;
  }
  // Overwrites the start of scratch, and with it the previous body if that was held there.
  readFull(scratch.data(), 5);
  char type = scratch[0];
  std::uint32_t len = 0;
  for (int i = 1; i <= 4; ++i) len = len << 8 | static_cast<std::uint8_t>(scratch[i]);
  // A length below 4 could not even cover its own field, and without this check the subtraction
  // below would wrap. "SELECT 1" with its NUL comes with length 13 and leaves a body of 9.
  if (len < 4 || len > 0x7fffffff) protocolViolation(Sprintf("invalid message length %d", len));
  std::size_t n = len - 4;
  char* body;
  if (n <= scratch.size()) {
    body = scratch.data();
    if (!large_.empty()) large_ = std::string();  // a large body is kept for its message only
    readFull(body, n);
  } else {
    // The buffer grows with what arrives, so a length the server does not back with bytes
    // costs no memory. std::bad_alloc here is turned into a protocol violation.
    large_ = std::string();
    std::size_t have = 0;
    while (have < n) {
      // Starts at 64 KiB and then at most doubles: a body of 200000 bytes arrives as 65536, 65536
      // and 68928. Since resize may move the bytes, body is set only after the loop.
      std::size_t chunk = std::min(n - have, std::max<std::size_t>(have, 64 * 1024));
      large_.resize(have + chunk);
      readFull(large_.data() + have, chunk, have > 0);
      have += chunk;
    }
    body = large_.data();
  }
  r = readBuf(body, n);
  return type;
}

// Unlike recv1Buf, raises an error response itself and hands ParameterStatus to the caller.
std::pair<char, readBuf> conn::recv() {
  for (;;) {
    readBuf r;
    char t = recvMessage(r);
    switch (t) {
      case 'E': raiseServer(parseError(r));
      case 'N':  // no notice handler is ever installed
      case 'A':  // nor a notification handler
        continue;
      default: return {t, r};
    }
  }
}

// Hands an 'E' to the caller unparsed, so that the caller can finish the exchange up to
// ReadyForQuery, and takes in parameter changes on the way.
char conn::recv1Buf(readBuf& r) {
  for (;;) {
    char t = recvMessage(r);
    switch (t) {
      case 'A':
      case 'N': continue;
      case 'S': processParameterStatus(r); continue;
      default: return t;
    }
  }
}

std::pair<char, readBuf> conn::recv1() {
  readBuf r;
  char t = recv1Buf(r);
  return {t, r};
}

void conn::saveMessage(char type, const readBuf& r) {
  if (saveMessageType != 0) {
    auto e = fmterrorf("unexpected saveMessageType %d", static_cast<int>(static_cast<unsigned char>(saveMessageType)));
    // Marked by hand because errRecover leaves a plain failure's connection usable, apart from one
    // handshake text.
    markBad(e);
    raise(failKind::plain, e);
  }
  saveMessageType = type;
  // Keeps the view, not the bytes, so nothing may overwrite the buffer before recvMessage hands
  // the message out again.
  saveMessageBuffer = r;
}

// An empty body raises before txnStatus changes; the byte itself is stored unchecked.
void conn::processReadyForQuery(readBuf& r) { txnStatus = static_cast<char>(r.byte()); }

void conn::readReadyForQuery() {
  auto [t, r] = recv1();
  // recv1 does not raise server errors, so an 'E' in this place also counts as unexpected and
  // marks the connection.
  if (t != 'Z') {
    auto e = fmterrorf("unexpected message %q; expected ReadyForQuery", static_cast<int>(t));
    markBad(e);
    raise(failKind::plain, e);
  }
  processReadyForQuery(r);
}

namespace {

// Three dot-separated decimal numbers at the start of the text; anything may follow.
bool parseVersion(std::string_view s, int& major, int& minor) {
  int parts[3];
  const char* p = s.data();
  const char* end = s.data() + s.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // "10.1" fails here for want of a third number, and "9.2devel" because 'd' is not a dot.
      if (p == end || *p != '.') return false;
      ++p;
    }
    auto [q, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) return false;
    p = q;
  }
  // The outputs are written only on success; the third number must be there but is dropped.
  major = parts[0];
  minor = parts[1];
  return true;
}

}  // namespace

void conn::processParameterStatus(readBuf& r) {
  std::string_view name = r.stringView();
  std::string_view value = r.stringView();
  if (name == "server_version") {
    int major = 0, minor = 0;
    if (parseVersion(value, major, minor)) {
      // "9.2.4" gives 90200. A text that does not parse leaves the earlier version in place.
      parameterStatus_.serverVersion = major * 10000 + minor * 100;
      log(Context::Background(), LogLevel::Debug, "<=BE ParameterStatus",
          {{"server_version", std::to_string(parameterStatus_.serverVersion)}});
    }
  } else if (name == "client_encoding" || name == "server_encoding") {
    auto& slot = name == "client_encoding" ? parameterStatus_.clientEncoding : parameterStatus_.serverEncoding;
    slot.assign(value);
    log(Context::Background(), LogLevel::Debug, "<=BE ParameterStatus", {{std::string(name), slot}});
  } else if (name == "TimeZone") {
    // An unknown name clears the location rather than keeping one the server no longer uses.
    if (vorn::platform::time::ZoneKnown(value))
      parameterStatus_.currentLocation = std::string(value);
    else
      parameterStatus_.currentLocation.reset();
    log(Context::Background(), LogLevel::Debug, "<=BE ParameterStatus",
        {{"TimeZone", parameterStatus_.currentLocation.value_or("<nil>")}});
  }
}

Error conn::parseError(readBuf& r) {
  Error e;
  for (;;) {
    char code = static_cast<char>(r.byte());
    // A zero code byte ends the list; a body without it runs out in byte() and raises a protocol
    // violation.
    if (code == 0) return e;
    // The value is read before its code is looked up, so an unknown field is skipped whole and the
    // next one starts in the right place.
    std::string_view v = r.stringView();
    if (code == 'C')
      e.Code = ErrorCode(std::string(v));
    else if (auto* f = e.field(code))
      f->assign(v);
  }
}

namespace {

bool sessionEnded(const std::optional<Error>& e) {
  return e && (e->Severity == "FATAL" || e->Severity == "PANIC");
}

}  // namespace

Error conn::serverError(readBuf& r) {
  Error e = parseError(r);
  // The server ends the session after FATAL and PANIC: no ReadyForQuery follows, so the error
  // is reported now rather than the end of the stream that comes next.
  if (sessionEnded(e)) {
    markBad(e.toError());
    raiseServer(std::move(e));
  }
  return e;
}

// When bad is set, the string holds the error text instead of the command.
std::pair<driverResult, std::string> parseCompleteTag(std::string_view tag, bool& bad) {
  bad = false;
  static constexpr std::string_view prefixes[] = {"SELECT ", "UPDATE ", "DELETE ", "FETCH ", "MOVE ", "COPY "};
  std::string_view count, command;
  bool found = false;
  for (auto p : prefixes)
    if (tag.starts_with(p)) {
      // Each prefix includes its blank, so a bare "SELECT" does not match and is returned below as
      // a whole tag with 0 rows.
      count = tag.substr(p.size());
      command = p.substr(0, p.size() - 1);
      found = true;
      break;
    }
  if (!found && tag.starts_with("INSERT ")) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      std::size_t sp = tag.find(' ', start);
      parts.push_back(tag.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    // "INSERT 0 3" splits into three parts and the last is the count. "INSERT 3" gives two and is
    // refused, as is a doubled blank, which adds an empty part.
    if (parts.size() != 3) {
      bad = true;
      return {driverResult(), Sprintf("unexpected INSERT command tag %s", tag)};
    }
    count = parts[2];
    command = "INSERT";
    found = true;
  }
  if (!found) return {driverResult(0), std::string(tag)};
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  // The number must fill the rest of the tag: "12x" stops early and is refused even though
  // from_chars succeeds.
  if (count.empty() || ec != std::errc() || end != count.data() + count.size()) {
    bad = true;
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return {driverResult(),
            Sprintf("could not parse commandTag: %s", Sprintf("strconv.ParseInt: parsing %q: %s", count, why))};
  }
  return {driverResult(n), std::string(command)};
}

std::pair<driverResult, std::string> conn::parseComplete(std::string_view tag) {
  bool bad = false;
  auto out = parseCompleteTag(tag, bad);
  if (bad) {
    auto e = platform::Error("drovik: " + out.second);
    markBad(e);
    raise(failKind::plain, e);
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<fieldDesc>> conn::parseStatementRowDescribe(readBuf& r) {
  std::size_t n = r.int16();
  std::vector<std::string> names;
  std::vector<fieldDesc> descs;
  // The count is 16 bits wide, so a false one reserves at most 65535 entries before the reads
  // below run out of body.
  names.reserve(n);
  descs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    names.push_back(r.string());
    // Skips the table OID and column number. After its name each column takes 18 bytes: 6 skipped,
    // 4, 2, 4, and 2 for the format.
    r.next(6);
    fieldDesc d;
    d.OID = r.oid();
    // Len is unsigned, so a length of -1 on the wire is held as 65535.
    d.Len = r.int16();
    d.Mod = r.int32();
    r.next(2);
    descs.push_back(d);
  }
  return {std::move(names), std::move(descs)};
}

rowsHeader conn::parsePortalRowDescribe(readBuf& r) {
  std::size_t n = r.int16();
  rowsHeader h;
  h.colNames.reserve(n);
  h.colTyps.reserve(n);
  h.colFmts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    h.colNames.push_back(r.string());
    r.next(6);
    fieldDesc d;
    d.OID = r.oid();
    d.Len = r.int16();
    d.Mod = r.int32();
    h.colTyps.push_back(d);
    // The three vectors grow together, so one index serves all of them. The format code kept here
    // is the one parseStatementRowDescribe skips.
    h.colFmts.push_back(static_cast<std::int16_t>(r.int16()));
  }
  return h;
}

[[noreturn]] void markAndRaise(conn& cn, const platform::Error& e) {
  cn.markBad(e);
  raise(failKind::plain, e);
}

Status conn::reset() {
  if (err.get() || !c || isInTransaction() || inCopy || saveMessageType != 0) return vorn::platform::Fail(ErrBadConn);
  try {
    // Only what has already arrived is read; an idle connection costs one poll.
    while (rpos_ != rend_ || socketReadable(c->Native())) {
      // The rest of a message that began is read under a short bound.
      c->SetReadDeadline(net::Clock::now() + std::chrono::seconds(1));
      readBuf r;
      // recvMessage rather than recv, so that an error response is marked below instead of raised.
      char t = recvMessage(r);
      if (t == 'S') {
        processParameterStatus(r);
      } else if (t != 'N' && t != 'A') {
        markBad(fmterrorf("unexpected message %q on an idle connection", static_cast<int>(t)));
        break;
      }
    }
  } catch (const failure& f) {
    // A closed stream also makes the socket readable, so a server that has gone away is noticed
    // here.
    markBad(f.err);
  }
  // Runs after success and failure alike; a bound left in place would cut off the next slow query.
  if (c) c->SetReadDeadline(std::nullopt);
  if (isBad()) return vorn::platform::Fail(ErrBadConn);
  return {};
}

// --- closing, errors and logging

Status conn::Close() {
  if (!c) return {};
  // A failed write is held back until the socket is shut and released. A second Close finds no
  // socket and succeeds.
  auto werr = sendSimpleMessage('X');
  c->Shutdown();
  c.reset();
  if (werr) return vorn::platform::Fail(*werr);
  return {};
}

platform::Error conn::errRecover(const failure& f) {
  platform::Error out = f.err;
  switch (f.kind) {
    case failKind::server:
      // FATAL and PANIC end the session on the server's side.
      if (sessionEnded(f.server)) markBad(out);
      break;
    case failKind::network:
      markBad(out);
      break;
    case failKind::safeRetry:
      // Stores the real cause while the caller gets ErrBadConn; the first failure wins, so the
      // last step of this method cannot replace it.
      markBad(f.err);
      out = ErrBadConn;
      break;
    case failKind::endOfStream:
      // Before a request left (while connecting) the pool may safely try another connection;
      // once a request may have reached the server, re-running it could run it twice.
      if (inStartup) {
        out = ErrBadConn;
      } else {
        out = platform::Error::Wrap("drovik: the server closed the connection: " + f.err.message(), f.err,
                                    ErrorKind::Network);
      }
      markBad(out);
      break;
    case failKind::unexpectedEOF:
      out = platform::Error::Wrap("drovik: the server closed the connection: " + f.err.message(), f.err,
                                  ErrorKind::Network);
      markBad(out);
      break;
    case failKind::protocol:
      markBad(out);
      break;
    case failKind::plain:
      if (out.message() == "remote error: handshake failure") {
        if (inStartup) {
          out = ErrBadConn;
        } else {
          out = platform::Error::Wrap(out.message(), out, ErrorKind::Network);
        }
        markBad(out);
      }
      break;
  }
  // Catches failures that carried ErrBadConn from the start and that no case above has marked.
  if (out == ErrBadConn) err.set(ErrBadConn);
  return out;
}

platform::Error conn::errRecoverUnknown(std::string_view what) {
  auto e = platform::Error(Sprintf("unknown error: %s", what));
  // The exception may have come from the middle of an exchange, so the stream position can no
  // longer be relied on.
  markBad(e);
  return e;
}

void conn::log(const Context& ctx, LogLevel level, std::string_view msg, LogData data) {
  // A message passes when its level is at most logLevel. The pid is added once the server's
  // process number is known and while the socket is held.
  if (!logger || logLevel < level) return;
  if (c && processID != 0) data["pid"] = std::to_string(processID);
  logger->Log(ctx, level, msg, data);
}

}  // namespace drovik
