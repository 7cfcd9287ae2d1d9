#pragma once
// The HTTP/1 server: one thread per connection, per-request deadlines, streamed bodies and
// replies, graceful and forced shutdown.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/cookie.h"
#include "platform/http/header.h"
#include "platform/http/io.h"
#include "platform/http/listener.h"

namespace vorn::platform::http {

using Clock = std::chrono::steady_clock;
// An absolute deadline; nullopt means none.
using Deadline = std::optional<Clock::time_point>;

// The reason phrase of a status code ("Not Found"), "" when unknown.
std::string StatusText(int code);

// One request as the handler sees it. The server fills it; tests may build one by hand.
class Request {
 public:
  std::string Method;      // "GET"
  std::string RequestURI;  // the target as received: "/api/v1/tasks?after=3"
  std::string Path;        // percent-decoded path: "/api/v1/tasks"
  std::string RawQuery;    // "after=3"
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1, ProtoMinor = 1;
  http::Header Header;
  std::string Host;        // the Host header, or the host of an absolute target
  std::string RemoteAddr;  // the peer as "ip:port"
  bool TLS = false;        // this server speaks plain HTTP only
  // The declared body length; -1 when unknown (chunked).
  std::int64_t ContentLength = 0;
  bool Close = false;  // the client asked to close after this exchange

  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  const Values& Query() const { return query_; }
  std::vector<http::Cookie> Cookies() const { return ReadCookies(Header); }
  std::optional<http::Cookie> Cookie(std::string_view name) const;

  // The body, read as a stream; an empty stream when the request has none. With
  // "Expect: 100-continue" the server answers "100 Continue" on the first read.
  Reader& Body();
  // Caps the body: reading more than `limit` bytes fails with ErrBodyTooLarge and the
  // connection is closed after the reply. Exactly `limit` bytes read to their end normally.
  void SetBodyLimit(std::int64_t limit);

  // Ends when the client goes away (the peer closed its side), when the server is closed at
  // once, or when the handler has returned. The client watch starts with the first call.
  const platform::Context& context() const;

  // For hand-made requests: sets the target (path and query), the body and the context.
  void SetTarget(std::string_view target);
  void SetBody(std::unique_ptr<Reader> body, std::int64_t contentLength);
  void SetContext(platform::Context ctx);

 private:
  friend class Conn;
  Status parseTarget(std::string_view target);
  Values query_;
  std::unique_ptr<Reader> body_;
  std::vector<std::unique_ptr<Reader>> limits_;  // each cap reads through the one before
  std::function<void()> onLimitHit_;
  mutable std::function<void()> onContextUse_;
  platform::Context ctx_;
};

// A body that reads from a string (for hand-made requests).
std::unique_ptr<Reader> StringBody(std::string body);

// The reply of one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after WriteHeader have no effect.
  virtual http::Header& Header() = 0;
  // Sends the status with the header fields (on the first Write or Flush at the latest).
  // Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes: a reply without Content-Length is sent chunked once it outgrows a small
  // buffer, or with its length when the handler returns first.
  virtual Status Write(std::string_view data) = 0;
  // Sends the header and everything written so far to the client now.
  virtual Status Flush() = 0;
  // Deadlines of this connection's reads and writes; they end with the request.
  virtual Status SetReadDeadline(Deadline d) = 0;
  virtual Status SetWriteDeadline(Deadline d) = 0;
  // The status sent or about to be sent; 0 before WriteHeader or Write.
  virtual int StatusCode() const = 0;
  // Gives up a reply that cannot be completed: nothing more is sent, a chunked body gets no
  // last chunk and the connection closes, so a client never takes what went out for the whole
  // reply. Later writes fail.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error reply: "text/plain; charset=utf-8", "nosniff", the message and a line end.
void WriteError(ResponseWriter& w, std::string_view message, int status);

struct ServerOptions {
  Handler handler;
  // From the start of a request until its header has arrived.
  std::chrono::milliseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection waits for its next request.
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(90);
  // A larger request header is answered 431 and the connection closed.
  std::size_t MaxHeaderBytes = 1 << 20;
  // The stack of each connection's thread, where the handler runs. Small, so that thousands of
  // connections fit in the address space of a 32-bit process.
  std::size_t ConnectionStackBytes = 256 << 10;
};

// Readies this process, once at start, to hold as many connections as the system lets it: the
// soft limit of open descriptors goes up to the hard limit, and the allocator keeps a few arenas
// rather than up to one per thread. What fails stays as it was.
void PrepareForManyConnections();

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes at once and joins every thread it started; Serve must have returned by then.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on `listener` until Shutdown or Close and serves each connection on a thread of
  // its own. A connection that gets no thread is closed at once and serving goes on. Returns
  // ErrServerClosed after Shutdown or Close, or the error that stopped accepting.
  Status Serve(std::unique_ptr<Listener> listener);
  // Stops accepting, closes idle connections and waits for open requests to finish; fails
  // with the context's error when it ends first (the connections then stay open until Close).
  Status Shutdown(const platform::Context& ctx);
  // Closes the listeners and every connection at once: blocked reads, writes and request
  // contexts wake up.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vorn::platform::http
