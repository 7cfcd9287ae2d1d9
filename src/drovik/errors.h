#pragma once
// The client's error model. Inside the library a failure is thrown as a `failure`, which says
// what kind of trouble it is; every entry point turns it into a platform::Error (errRecover in
// conn.h). Nothing thrown here leaves the library.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/text/format.h"

namespace drovik {

namespace platform = vorn::platform;

// A SQLSTATE, with the condition name PostgreSQL's table gives it.
class ErrorCode {
 public:
  ErrorCode() = default;
  ErrorCode(std::string code) : code_(std::move(code)) {}
  const std::string& String() const { return code_; }
  // The condition name ("unique_violation"), or empty for a code not in the table.
  std::string_view Name() const;
  bool operator==(const ErrorCode&) const = default;

 private:
  std::string code_;
};

// The number of codes in the condition-name table.
std::size_t errorCodeCount();

// An ErrorResponse or NoticeResponse, one text per field.
struct Error {
  std::string Severity;          // 'S'
  ErrorCode Code;                // 'C'
  std::string Message;           // 'M'
  std::string Detail;            // 'D'
  std::string Hint;              // 'H'
  std::string Position;          // 'P'
  std::string InternalPosition;  // 'p'
  std::string InternalQuery;     // 'q'
  std::string Where;             // 'W'
  std::string Schema;            // 's'
  std::string Table;             // 't'
  std::string Column;            // 'c'
  std::string DataTypeName;      // 'd'
  std::string Constraint;        // 'n'
  std::string File;              // 'F'
  std::string Line;              // 'L'
  std::string Routine;           // 'R'

  // The field of a code byte, or nullptr for a code not in the record.
  std::string* field(char code);
  // "drovik: " + Message.
  std::string text() const;
  const std::string& SQLState() const { return Code.String(); }
  // The platform form: a server error of engine "opengauss" carrying every present field.
  platform::Error toError() const;
};

// The server error inside a returned error (directly or wrapped), if there is one.
std::optional<Error> AsError(const platform::Error& err);

// What kind of trouble a thrown failure is; errRecover decides from it.
enum class failKind {
  plain,          // errorf, decoding errors and every other ordinary error
  server,         // the server's ErrorResponse
  network,        // a read, write or deadline error of the socket
  safeRetry,      // a write that sent no byte
  endOfStream,    // the stream ended before the first byte of a read
  unexpectedEOF,  // the stream ended inside a read
  protocol,       // a malformed message: a length below 4, a read past its end, a bad format code
};

struct failure {
  failKind kind;
  platform::Error err;
  std::optional<Error> server;  // for failKind::server
};

// The client's own texts: "drovik: " and the formatted text.
template <class... A>
platform::Error fmterrorf(std::string_view format, const A&... args) {
  return platform::Error("drovik: " + platform::Sprintf(format, args...));
}
template <class... A>
[[noreturn]] void errorf(std::string_view format, const A&... args) {
  throw failure{failKind::plain, fmterrorf(format, args...), std::nullopt};
}
[[noreturn]] void raise(failKind kind, platform::Error err);
[[noreturn]] void raiseServer(Error err);
// A malformed message: the operation fails and the connection is marked bad.
[[noreturn]] void protocolViolation(std::string_view what);

// The connect path's recovery, before a connection is pooled: a thrown error comes back
// unchanged, anything else as "drovik: unexpected error: %s"; nothing is marked.
template <class R, class F>
R errRecoverNoErrBadConn(F&& body) {
  try {
    return body();
  } catch (const failure& f) {
    return platform::Fail(f.err);
  } catch (const std::exception& e) {
    return platform::Fail(platform::Error(platform::Sprintf("drovik: unexpected error: %s", e.what())));
  } catch (...) {
    return platform::Fail(platform::Error("drovik: unexpected error: (not an exception object)"));
  }
}

// A write failure after which no byte of the message left: the same text as the failure.
platform::Error safeRetryError(const platform::Error& err);

}  // namespace drovik
