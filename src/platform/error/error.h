#pragma once
// Error values of the whole system: a message, an optional wrapped cause, an optional kind for
// matching and an optional server error. Copies share one immutable node, so sentinel errors
// are recognised by identity anywhere in a cause chain.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

enum class ErrorKind {
  None,
  Canceled,          // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed
  NoRows,            // a single-row query found no row
  BadConn,           // the connection is unusable; the pool discards it
  TxDone,            // the transaction was already committed or rolled back
  ConnDone,          // the connection or pool was closed
  SSLNotSupported,   // the server refused SSL that the settings asked for
  Closed,            // a server or stream was closed on purpose
  NotFound,
  Invalid,
  Network,        // a network operation failed: refused, unreachable, reset or lost
  Timeout,        // a network operation passed its deadline (not a context's deadline)
  EndOfStream,    // the stream ended between messages
  UnexpectedEOF,  // the stream ended inside a message
};

// The error a database server sent, in its own words.
struct ServerError {
  std::string Engine;                 // "mysql", "postgres", ...
  long long Code = 0;                 // MySQL error number; 0 where the protocol has none
  std::string SQLState;               // five characters, or empty
  std::string Message;                // the server's primary message
  std::map<char, std::string> Fields; // PostgreSQL error fields by their one-byte code
};

class Error {
 public:
  Error();  // an unspecified error; prefer the named constructors
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None);

  // A sentinel: a named constant matched through wrapping by identity.
  static Error Sentinel(std::string message, ErrorKind kind = ErrorKind::None);
  // The message is the text given; the cause stays reachable (Go's %w).
  static Error Wrap(std::string message, Error cause, ErrorKind kind = ErrorKind::None);
  static Error Server(ServerError server, std::string message, ErrorKind kind = ErrorKind::None);
  // Both texts, each on its own line; both stay reachable through Is.
  static Error Join(const Error& a, const Error& b);

  const std::string& message() const;
  const std::string& what() const { return message(); }
  ErrorKind kind() const;                 // this node's own kind
  const Error* cause() const;             // the wrapped error, or nullptr
  const std::vector<Error>& joined() const;

  // True when this error or any error it wraps is `target` (a sentinel) or has the same kind.
  bool Is(const Error& target) const;
  bool Is(ErrorKind kind) const;
  // The first server error in the chain.
  const ServerError* server() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

  struct Node;  // opaque

 private:
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// The system-wide sentinels.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error ErrNoRows;            // "sql: no rows in result set"
extern const Error ErrBadConn;           // "driver: bad connection"
extern const Error ErrTxDone;            // "sql: transaction has already been committed or rolled back"
extern const Error ErrConnDone;          // "sql: database is closed"

}  // namespace vorn::platform
