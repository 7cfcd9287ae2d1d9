/*
 * Looks up condition names, converts the server's error record to and from platform::Error, and
 * throws the library's internal failures. Error::field maps protocol code bytes to members;
 * toError reads the record through it and AsError fills a new one through it, so a server error
 * keeps its fields on the way out and back. The raise functions pack an error into a failure
 * together with its kind.
 */
#include "drovik/errors.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace drovik {
namespace {

struct codeName {
  std::string_view code, name;
};

// In the table's order; built at compile time, only read afterwards.
constexpr codeName kCodes[] = {
#include "drovik/errcodes.inc"
};

}  // namespace

std::size_t errorCodeCount() { return std::size(kCodes); }

std::string_view ErrorCode::Name() const {
  for (const auto& c : kCodes)
    if (c.code == code_) return c.name;
  return {};
}

// Codes are case-sensitive: 'P' and 'p' are different fields. The pointer refers into this object,
// and AsError writes through it.
std::string* Error::field(char code) {
  switch (code) {
    case 'S': return &Severity;
    case 'C': return nullptr;  // the code is an ErrorCode; see parseError
    case 'M': return &Message;
    case 'D': return &Detail;
    case 'H': return &Hint;
    case 'P': return &Position;
    case 'p': return &InternalPosition;
    case 'q': return &InternalQuery;
    case 'W': return &Where;
    case 's': return &Schema;
    case 't': return &Table;
    case 'c': return &Column;
    case 'd': return &DataTypeName;
    case 'n': return &Constraint;
    case 'F': return &File;
    case 'L': return &Line;
    case 'R': return &Routine;
    default: return nullptr;
  }
}

std::string Error::text() const { return "drovik: " + Message; }

platform::Error Error::toError() const {
  platform::ServerError s;
  s.Engine = "opengauss";
  s.SQLState = Code.String();
  s.Message = Message;
  // field() is not const, so it is called on a copy.
  Error copy = *this;
  // A code added to field() must be added to this list too, or toError would drop it.
  for (char c : std::string_view("SMDHPpqWstcdnFLR"))
    if (auto* f = copy.field(c); f && !f->empty()) s.Fields[c] = *f;
  if (!Code.String().empty()) s.Fields['C'] = Code.String();
  return platform::Error::Server(std::move(s), text());
}

std::optional<Error> AsError(const platform::Error& err) {
  const platform::ServerError* s = err.server();
  // Only records that toError marked with this engine name are turned back into an Error.
  if (!s || s->Engine != "opengauss") return std::nullopt;
  Error e;
  for (const auto& [c, v] : s->Fields) {
    if (c == 'C')
      e.Code = ErrorCode(v);
    else if (auto* f = e.field(c))
      *f = v;
  }
  return e;
}

void raise(failKind kind, platform::Error err) { throw failure{kind, std::move(err), std::nullopt}; }

void raiseServer(Error err) {
  // Converted first, because err is moved from in the next statement.
  platform::Error e = err.toError();
  throw failure{failKind::server, std::move(e), std::move(err)};
}

void protocolViolation(std::string_view what) {
  raise(failKind::protocol, platform::Error("drovik: protocol violation: " + std::string(what)));
}

platform::Error safeRetryError(const platform::Error& err) { return platform::Error::Wrap(err.message(), err); }

}  // namespace drovik
