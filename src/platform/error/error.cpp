/*
 * Builds errors as shared nodes and searches the trees they form. The builders fill a fresh node
 * and then store it as const, so copying an Error copies a pointer and comparing pointers tells
 * identity. A node may hold one cause or a list of joined errors; Is and server look at the node
 * itself first, then go down depth-first.
 */
#include "platform/error/error.h"

namespace vorn::platform {

// An Error can sit in here by value because it is only a shared_ptr to a Node.
struct Error::Node {
  std::string message;
  ErrorKind kind = ErrorKind::None;
  std::optional<Error> cause;
  std::vector<Error> joined;
  std::optional<ServerError> server;
};

namespace {
std::shared_ptr<const Error::Node> makeNode(std::string message, ErrorKind kind) {
  auto n = std::make_shared<Error::Node>();
  n->message = std::move(message);
  n->kind = kind;
  return n;
}
}  // namespace

// Even the default error gets a node, so the accessors dereference node_ unchecked. A moved-from
// Error has none and must be assigned before use.
Error::Error() : node_(makeNode("unknown error", ErrorKind::None)) {}
Error::Error(std::string message, ErrorKind kind) : node_(makeNode(std::move(message), kind)) {}

// Each call makes a new node, so keep the result and copy it; two kindless sentinels with equal
// text do not match.
Error Error::Sentinel(std::string message, ErrorKind kind) { return Error(std::move(message), kind); }

Error Error::Wrap(std::string message, Error cause, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->kind = kind;
  // The cause's kind is not copied up: kind() reports the wrapper's own, while Is(kind) still
  // finds the cause's.
  n->cause = std::move(cause);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Server(ServerError server, std::string message, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->kind = kind;
  n->server = std::move(server);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Join(const Error& a, const Error& b) {
  auto n = std::make_shared<Node>();
  n->message = a.message() + "\n" + b.message();
  n->joined = {a, b};
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::message() const { return node_->message; }
ErrorKind Error::kind() const { return node_->kind; }
// The pointer leads into the node and is valid only while some Error still holds that node.
const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }
const std::vector<Error>& Error::joined() const { return node_->joined; }

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  // None is excluded, or any two errors without a kind would match each other.
  if (target.kind() != ErrorKind::None && node_->kind == target.kind()) return true;
  if (node_->cause && node_->cause->Is(target)) return true;
  for (const auto& j : node_->joined)
    if (j.Is(target)) return true;
  return false;
}

bool Error::Is(ErrorKind kind) const {
  if (node_->kind == kind) return true;
  if (node_->cause && node_->cause->Is(kind)) return true;
  for (const auto& j : node_->joined)
    if (j.Is(kind)) return true;
  return false;
}

const ServerError* Error::server() const {
  if (node_->server) return &*node_->server;
  // Returning the cause's answer skips joined, which loses nothing since no builder here fills
  // both.
  if (node_->cause) return node_->cause->server();
  for (const auto& j : node_->joined)
    if (auto* s = j.server()) return s;
  return nullptr;
}

// These are set up during dynamic initialisation, so static initialisers in other source files
// must not rely on them.
const Error ErrCanceled = Error::Sentinel("context canceled", ErrorKind::Canceled);
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded", ErrorKind::DeadlineExceeded);
const Error ErrNoRows = Error::Sentinel("sql: no rows in result set", ErrorKind::NoRows);
const Error ErrBadConn = Error::Sentinel("driver: bad connection", ErrorKind::BadConn);
const Error ErrTxDone =
    Error::Sentinel("sql: transaction has already been committed or rolled back", ErrorKind::TxDone);
const Error ErrConnDone = Error::Sentinel("sql: database is closed", ErrorKind::ConnDone);

}  // namespace vorn::platform
