// COPY FROM STDIN: rows buffered in COPY text form and sent in CopyData messages while a reader
// thread takes in the server's answers.
#include "drovik/codec.h"
#include "drovik/stmt.h"

namespace drovik {

using vorn::platform::Context;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Status;
using sql::Value;

namespace {

// CopyDone has no body, so its length field is 4 and counts only itself. Because of the zero
// bytes, Close passes the size 5 explicitly.
constexpr char kCopyDone[5] = {'c', 0, 0, 0, 4};

}  // namespace

// The buffer starts with a CopyData header: the type byte and four length bytes that flush fills
// in. A negative size counts as 0, since the cast to size_t would turn it into a huge reservation.
copyin::copyin(conn* c, std::int64_t bufferSize) : cn(c), cpBufferSize(bufferSize) {
  buffer.reserve(static_cast<std::size_t>(std::max<std::int64_t>(bufferSize, 0)) + 5);
  buffer.assign({'d', 0, 0, 0, 0});
}

copyin::~copyin() {
  if (reader.joinable()) {
    // Dropped without Close: nothing may outlive the connection.
    if (cn->c) cn->c->Shutdown();
    reader.join();
  }
}

// Reads the server's answers until it accepts or refuses the COPY. An 'E' is kept and thrown only
// at 'Z', when the connection is ready for the next command.
std::unique_ptr<preparedStmt> conn::prepareCopyIn(std::string_view q) {
  if (!isInTransaction()) errorf("COPY is only allowed inside a transaction");
  auto cp = std::make_unique<copyin>(this, config->cpBufferSize);
  log(Context::Background(), LogLevel::Debug, "FE=> Query(CopyStart)");
  writeBuf w = newWriteBuf('Q');
  w.string(q);
  send(w);

  std::optional<Error> failed;
  std::optional<platform::Error> refusal;
  for (;;) {
    auto [t, r] = recv1();
    if (t == 'E') {
      failed = serverError(r);
      continue;
    }
    if (t == 'G') {
      log(Context::Background(), LogLevel::Debug, "<=BE CopyInResponse");
      if (r.byte() != 0) {
        refusal = fmterrorf("only text format supported for COPY");
        break;
      }
      // From here the reader thread takes the incoming messages, so nothing else may read from the
      // connection until it is joined.
      cp->start();
      return cp;
    }
    if (t == 'H') {
      log(Context::Background(), LogLevel::Debug, "<=BE CopyOutResponse");
      refusal = fmterrorf("COPY TO is not supported");
      break;
    }
    if (t == 'Z') {
      processReadyForQuery(r);
      if (failed) raiseServer(std::move(*failed));
      markAndRaise(*this, fmterrorf("unexpected ReadyForQuery in response to COPY"));
    }
    markAndRaise(*this, fmterrorf("unknown response for copy query: %q", static_cast<int>(t)));
  }

  // Refused: the server is told why, and its answers are read up to ReadyForQuery. A COPY TO
  // may already have sent rows, which are read past.
  writeBuf f = newWriteBuf('f');
  f.string(refusal->message());
  send(f);
  for (;;) {
    auto [t, r] = recv1();
    switch (t) {
      case 'C':
      case 'E':
      case 'c':
      case 'd': break;
      case 'Z': processReadyForQuery(r); raise(failKind::plain, *refusal);
      default: markAndRaise(*this, fmterrorf("unknown response for CopyFail: %q", static_cast<int>(t)));
    }
  }
}

void copyin::start() {
  reader = std::thread([this] { resploop(); });
}

// The first error is kept and later ones are dropped. The lock is needed because Exec looks at err
// while the reader runs.
void copyin::setError(const platform::Error& e) {
  std::lock_guard lock(mu);
  if (!err) err = e;
}

std::optional<platform::Error> copyin::recorded() {
  std::lock_guard lock(mu);
  return err;
}

void copyin::resploop() {
  // The reader owns the connection's read side and scratch buffer until it ends; every failure
  // is recorded as the copy's error.
  auto fail = [&](const platform::Error& e) {
    cn->markBad(e);
    setError(e);
  };
  try {
    for (;;) {
      readBuf r;
      char t = cn->recvMessage(r);
      switch (t) {
        case 'C': {
          bool bad = false;
          auto [res, command] = parseCompleteTag(r.stringView(), bad);
          if (bad) {
            fail(platform::Error("drovik: " + command));
            return;
          }
          std::lock_guard lock(mu);
          result = res;
          break;
        }
        // The loop goes on after a server error, because ReadyForQuery still has to be consumed.
        case 'E': setError(cn->parseError(r).toError()); break;
        case 'N': break;
        case 'Z':
          cn->processReadyForQuery(r);
          return;
        default:
          fail(platform::Error(platform::Sprintf("unknown response during CopyIn: %q", static_cast<int>(t))));
          return;
      }
    }
  } catch (const failure& f) {
    fail(f.err);
  } catch (const std::exception& e) {
    fail(platform::Error(platform::Sprintf("drovik: unexpected error: %s", e.what())));
  } catch (...) {
    fail(platform::Error("drovik: unexpected error"));
  }
}

// The length counts itself and the data but not the type byte. A 5-byte row behind the 5-byte
// header makes 10 bytes, so the length is 9, stored as 0, 0, 0, 9.
void copyin::flush() {
  auto n = static_cast<std::uint32_t>(buffer.size() - 1);
  for (int i = 0; i < 4; ++i) buffer[1 + i] = static_cast<char>(n >> (24 - 8 * i) & 0xff);
  std::size_t written = 0;
  auto st = cn->c->WriteAll(buffer, &written);
  if (!st) raise(failKind::network, st.error());
  buffer.resize(5);
}

// A call without arguments ends the copy and returns the result of the server's CommandComplete; a
// call with arguments buffers one row and reports 0 rows. A row accepted here may still be
// rejected by the server, which shows up in a later call.
Result<driverResult> copyin::Exec(std::span<const Value> args) {
  if (args.empty()) {
    auto st = Close();
    if (!st) return Fail(st.error());
    std::lock_guard lock(mu);
    return result;
  }
  if (closed) return Fail(fmterrorf("copyin statement has already been closed"));
  if (auto e = cn->err.get()) return Fail(*e);
  if (auto e = recorded()) return Fail(*e);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) buffer += '\t';
      appendEncodedText(cn->parameterStatus_, buffer, args[i]);
    }
    buffer += '\n';
    // Tested after a whole row, so a row is not split between messages and the buffer may outgrow
    // the limit. The header counts too: with a size of 64, flush runs once header and rows reach
    // 65 bytes.
    if (static_cast<std::int64_t>(buffer.size()) > cpBufferSize) flush();
  } catch (const failure& f) {
    if (f.kind == failKind::network) cn->markBad(f.err);
    return Fail(f.err);
  }
  return driverResult(0);
}

Result<std::unique_ptr<rows>> copyin::Query(std::span<const Value>) {
  return Fail(fmterrorf("Unsupported command"));
}

void copyin::joinReader() {
  if (reader.joinable()) reader.join();
}

Status copyin::Close() {
  if (closed) return {};
  // closed is set before anything is sent, so a second call returns success at once, even if the
  // first one failed.
  closed = true;
  // A connection that failed cannot end the copy: its socket is shut so that the reader ends,
  // and the reader is joined before the call returns.
  auto abandon = [&](const platform::Error& e) -> Status {
    if (cn->c) cn->c->Shutdown();
    joinReader();
    return Fail(e);
  };
  if (auto e = cn->err.get()) return abandon(*e);
  try {
    flush();
  } catch (const failure& f) {
    cn->markBad(f.err);
    return abandon(f.err);
  }
  if (auto st = cn->c->WriteAll(std::string_view(kCopyDone, 5)); !st) {
    cn->markBad(st.error());
    return abandon(st.error());
  }
  // The reader ends at ReadyForQuery, so after the join the result and any late server error are
  // in place. Clearing inCopy earlier would let Query and Exec read alongside the reader.
  joinReader();
  cn->inCopy = false;
  if (auto e = recorded()) return Fail(*e);
  return {};
}

}  // namespace drovik
