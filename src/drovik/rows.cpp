/*
 * Turns the messages that follow an executed query into rows of values. Next reads one row per
 * call under the connection's guard, through nextRow, which stops at a row, at the description of
 * a further result set or at ReadyForQuery. Close drains what is left by calling Next with an
 * empty destination. The column methods work from the header alone, by type OID and type modifier.
 */
#include "drovik/rows.h"

#include <limits>

#include "drovik/codec.h"
#include "drovik/oid/types.h"

namespace drovik {

using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Status;
using vorn::platform::sql::Value;

Result<bool> rows::Next(std::vector<Value>& dest) {
  if (done) return false;
  if (auto e = cn->err.getForNext()) return Fail(*e);
  return cn->guard<Result<bool>>([&]() -> Result<bool> { return nextRow(dest); });
}

bool rows::nextRow(std::vector<Value>& dest) {
  // A server error waits here until ReadyForQuery has been read, so the connection is in step with
  // the server before the error is raised.
  std::optional<Error> pending;
  for (;;) {
    char t = cn->recv1Buf(rb);
    switch (t) {
      case 'E': pending = cn->serverError(rb); break;
      case 'C': {
        auto [res, command] = cn->parseComplete(rb.stringView());
        result = res;
        tag = std::move(command);
        break;
      }
      case 'I': break;
      case 'Z':
        cn->processReadyForQuery(rb);
        done = true;
        if (pending) raiseServer(std::move(*pending));
        return false;
      case 'D': {
        std::size_t n = rb.int16();
        if (pending) {
          auto e = fmterrorf("unexpected DataRow after error %s", pending->text());
          cn->markBad(e);
          raise(failKind::plain, e);
        }
        std::size_t cols = std::min(n, dest.size());
        // The loop below indexes colTyps and colFmts by column, so this must come first. With the
        // empty dest of Close, cols is 0 and nothing is decoded.
        if (cols > header.colTyps.size()) protocolViolation("a DataRow with more columns than its description");
        for (std::size_t i = 0; i < cols; ++i) {
          std::int32_t len = rb.int32();
          // Length -1 is SQL NULL and no value bytes follow it; length 0 is an empty value and
          // goes through decode.
          if (len == -1) {
            dest[i] = Value();
            continue;
          }
          if (len < -1) protocolViolation("a negative value length");
          decode(cn->parameterStatus_, rb.next(static_cast<std::size_t>(len)), header.colTyps[i].OID,
                 header.colFmts[i], dest[i]);
        }
        return true;
      }
      case 'T':
        // A further result set begins. Returning false with done still unset is what lets
        // HasNextResultSet tell this from the end of the response.
        next = cn->parsePortalRowDescribe(rb);
        return false;
      default: errorf("unexpected message after execute: %q", static_cast<int>(t));
    }
  }
}

Status rows::Close() {
  // The destructor runs finish on the error return, on the normal one and when an exception passes
  // through.
  struct runFinish {
    std::function<void()>& f;
    ~runFinish() {
      if (f) f();
    }
  } onExit{finish};
  std::vector<Value> none;
  for (;;) {
    auto r = Next(none);
    if (!r) return Fail(r.error());
    // False without done means that another result set follows, so the draining goes on.
    if (!*r && done) return {};
  }
}

ScanType rows::ColumnTypeScanType(std::size_t i) const {
  switch (header.colTyps[i].OID) {
    case 16: return ScanType::Bool;
    case 17: return ScanType::Bytes;
    case 20: return ScanType::Int64;
    case 21: return ScanType::Int16;
    case 23: return ScanType::Int32;
    case 25:
    case 1043: return ScanType::Text;
    case 1082:
    case 1083:
    case 1114:
    case 1184:
    case 1266: return ScanType::Time;
    default: return ScanType::Any;
  }
}

std::string rows::ColumnTypeDatabaseTypeName(std::size_t i) const {
  return std::string(oid::TypeName(header.colTyps[i].OID));
}

std::pair<std::int64_t, bool> rows::ColumnTypeLength(std::size_t i) const {
  const fieldDesc& d = header.colTyps[i];
  switch (d.OID) {
    case 25:
    case 17: return {std::numeric_limits<std::int64_t>::max(), true};
    case 1043:
    // The modifier is the declared length plus 4: 24 means 20 characters.
    case 1042: return {static_cast<std::int64_t>(d.Mod) - 4, true};
    default: return {0, false};
  }
}

std::tuple<std::int64_t, std::int64_t, bool> rows::ColumnTypePrecisionScale(std::size_t i) const {
  const fieldDesc& d = header.colTyps[i];
  if (d.OID != 1700 && d.OID != 1231) return {0, 0, false};
  // The modifier packs precision and scale, plus 4. For numeric(10,2) it is 655366: less 4 that is
  // 655362, whose high 16 bits are 10 and low 16 bits are 2.
  std::int64_t m = static_cast<std::int64_t>(d.Mod) - 4;
  return {(m >> 16) & 0xffff, m & 0xffff, true};
}

}  // namespace drovik
