// The simple query protocol and transactions.
#include "drovik/conn.h"
#include "drovik/rows.h"
#include "drovik/stmt.h"

namespace drovik {

using vorn::platform::Context;
using vorn::platform::ErrBadConn;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Sprintf;
using vorn::platform::Status;
using vorn::platform::sql::IsolationLevel;

// Sends one Query message and reads through to ReadyForQuery, so the connection is free for the
// next command on return. A server error comes back as the third element, while an unknown message
// marks the connection and raises. With several statements in q, the last CommandComplete gives
// the result and tag.
std::tuple<driverResult, std::string, std::optional<platform::Error>> conn::simpleExec(std::string_view q) {
  writeBuf w = newWriteBuf('Q');
  w.string(q);
  send(w);
  std::optional<driverResult> res;
  std::string tag;
  std::optional<platform::Error> failed;
  for (;;) {
    auto [t, r] = recv1();
    switch (t) {
      case 'C': {
        auto [result, command] = parseComplete(r.stringView());
        res = result;
        tag = std::move(command);
        break;
      }
      case 'D':
      case 'T': break;
      // Reading goes on after the error: a ReadyForQuery left unread would be taken as part of the
      // next command's answer.
      case 'E': failed = serverError(r).toError(); break;
      case 'I': res = driverResult::noRows(); break;
      case 'Z':
        processReadyForQuery(r);
        if (!res && !failed) failed = platform::Error("unexpected ReadyForQuery");
        return {res.value_or(driverResult()), std::move(tag), std::move(failed)};
      default: markAndRaise(*this, fmterrorf("unknown response for simple query: %q", static_cast<int>(t)));
    }
  }
}

// Returns as soon as there is something to iterate: at the first DataRow, or at the
// CommandComplete of a described result without rows. The rest of the response then stays on the
// connection for the returned rows to read. A query without a description is read through to
// ReadyForQuery here.
Result<std::unique_ptr<rows>> conn::simpleQuery(std::string_view q) {
  return guard<Result<std::unique_ptr<rows>>>([&]() -> Result<std::unique_ptr<rows>> {
    writeBuf w = newWriteBuf('Q');
    w.string(q);
    send(w);
    std::unique_ptr<rows> res;
    std::optional<platform::Error> failed;
    bool described = false;
    for (;;) {
      auto [t, r] = recv1();
      switch (t) {
        case 'C':
        case 'I': {
          if (failed)
            markAndRaise(*this, fmterrorf("unexpected message %q in simple query execution", static_cast<int>(t)));
          if (!res) res = std::make_unique<rows>(this);
          if (t == 'C') {
            auto [result, command] = parseComplete(r.stringView());
            res->result = result;
            res->tag = std::move(command);
            // A result with a description leaves its ReadyForQuery to rows.Next.
            if (described) return res;
          }
          // With done set, Next reports the end and Close returns without reading from the
          // connection.
          res->done = true;
          break;
        }
        case 'T':
          // This replaces the rows of an earlier statement: "SET x = 1; SELECT 2" hands out the
          // rows of the SELECT.
          res = std::make_unique<rows>(this);
          res->header = parsePortalRowDescribe(r);
          described = true;
          break;
        case 'D':
          if (!res) markAndRaise(*this, fmterrorf("unexpected DataRow in simple query execution"));
          // The row has already been read, so it is kept for the first rows.Next to decode.
          saveMessage(t, r);
          return res;
        case 'E':
          // Results gathered before the error are dropped; the error itself is returned at
          // ReadyForQuery.
          res.reset();
          described = false;
          failed = serverError(r).toError();
          break;
        case 'Z':
          processReadyForQuery(r);
          if (failed) return Fail(*failed);
          // This is null when ReadyForQuery came with no result before it, hence the test of *r in
          // Ping.
          return res;
        default: markAndRaise(*this, fmterrorf("unknown response for simple query: %q", static_cast<int>(t)));
      }
    }
  });
}

// Raises on a mismatch, so it must run inside guard, as its callers begin, rollback and Commit do.
void conn::checkIsInTransaction(bool intxn) {
  if (isInTransaction() != intxn)
    markAndRaise(*this, fmterrorf("unexpected transaction status %s", transactionStatusName(txnStatus)));
}

// The mode is appended directly to BEGIN, so it must be empty or start with a space. The server
// has to confirm twice, by the command tag and by the transaction status; if either differs, the
// connection is marked bad.
Status conn::begin(std::string_view mode) {
  if (auto e = err.get()) return Fail(*e);
  checkIsInTransaction(false);
  auto [res, tag, failed] = simpleExec(std::string("BEGIN").append(mode));
  if (failed) return Fail(*failed);
  if (tag != "BEGIN") {
    auto e = platform::Error(Sprintf("unexpected command tag %s", tag));
    markBad(e);
    return Fail(e);
  }
  if (txnStatus != 'T') {
    auto e = platform::Error(Sprintf("unexpected transaction status %s", transactionStatusName(txnStatus)));
    markBad(e);
    return Fail(e);
  }
  return {};
}

Status conn::Begin() {
  return guard<Status>([&] { return begin(""); });
}

Status conn::BeginTx(const Context& ctx, const vorn::platform::sql::TxOptions& opts) {
  // The watch lasts until the transaction ends.
  auto w = cancelWatch::arm(*this, ctx, cancelWatch::kind::connection);
  auto st = guard<Status>([&]() -> Status {
    // Default isolation adds nothing, which gives "BEGIN READ ONLY"; Serializable without ReadOnly
    // gives "BEGIN ISOLATION LEVEL SERIALIZABLE READ WRITE".
    std::string mode;
    switch (opts.Isolation) {
      case IsolationLevel::Default: break;
      case IsolationLevel::ReadUncommitted: mode = " ISOLATION LEVEL READ UNCOMMITTED"; break;
      case IsolationLevel::ReadCommitted: mode = " ISOLATION LEVEL READ COMMITTED"; break;
      case IsolationLevel::RepeatableRead: mode = " ISOLATION LEVEL REPEATABLE READ"; break;
      case IsolationLevel::Serializable: mode = " ISOLATION LEVEL SERIALIZABLE"; break;
      default:
        return Fail(fmterrorf("isolation level not supported: %d", static_cast<int>(opts.Isolation)));
    }
    mode += opts.ReadOnly ? " READ ONLY" : " READ WRITE";
    return begin(mode);
  });
  if (!st) {
    // True means the context ended first, so the error has to match the context's.
    if (w->finish()) return Fail(w->callError(st.error()));
    return st;
  }
  txnFinish = std::move(w);
  return st;
}

namespace {

// Ends the watch of the transaction once its Commit or Rollback is over.
Status endTxn(conn& cn, Status st) {
  // Moving the watch out leaves txnFinish empty, so it is finished once. It is null after a plain
  // Begin. finish is tested before st, so the watch also ends when the command succeeded.
  auto w = std::move(cn.txnFinish);
  if (w && w->finish() && !st) return Fail(w->callError(st.error()));
  return st;
}

}  // namespace

Status conn::rollback() {
  checkIsInTransaction(true);
  auto [res, tag, failed] = simpleExec("ROLLBACK");
  if (failed) {
    // Still being in the transaction after a failed ROLLBACK leaves the connection unfit for
    // further use.
    if (isInTransaction()) markBad(*failed);
    return Fail(*failed);
  }
  if (tag != "ROLLBACK") return Fail(platform::Error(Sprintf("unexpected command tag %s", tag)));
  checkIsInTransaction(false);
  return {};
}

Status conn::Commit() {
  return endTxn(*this, guard<Status>([&]() -> Status {
    if (auto e = err.get()) return Fail(*e);
    checkIsInTransaction(true);
    // A failed transaction cannot be committed. It is rolled back, and even when that works Commit
    // returns an error, so the caller does not take the changes as stored.
    if (txnStatus == 'E') {
      if (auto st = rollback(); !st) return st;
      return Fail(platform::Error("drovik: Could not complete operation in a failed transaction"));
    }
    auto [res, tag, failed] = simpleExec("COMMIT");
    if (failed) {
      // A COMMIT can fail and still end the transaction, for example on a deferred constraint; the
      // connection then stays usable.
      if (isInTransaction()) markBad(*failed);
      return Fail(*failed);
    }
    if (tag != "COMMIT") {
      auto e = platform::Error(Sprintf("unexpected command tag %s", tag));
      markBad(e);
      return Fail(e);
    }
    checkIsInTransaction(false);
    return {};
  }));
}

Status conn::Rollback() {
  return endTxn(*this, guard<Status>([&]() -> Status {
    if (auto e = err.get()) return Fail(*e);
    return rollback();
  }));
}

// Runs an empty statement as a round trip to the server. Whatever made simpleQuery fail, the
// caller gets ErrBadConn.
Status conn::Ping(const Context& ctx) {
  auto w = cancelWatch::arm(*this, ctx, cancelWatch::kind::connection);
  auto r = simpleQuery(";");
  Status st;
  if (!r) st = Fail(ErrBadConn);
  if (r && *r) (void)(*r)->Close();
  w->finish();
  return st;
}

}  // namespace drovik
