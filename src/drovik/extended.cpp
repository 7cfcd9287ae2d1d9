// The extended query protocol: preparing (Parse + Describe + Sync), binding and executing
// (Bind + Execute + Sync), closing statements, and binary parameters.
#include <algorithm>
#include <cctype>

#include "drovik/codec.h"
#include "drovik/stmt.h"

namespace drovik {

using vorn::platform::Context;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Status;
using sql::Value;

namespace {

// The answers up to ReadyForQuery after a server error, then the error itself.
[[noreturn]] void raiseAfterReady(conn& cn, Error e) {
  // If these answers stayed unread, the next command would take them for its own.
  cn.readReadyForQuery();
  raiseServer(std::move(e));
}

// A NUL would end the statement text early on the server, which would then run what precedes it.
std::optional<platform::Error> nulInQuery(std::string_view q) {
  // The error is returned rather than thrown, because callers run this check outside guard, where
  // nothing would catch a failure.
  if (q.find('\0') == std::string_view::npos) return std::nullopt;
  return platform::Error("drovik: the query text holds a NUL byte, which the protocol cannot carry");
}

}  // namespace

// stmt::exec relies on this tag check when it casts the argument to BinaryParameter.
bool isBinaryParameter(const Value& v) {
  return v.kind() == Value::Kind::DriverArg && v.driverArg() &&
         v.driverArg()->Tag() == sql::BinaryParameter::tag();
}

// Returns one format code per column, 1 for binary and 0 for text, and the same choice encoded as
// the last section of a Bind message. OIDs 23 and 25 give the codes 1, 0 and the 16-bit values 2,
// 1, 0; OIDs 20 and 23 give the codes 1, 1 and the shorter values 1, 1.
std::pair<std::vector<std::int16_t>, std::string> decideColumnFormats(const std::vector<fieldDesc>& colTyps) {
  std::vector<std::int16_t> fmts(colTyps.size(), 0);
  // With no columns allBinary must start false; allText then selects the empty list, a single
  // count of 0.
  bool allBinary = !colTyps.empty(), allText = true;
  for (std::size_t i = 0; i < colTyps.size(); ++i) {
    switch (colTyps[i].OID) {
      case 17:
      case 20:
      case 21:
      case 23:
      case 2950:
        fmts[i] = 1;
        allText = false;
        break;
      default: allBinary = false;
    }
  }
  auto be16 = [](std::string& out, std::size_t v) {
    out += static_cast<char>(v >> 8 & 0xff);
    out += static_cast<char>(v & 0xff);
  };
  std::string data;
  if (allText) {
    be16(data, 0);
  } else if (allBinary) {
    // The first 1 is the number of codes, the second is the binary code itself. A single code
    // applies to all result columns.
    be16(data, 1);
    be16(data, 1);
  } else {
    be16(data, fmts.size());
    for (auto f : fmts) be16(data, static_cast<std::size_t>(f));
  }
  return {std::move(fmts), std::move(data)};
}

// A count of 0 means that all parameters are text. One binary parameter is enough to require a
// code for each: text, binary, text is written as 3, 0, 1, 0.
void writeParameterFormats(writeBuf& w, std::span<const Value> args) {
  if (std::none_of(args.begin(), args.end(), isBinaryParameter)) {
    w.int16(0);
    return;
  }
  w.int16(static_cast<int>(args.size()));
  for (const auto& a : args) w.int16(isBinaryParameter(a) ? 1 : 0);
}

// --- preparing

void conn::readParseResponse() {
  // Parse is sent together with Describe and Sync, so after an error the server skips to the Sync,
  // and reading up to ReadyForQuery clears the whole exchange.
  auto [t, r] = recv1();
  switch (t) {
    case '1': return;
    case 'E': raiseAfterReady(*this, serverError(r));
    default: markAndRaise(*this, fmterrorf("unexpected Parse response %q", static_cast<int>(t)));
  }
}

std::pair<std::vector<std::uint32_t>, std::pair<std::vector<std::string>, std::vector<fieldDesc>>>
conn::readStatementDescribeResponse() {
  // The parameter types in 't' come first and are kept until 'n' or 'T' ends the description. 'n'
  // means that the statement returns no rows, so the column lists stay empty.
  std::vector<std::uint32_t> paramTyps;
  for (;;) {
    auto [t, r] = recv1();
    switch (t) {
      case 't': {
        std::size_t n = r.int16();
        paramTyps.clear();
        paramTyps.reserve(n);
        for (std::size_t i = 0; i < n; ++i) paramTyps.push_back(r.oid());
        break;
      }
      case 'n': return {std::move(paramTyps), {}};
      case 'T': return {std::move(paramTyps), parseStatementRowDescribe(r)};
      case 'E': raiseAfterReady(*this, serverError(r));
      default: markAndRaise(*this, fmterrorf("unexpected Describe statement response %q", static_cast<int>(t)));
    }
  }
}

// Sends Parse, Describe and Sync in one write and then reads their answers in the same order. An
// empty name selects the unnamed statement.
std::unique_ptr<stmt> conn::prepareTo(std::string_view q, std::string name) {
  auto st = std::make_unique<stmt>(this, std::move(name));
  log(Context::Background(), LogLevel::Debug, "FE=> prepareTo", {{"stmtName", st->name}});
  writeBuf w = newWriteBuf('P');
  w.string(st->name);
  w.string(q);
  // No parameter types are given, so the server infers them and reports them in its answer to
  // Describe.
  w.int16(0);
  w.next('D');
  // This 'S' says that a statement is described, not a portal; the 'S' passed to next() below
  // starts the Sync message.
  w.byte('S');
  w.string(st->name);
  w.next('S');
  send(w);

  readParseResponse();
  auto [paramTyps, cols] = readStatementDescribeResponse();
  st->paramTyps = std::move(paramTyps);
  st->header.colNames = std::move(cols.first);
  st->header.colTyps = std::move(cols.second);
  // The formats are decided once per statement. exec sends colFmtData and the rows decode by
  // colFmts, so the two must stay in step.
  auto [fmts, data] = decideColumnFormats(st->header.colTyps);
  st->header.colFmts = std::move(fmts);
  st->colFmtData = std::move(data);
  if (logger && logLevel >= LogLevel::Debug) {
    LogData d{{"paramTypes", ConvertOidsToString(st->paramTyps)}};
    if (!st->header.colNames.empty()) {
      std::string names;
      for (const auto& n : st->header.colNames) names += (names.empty() ? "" : ",") + n;
      d["colNames"] = names;
    }
    log(Context::Background(), LogLevel::Debug, "<=BE prepareTo", std::move(d));
  }
  readReadyForQuery();
  return st;
}

// A query that begins with COPY in upper or lower case takes the copy path. Only the first four
// bytes are compared, so a query with a leading space is prepared as an ordinary statement.
Result<std::unique_ptr<preparedStmt>> conn::Prepare(std::string_view q) {
  if (auto e = nulInQuery(q)) return Fail(*e);
  return guard<Result<std::unique_ptr<preparedStmt>>>([&]() -> Result<std::unique_ptr<preparedStmt>> {
    if (auto e = err.get()) return Fail(*e);
    if (q.size() >= 4) {
      std::string head(q.substr(0, 4));
      for (auto& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (head == "COPY") {
        auto cp = prepareCopyIn(q);
        // Set only after prepareCopyIn has returned: a refused COPY throws and leaves the
        // connection open to other queries.
        inCopy = true;
        return cp;
      }
    }
    // A new number for each statement keeps the names on this connection distinct.
    ++namei;
    return std::unique_ptr<preparedStmt>(prepareTo(q, std::to_string(namei)));
  });
}

// --- executing

void conn::readBindResponse() {
  auto [t, r] = recv1();
  switch (t) {
    case '2': return;
    case 'E': raiseAfterReady(*this, serverError(r));
    default: markAndRaise(*this, fmterrorf("unexpected Bind response %q", static_cast<int>(t)));
  }
}

void conn::postExecuteWorkaround() {
  // The first answer after Execute: a failure of the execution fails this call, and a result
  // message is kept for whoever reads the result.
  auto [t, r] = recv1();
  switch (t) {
    case 'C':
    case 'D':
    // The message is put back because the result's reader needs it: readExecuteResponse, for one,
    // sets its result only from 'C' or 'I'.
    case 'I': saveMessage(t, r); return;
    case 'E': raiseAfterReady(*this, serverError(r));
    default:
      markAndRaise(*this, fmterrorf("unexpected message during extended query execution: %q", static_cast<int>(t)));
  }
}

void checkParameterCount(std::size_t n) {
  // Bind carries the parameter count in 16 bits, so 65535 is the largest it can express.
  if (n > 65535) errorf("got %d parameters but PostgreSQL only supports 65535 parameters", static_cast<int>(n));
}

// Sends Bind, Execute and Sync in one write and reads up to the first message of the result. The
// caller must read the rest, up to ReadyForQuery, before the connection is used again.
void stmt::exec(std::span<const Value> args) {
  checkParameterCount(args.size());
  // Checked before anything is sent, so a wrong count leaves the connection untouched. It also
  // keeps paramTyps[i] in range below.
  if (args.size() != paramTyps.size())
    errorf("got %d parameters but the statement requires %d", static_cast<int>(args.size()),
           static_cast<int>(paramTyps.size()));
  writeBuf w = cn->newWriteBuf('B');
  // The zero byte is an empty portal name, which selects the unnamed portal.
  w.byte('\0');
  w.string(name);
  writeParameterFormats(w, args);
  w.int16(static_cast<int>(args.size()));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value& a = args[i];
    if (a.isNull()) {
      // A length of -1 marks NULL and no bytes follow. An empty string has the length 0 and stays
      // distinct from it.
      w.int32(-1);
    } else if (isBinaryParameter(a)) {
      const auto& b = static_cast<const sql::BinaryParameter&>(*a.driverArg()).bytes();
      w.int32(static_cast<std::int32_t>(b.size()));
      w.bytes(b);
    } else {
      // The text form depends on the session's parameters and on the type the server reported for
      // this parameter.
      std::string text = encode(cn->parameterStatus_, a, paramTyps[i]);
      w.int32(static_cast<std::int32_t>(text.size()));
      w.bytes(text);
    }
  }
  // The block already begins with its own count, so nothing is written ahead of it.
  w.bytes(colFmtData);
  w.next('E');
  w.byte('\0');
  // A row limit of 0 asks for all rows, so the portal is not suspended partway.
  w.int32(0);
  w.next('S');
  cn->send(w);
  cn->readBindResponse();
  cn->postExecuteWorkaround();
}

// Reads up to ReadyForQuery and returns a server error instead of throwing it, so the connection
// is ready again by then. Rows are discarded, and if several CommandComplete messages arrive, the
// last one gives the result and the tag.
std::tuple<driverResult, std::string, std::optional<platform::Error>> conn::readExecuteResponse(
    std::string_view protocolState) {
  std::optional<driverResult> res;
  std::string tag;
  std::optional<Error> failed;
  for (;;) {
    auto [t, r] = recv1();
    switch (t) {
      case 'C': {
        // After an error only further errors or ReadyForQuery are accepted; a completion or a row
        // means the stream is out of step, so the connection is marked bad.
        if (failed) markAndRaise(*this, fmterrorf("unexpected CommandComplete after error %s", failed->text()));
        auto [result, command] = parseComplete(r.stringView());
        res = result;
        tag = std::move(command);
        break;
      }
      case 'T':
      case 'D':
      case 'I':
        if (failed)
          markAndRaise(*this, fmterrorf("unexpected %q after error %s", static_cast<int>(t), failed->text()));
        // An empty query gets no CommandComplete, so without this the ReadyForQuery that follows
        // would be reported as unexpected.
        if (t == 'I') res = driverResult::noRows();
        break;
      case 'E': failed = serverError(r); break;
      case 'Z': {
        processReadyForQuery(r);
        std::optional<platform::Error> e;
        if (failed)
          e = failed->toError();
        else if (!res)
          e = platform::Error("unexpected ReadyForQuery");
        return {res.value_or(driverResult()), std::move(tag), std::move(e)};
      }
      default:
        markAndRaise(*this, fmterrorf("unknown %s response: %q", protocolState, static_cast<int>(t)));
    }
  }
}

Result<driverResult> stmt::Exec(std::span<const Value> args) {
  return cn->guard<Result<driverResult>>([&]() -> Result<driverResult> {
    if (auto e = cn->err.get()) return Fail(*e);
    exec(args);
    auto [res, tag, failed] = cn->readExecuteResponse("simple query");
    if (failed) return Fail(*failed);
    return res;
  });
}

// The rows are read from the connection later, as the caller asks for them, so this returns with
// the result still on the wire.
Result<std::unique_ptr<rows>> stmt::Query(std::span<const Value> args) {
  return cn->guard<Result<std::unique_ptr<rows>>>([&]() -> Result<std::unique_ptr<rows>> {
    if (auto e = cn->err.get()) return Fail(*e);
    exec(args);
    auto r = std::make_unique<rows>(cn);
    // Copied, not moved, because the statement can be run again and needs its header then.
    r->header = header;
    return r;
  });
}

Status stmt::Close() {
  if (closed) return {};
  return cn->guard<Status>([&]() -> Status {
    if (auto e = cn->err.get()) return Fail(*e);
    writeBuf w = cn->newWriteBuf('C');
    w.byte('S');
    w.string(name);
    cn->send(w);
    // Close alone brings no ReadyForQuery; the Sync does, and it is read below.
    writeBuf s = cn->newWriteBuf('S');
    cn->send(s);
    auto [t, r] = cn->recv1();
    if (t != '3') markAndRaise(*cn, fmterrorf("unexpected close response: %q", static_cast<int>(t)));
    // Set as soon as the server confirms, so a failure while reading ReadyForQuery does not make a
    // later call close the statement again.
    closed = true;
    auto [z, zr] = cn->recv1();
    if (z != 'Z') markAndRaise(*cn, fmterrorf("expected ready for query, but got: %q", static_cast<int>(z)));
    cn->processReadyForQuery(zr);
    return {};
  });
}

// Without arguments the text goes to simpleQuery; with arguments it is prepared, bound and
// executed. During a COPY both are refused, because the reader thread owns the read side.
Result<std::unique_ptr<rows>> conn::Query(std::string_view q, std::span<const Value> args) {
  if (auto e = err.get()) return Fail(*e);
  if (auto e = nulInQuery(q)) return Fail(*e);
  if (inCopy) return Fail(platform::Error("drovik: COPY in progress"));
  if (args.empty()) return simpleQuery(q);
  return guard<Result<std::unique_ptr<rows>>>([&]() -> Result<std::unique_ptr<rows>> {
    // Too many arguments fail before the statement is even parsed.
    checkParameterCount(args.size());
    // The unnamed statement is replaced by the next unnamed Parse, so it needs no Close. The local
    // object may go away because its header is moved into the rows.
    auto st = prepareTo(q, "");
    st->exec(args);
    auto r = std::make_unique<rows>(this);
    r->header = std::move(st->header);
    return r;
  });
}

Result<driverResult> conn::Exec(std::string_view q, std::span<const Value> args) {
  if (auto e = err.get()) return Fail(*e);
  if (auto e = nulInQuery(q)) return Fail(*e);
  if (inCopy) return Fail(platform::Error("drovik: COPY in progress"));
  return guard<Result<driverResult>>([&]() -> Result<driverResult> {
    if (args.empty()) {
      auto [res, tag, failed] = simpleExec(q);
      if (failed) return Fail(*failed);
      return res;
    }
    checkParameterCount(args.size());
    auto st = prepareTo(q, "");
    st->exec(args);
    auto [res, tag, failed] = readExecuteResponse("simple query");
    if (failed) return Fail(*failed);
    return res;
  });
}

// --- under a context

Result<std::unique_ptr<preparedStmt>> conn::PrepareContext(const Context& ctx, std::string_view q) {
  // The watch is armed before the call so that it covers all of it. The error is replaced through
  // callError only if the call failed and finish() returned true; a successful result is returned
  // either way.
  auto w = cancelWatch::arm(*this, ctx, cancelWatch::kind::connection);
  auto r = Prepare(q);
  bool won = w->finish();
  if (!r && won) return Fail(w->callError(r.error()));
  return r;
}

Result<std::unique_ptr<rows>> conn::QueryContext(const Context& ctx, std::string_view q,
                                                 std::span<const Value> args) {
  auto w = cancelWatch::arm(*this, ctx, cancelWatch::kind::connection);
  auto r = Query(q, args);
  // With no rows to read the watch ends here. Otherwise the rows receive a finish callback, which
  // holds a reference to the watch and so keeps it alive while they are read.
  if (!r || !*r) {
    bool won = w->finish();
    if (!r && won) return Fail(w->callError(r.error()));
    return r;
  }
  (*r)->finish = [w] { w->finish(); };
  return r;
}

Result<driverResult> conn::ExecContext(const Context& ctx, std::string_view q, std::span<const Value> args) {
  auto w = cancelWatch::arm(*this, ctx, cancelWatch::kind::connection);
  auto r = Exec(q, args);
  bool won = w->finish();
  if (!r && won) return Fail(w->callError(r.error()));
  return r;
}

Result<driverResult> stmt::ExecContext(const Context& ctx, std::span<const Value> args) {
  // Runs like conn::ExecContext, but arms the watch with the statement kind.
  auto w = cancelWatch::arm(*cn, ctx, cancelWatch::kind::statement);
  auto r = Exec(args);
  bool won = w->finish();
  if (!r && won) return Fail(w->callError(r.error()));
  return r;
}

Result<std::unique_ptr<rows>> stmt::QueryContext(const Context& ctx, std::span<const Value> args) {
  auto w = cancelWatch::arm(*cn, ctx, cancelWatch::kind::statement);
  auto r = Query(args);
  // No null check is needed here, unlike in conn::QueryContext, because stmt::Query returns a rows
  // object whenever it succeeds.
  if (!r) {
    bool won = w->finish();
    if (won) return Fail(w->callError(r.error()));
    return r;
  }
  (*r)->finish = [w] { w->finish(); };
  return r;
}

}  // namespace drovik
