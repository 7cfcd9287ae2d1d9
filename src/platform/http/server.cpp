// The connection loop of the HTTP server. Beast's parser reads requests from our own buffer and
// Beast serializes the reply header; the socket underneath is net's, which waits with deadlines.
#include "platform/http/server.h"


#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <fmt/format.h>

#include "platform/http/http_time.h"
#include "platform/http/peer_watch.h"
#include "platform/http/thread.h"
#include "platform/http/token.h"
#include "platform/net/conn.h"
#include "platform/net/waker.h"
#include "platform/os/os.h"
#include "platform/text/unicode.h"

namespace vorn::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace text = platform::text;

namespace {

constexpr std::size_t kBufferedBody = 4096;          // reply bytes held before they go out
constexpr std::int64_t kMaxPostHandlerRead = 256 << 10;  // unread body the server still drains
constexpr std::size_t kFirstBuffer = 4 << 10;  // enough for most request headers
constexpr std::size_t kReadChunk = 64 << 10;   // what a busy connection's buffer grows to
constexpr std::size_t kWatchStack = 64 << 10;  // the peer watch only polls
constexpr auto kLingerAfterClose = std::chrono::milliseconds(500);
constexpr auto kNewConnIdleAfter = std::chrono::seconds(5);
// Memory freed by the threads of a burst of connections stays with the allocator; once most of
// such a burst has ended it goes back to the system.
constexpr std::size_t kTrimAfterPeak = 64;

// The threads of ended connections, joined when the accept loop's turn ends (outside the lock),
// and then, after a burst, the memory they freed given back.
struct reapedThreads {
  std::vector<detail::Thread> threads;
  bool release = false;
  ~reapedThreads() {
    threads.clear();
    if (release) os::ReleaseFreedMemory();
  }
};

bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// Line breaks inside a value would start a new header line; they become spaces.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Feeds the request into our Request and hands body bytes to whatever buffer the reader gave.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  Request* req = nullptr;
  std::string target;
  int version = 11;
  char* out = nullptr;
  std::size_t outCap = 0, outLen = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view t, int v,
                       beast::error_code&) override {
    req->Method.assign(method.data(), method.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (headerDone_) return;  // trailers are not kept
    req->Header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
  std::size_t take(beast::string_view body) {
    std::size_t n = std::min(body.size(), outCap - outLen);
    if (n) std::memcpy(out + outLen, body.data(), n);
    outLen += n;
    return n;
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return take(body);
  }
  void on_finish_impl(beast::error_code&) override {}

  bool headerDone_ = false;
};

std::string serializeHeader(int status, const Header& h) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  std::string reason = StatusText(status);
  if (reason.empty()) reason = fmt::format("status code {}", status);
  res.reason(reason);
  for (const auto& [k, v] : h) {
    if (!IsToken(k)) continue;
    res.insert(k, cleanValue(v));
  }
  bhttp::serializer<false, bhttp::empty_body> sr{res};
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, auto const& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) break;
  }
  return out;
}

// 0 when the request's transfer codings (all its Transfer-Encoding fields, in order) frame its
// body, else the status to refuse it with. Only "chunked" is understood, and it must come last
// and once: with anything else the end of the body is unknown, and reading on would take body
// bytes for the next request.
int transferCodingStatus(const Header& h) {
  std::vector<std::string_view> codings;
  std::vector<std::string> values = h.Values("Transfer-Encoding");
  if (values.empty()) return 0;
  for (std::string_view v : values) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = v.substr(0, std::min(comma, v.find(';')));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  auto chunked = [](std::string_view c) { return text::ASCIILower(c) == "chunked"; };
  if (codings.empty() || !chunked(codings.back())) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (chunked(codings[i])) return 400;
  return codings.size() == 1 ? 0 : 501;  // a coding such as gzip is not undone here
}

std::string plainReply(int status, std::string_view detail = {}) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  std::string body = detail.empty() ? text : text + ": " + std::string(detail);
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     text, body);
}

}  // namespace

class Conn;

struct Server::State {
  ServerOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  bool shutting = false;
  bool closed = false;
  std::vector<Listener*> listeners;
  struct Entry {
    std::shared_ptr<Conn> conn;
    detail::Thread thread;
    bool done = false;
  };
  std::map<std::uint64_t, Entry> conns;
  std::vector<std::uint64_t> finished;
  std::uint64_t nextID = 1;
  std::size_t live = 0;
  std::size_t peak = 0;  // the most live connections since memory was last released

  // Takes the threads of ended connections out under the lock into `out`, which joins them.
  void takeFinished(reapedThreads& out) {
    for (auto id : finished) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      out.threads.push_back(std::move(it->second.thread));
      conns.erase(it);
    }
    finished.clear();
    if (peak >= kTrimAfterPeak && live <= peak / 4) {
      peak = live;
      out.release = true;
    }
  }
};

class Conn {
 public:
  enum class Phase { New, Idle, Active };

  Conn(Server::State& srv, int fd)
      : srv_(srv), sock_(net::NewConn(static_cast<net::NativeSocket>(fd), "tcp")), created_(Clock::now()) {}

  void run();
  void forceClose();
  Phase phase() const { return phase_; }  // under srv.mu
  Clock::time_point created() const { return created_; }

 private:
  class Writer;
  class Body;
  enum class HeaderResult { Ok, End, TooLarge, Bad };

  Result<std::size_t> fill();
  HeaderResult readHeader(Request& req);
  void setPhase(Phase p);
  bool serve(Request& req);
  Result<std::size_t> readBody(std::span<char> into);
  void settleBody(bool committed);
  void maybeWatch();
  void stopWatch();
  void linger();

  Server::State& srv_;
  std::unique_ptr<net::Conn> sock_;
  Clock::time_point created_;
  Phase phase_ = Phase::New;  // guarded by srv_.mu
  std::atomic<bool> forced_{false};

  std::vector<char> buf_ = std::vector<char>(kFirstBuffer);
  std::size_t pos_ = 0, end_ = 0;
  bool filled_ = false;  // the last read filled the buffer to its end
  std::optional<RequestParser> parser_;

  // State of the request being served.
  Request* req_ = nullptr;
  Writer* writer_ = nullptr;
  bool bodyDone_ = false;
  std::optional<Error> bodyErr_;
  bool bodyNeedMore_ = false;
  std::int64_t bodyRead_ = 0;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool closeAfter_ = false;
  bool contextUsed_ = false;

  std::mutex ctxMu_;
  const platform::Context::CancelFunc* cancel_ = nullptr;  // guarded by ctxMu_
  detail::Thread watcher_;
  std::optional<net::Waker> watchStop_;
};

class Conn::Body : public Reader {
 public:
  explicit Body(Conn& c) : c_(c) {}
  Result<std::size_t> Read(std::span<char> into) override { return c_.readBody(into); }

 private:
  Conn& c_;
};

class Conn::Writer : public ResponseWriter {
 public:
  Writer(Conn& c, Request& r) : c_(c), r_(r), head_(r.Method == "HEAD") {}

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_) return;
    if (status < 100 || status > 999) status = 500;
    if (status >= 100 && status < 200) return;  // informational replies are not sent
    wrote_ = true;
    status_ = status;
    sent_ = header_;
    std::string cl = sent_.Get("Content-Length");
    if (!cl.empty()) {
      std::int64_t n = 0;
      bool ok = cl.size() <= 18;
      for (char ch : cl) {
        if (ch < '0' || ch > '9') ok = false;
        else n = n * 10 + (ch - '0');
      }
      if (ok) contentLength_ = n;
      else sent_.Del("Content-Length");
    }
    if (status == 413) c_.closeAfter_ = true;  // the unread body is not drained
  }

  Status Write(std::string_view data) override {
    if (err_) return Fail(*err_);
    if (!wrote_) WriteHeader(200);
    if (!bodyAllowed(status_)) return Fail(ErrBodyNotAllowed);
    written_ += static_cast<std::int64_t>(data.size());
    if (contentLength_ != -1 && written_ > contentLength_) {
      written_ -= static_cast<std::int64_t>(data.size());
      return Fail(ErrContentLength);
    }
    if (pending_.size() + data.size() <= kBufferedBody) {
      pending_.append(data);
      return {};
    }
    if (!committed_) commit(false);
    auto s = out(pending_, data, false);
    pending_.clear();
    return s;
  }

  Status Flush() override {
    if (err_) return Fail(*err_);
    if (!wrote_) WriteHeader(200);
    if (!committed_) commit(false);
    auto s = out(pending_, {}, false);
    pending_.clear();
    return s;
  }

  Status SetReadDeadline(Deadline d) override {
    c_.sock_->SetReadDeadline(d);
    return {};
  }
  Status SetWriteDeadline(Deadline d) override {
    c_.sock_->SetWriteDeadline(d);
    return {};
  }
  int StatusCode() const override { return status_; }

  void Abort() override {
    if (!err_) err_ = Error("http: reply aborted");
    c_.closeAfter_ = true;
  }

  bool committed() const { return committed_; }

  // After the handler: the header if still held, the rest of the body, the final chunk.
  void finish() {
    if (err_) {
      c_.closeAfter_ = true;
      return;
    }
    if (!wrote_) WriteHeader(200);
    if (!committed_) commit(true);
    (void)out(pending_, {}, chunked_);
    pending_.clear();
    if (!head_ && contentLength_ != -1 && bodyAllowed(status_) && written_ != contentLength_)
      c_.closeAfter_ = true;  // the client would wait for bytes that never come
  }

 private:
  void commit(bool final) {
    committed_ = true;
    http::Header& h = sent_;
    bool allowed = bodyAllowed(status_);
    if (final && contentLength_ == -1 && allowed && !h.Has("Transfer-Encoding") && (!head_ || !pending_.empty())) {
      contentLength_ = static_cast<std::int64_t>(pending_.size());
      h.Set("Content-Length", std::to_string(contentLength_));
    }
    c_.settleBody(true);
    if (!allowed) {
      h.Del("Transfer-Encoding");
      if (status_ == 304) h.Del("Content-Type");
      if (status_ != 304) h.Del("Content-Length");
    } else if (head_) {
      // no framing: a reply to HEAD has no body
    } else if (contentLength_ != -1) {
      h.Del("Transfer-Encoding");
    } else if (r_.ProtoMinor >= 1) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      c_.closeAfter_ = true;  // the end of the body is the end of the connection
      h.Del("Transfer-Encoding");
    }
    bool shutting;
    {
      std::lock_guard lock(c_.srv_.mu);
      shutting = c_.srv_.shutting;
    }
    bool close = c_.closeAfter_ || r_.Close || shutting || HeaderHasToken(h.Get("Connection"), "close");
    if (close) {
      c_.closeAfter_ = true;
      if (!HeaderHasToken(h.Get("Connection"), "close")) h.Set("Connection", "close");
    } else if (r_.ProtoMinor == 0) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", FormatHTTPTime(std::chrono::system_clock::now()));
    head_bytes_ = serializeHeader(status_, h);
  }

  Status out(std::string_view a, std::string_view b, bool last) {
    std::string_view parts[6];
    std::size_t n = 0;
    std::string hex;
    if (!head_bytes_.empty()) parts[n++] = head_bytes_;
    bool body = bodyAllowed(status_) && !head_;
    std::size_t size = a.size() + b.size();
    if (body && size > 0) {
      if (chunked_) {
        hex = fmt::format("{:x}\r\n", size);
        parts[n++] = hex;
      }
      parts[n++] = a;
      parts[n++] = b;
      if (chunked_) parts[n++] = "\r\n";
    }
    if (body && last && chunked_) parts[n++] = "0\r\n\r\n";
    if (n == 0) return {};
    auto s = c_.sock_->WriteAll(std::span<const std::string_view>(parts, n));
    head_bytes_.clear();
    if (!s) {
      err_ = s.error();
      c_.closeAfter_ = true;
    }
    return s;
  }

  Conn& c_;
  Request& r_;
  bool head_;
  http::Header header_, sent_;
  int status_ = 0;
  bool wrote_ = false, committed_ = false, chunked_ = false;
  std::int64_t contentLength_ = -1, written_ = 0;
  std::string pending_, head_bytes_;
  std::optional<Error> err_;
};

Result<std::size_t> Conn::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // A header that does not fit, or a body arriving faster than it is taken, grows the buffer.
  if (buf_.size() - end_ < buf_.size() / 4 || (filled_ && buf_.size() < kReadChunk))
    buf_.resize(std::max(buf_.size() * 2, end_ + kFirstBuffer));
  auto n = sock_->ReadSome(buf_.data() + end_, buf_.size() - end_);
  filled_ = n && end_ + *n == buf_.size();
  if (n) end_ += *n;
  return n;
}

void Conn::setPhase(Phase p) {
  {
    std::lock_guard lock(srv_.mu);
    phase_ = p;
  }
  srv_.cv.notify_all();
}

Conn::HeaderResult Conn::readHeader(Request& req) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.MaxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  parser_->eager(false);
  parser_->req = &req;
  bool needMore = pos_ == end_;
  bool active = false;
  const std::size_t cap = srv_.opts.MaxHeaderBytes;
  std::size_t consumed = 0;  // the start line is taken before the fields
  for (;;) {
    if (needMore) {
      // Beast applies its limit to the start line and the fields apart; the cap is on both.
      if (consumed + (end_ - pos_) > cap) return HeaderResult::TooLarge;
      auto n = fill();
      if (!n) return HeaderResult::End;  // timeout, reset or closed: dropped without a reply
      if (*n == 0) return HeaderResult::End;
      needMore = false;
    }
    if (!active) {
      setPhase(Phase::Active);
      active = true;
    }
    beast::error_code ec;
    std::size_t used = parser_->put(boost::asio::const_buffer(buf_.data() + pos_, end_ - pos_), ec);
    pos_ += used;
    consumed += used;
    if (!ec) {
      if (consumed > cap) return HeaderResult::TooLarge;
      if (parser_->is_header_done()) return HeaderResult::Ok;
      continue;
    }
    if (ec == bhttp::error::need_more) {
      needMore = true;
      continue;
    }
    if (ec == bhttp::error::header_limit) return HeaderResult::TooLarge;
    return HeaderResult::Bad;
  }
}

Result<std::size_t> Conn::readBody(std::span<char> into) {
  if (bodyErr_) return Fail(*bodyErr_);
  if (bodyDone_ || into.empty()) return 0;
  if (expectContinue_ && !sentContinue_ && writer_ && !writer_->committed()) {
    sentContinue_ = true;
    auto s = sock_->WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
    if (!s) {
      bodyErr_ = s.error();
      closeAfter_ = true;
      return Fail(s.error());
    }
  }
  RequestParser& p = *parser_;
  p.out = into.data();
  p.outCap = into.size();
  p.outLen = 0;
  for (;;) {
    if (p.is_done()) {
      bodyDone_ = true;
      maybeWatch();
      break;
    }
    if (p.outLen == p.outCap) break;
    if (pos_ == end_ || bodyNeedMore_) {
      if (p.outLen > 0) break;  // hand over what has come before waiting again
      auto n = fill();
      if (!n || *n == 0) {
        bodyErr_ = n ? ErrUnexpectedEOF : n.error();
        closeAfter_ = true;
        return Fail(*bodyErr_);
      }
      bodyNeedMore_ = false;
    }
    beast::error_code ec;
    std::size_t used = p.put(boost::asio::const_buffer(buf_.data() + pos_, end_ - pos_), ec);
    pos_ += used;
    if (ec == bhttp::error::need_more) {
      bodyNeedMore_ = true;
    } else if (ec) {
      bodyErr_ = Error("http: invalid request body: " + ec.message());
      closeAfter_ = true;
      if (p.outLen > 0) break;
      return Fail(*bodyErr_);
    }
  }
  bodyRead_ += static_cast<std::int64_t>(p.outLen);
  std::size_t got = p.outLen;
  p.out = nullptr;
  p.outCap = p.outLen = 0;
  return got;
}

// Before the reply goes out: a body the handler left unread is drained when it is small, and
// otherwise the connection ends after the reply, since its next bytes are not a request.
void Conn::settleBody(bool) {
  if (bodyErr_) {
    closeAfter_ = true;
    return;
  }
  if (bodyDone_ || closeAfter_) return;
  if (expectContinue_ && !sentContinue_) {
    closeAfter_ = true;  // the client may still send the body after its own timer
    return;
  }
  if (req_->ContentLength >= 0 && req_->ContentLength - bodyRead_ >= kMaxPostHandlerRead) {
    closeAfter_ = true;
    return;
  }
  char scratch[16384];
  std::int64_t drained = 0;
  while (!bodyDone_ && drained <= kMaxPostHandlerRead) {
    auto n = readBody(scratch);
    if (!n) {
      closeAfter_ = true;
      return;
    }
    drained += static_cast<std::int64_t>(*n);
  }
  if (!bodyDone_) closeAfter_ = true;
}

// Without a descriptor or a thread for the watch, the context just ends with the request.
void Conn::maybeWatch() {
  if (!contextUsed_ || !bodyDone_ || watcher_.joinable()) return;
  watchStop_.emplace();
  if (!watchStop_->valid()) {
    watchStop_.reset();
    return;
  }
  auto started = detail::Thread::Start(kWatchStack, [this] {
    if (detail::WaitPeerGone(sock_->Native(), *watchStop_)) {
      std::lock_guard lock(ctxMu_);
      if (cancel_) (*cancel_)();
    }
  });
  if (started) watcher_ = std::move(*started);
  else watchStop_.reset();
}

void Conn::stopWatch() {
  if (watcher_.joinable()) {
    watchStop_->Signal();
    watcher_.join();
  }
  watchStop_.reset();
}

void Conn::forceClose() {
  forced_ = true;
  sock_->Shutdown();
  std::lock_guard lock(ctxMu_);
  if (cancel_) (*cancel_)();
}

// Ends the connection so that the reply just sent arrives: our side sends its end, then what
// the client still sends is read away for a moment, which keeps the kernel from answering it
// with a reset that could destroy the reply.
void Conn::linger() {
  if (forced_) return;
  sock_->CloseWrite();
  sock_->SetReadDeadline(Clock::now() + kLingerAfterClose);
  char scratch[16384];
  for (;;) {
    auto n = sock_->ReadSome(scratch, sizeof scratch);
    if (!n || *n == 0) break;
  }
}

bool Conn::serve(Request& req) {
  req_ = &req;
  bodyDone_ = parser_->is_done();
  bodyErr_.reset();
  bodyNeedMore_ = false;
  bodyRead_ = 0;
  expectContinue_ = sentContinue_ = contextUsed_ = false;
  closeAfter_ = false;

  RequestParser& p = *parser_;
  req.ProtoMajor = p.version / 10;
  req.ProtoMinor = p.version % 10;
  req.Proto = fmt::format("HTTP/{}.{}", req.ProtoMajor, req.ProtoMinor);
  req.RemoteAddr = sock_->RemoteAddress();
  req.Close = !p.keep_alive();
  if (p.chunked()) req.ContentLength = -1;
  else if (auto cl = p.content_length()) req.ContentLength = static_cast<std::int64_t>(*cl);
  else req.ContentLength = 0;

  if (req.ProtoMajor != 1) {
    (void)sock_->WriteAll(plainReply(505, "unsupported protocol version"));
    return false;
  }
  auto hosts = req.Header.Values("Host");
  if (hosts.size() > 1) {
    (void)sock_->WriteAll(plainReply(400, "too many Host headers"));
    return false;
  }
  if (req.ProtoMinor >= 1 && hosts.empty()) {
    (void)sock_->WriteAll(plainReply(400, "missing required Host header"));
    return false;
  }
  if (!hosts.empty()) req.Host = hosts.front();
  if (int refused = transferCodingStatus(req.Header)) {
    (void)sock_->WriteAll(plainReply(refused, refused == 501 ? "unsupported transfer encoding" : "invalid Transfer-Encoding"));
    return false;
  }
  if (!req.parseTarget(p.target)) {
    (void)sock_->WriteAll(plainReply(400, "invalid request target"));
    return false;
  }
  std::string expect = req.Header.Get("Expect");
  if (!expect.empty()) {
    if (req.ProtoMinor >= 1 && HeaderHasToken(expect, "100-continue") && expect.find(',') == std::string::npos) {
      expectContinue_ = !bodyDone_;
    } else {
      (void)sock_->WriteAll(
          "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
  }

  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  {
    std::lock_guard lock(ctxMu_);
    cancel_ = &cancel;
    if (forced_) cancel();
  }
  // However this ends, a forced close must not reach the cancel function once it is gone.
  struct forgetCancel {
    Conn& c;
    ~forgetCancel() {
      std::lock_guard lock(c.ctxMu_);
      c.cancel_ = nullptr;
    }
  } forget{*this};
  req.SetContext(ctx);
  req.onContextUse_ = [this] {
    contextUsed_ = true;
    maybeWatch();
  };
  req.onLimitHit_ = [this] { closeAfter_ = true; };
  if (!bodyDone_) req.body_ = std::make_unique<Body>(*this);

  Writer w(*this, req);
  writer_ = &w;
  bool ok = true;
  try {
    srv_.opts.handler(w, req);
  } catch (...) {
    ok = false;  // nothing more is sent on this connection
  }
  if (ok) w.finish();
  stopWatch();
  cancel();
  writer_ = nullptr;
  req_ = nullptr;
  // What a handler set lasts for its own request only.
  sock_->SetReadDeadline(std::nullopt);
  sock_->SetWriteDeadline(std::nullopt);
  return ok && !closeAfter_;
}

void Conn::run() {
  bool first = true;
  for (;;) {
    if (forced_) break;
    if (!first) {
      {
        std::lock_guard lock(srv_.mu);
        if (srv_.shutting) break;
        phase_ = Phase::Idle;
      }
      srv_.cv.notify_all();
      if (pos_ == end_) {
        // An idle connection holds no more than a new one.
        if (buf_.size() > kFirstBuffer) std::vector<char>(kFirstBuffer).swap(buf_);
        pos_ = end_ = 0;
        filled_ = false;
        sock_->SetReadDeadline(Clock::now() + srv_.opts.IdleTimeout);
        auto n = fill();
        if (!n || *n == 0) break;
      }
    }
    sock_->SetReadDeadline(Clock::now() + srv_.opts.ReadHeaderTimeout);
    sock_->SetWriteDeadline(std::nullopt);
    Request req;
    HeaderResult hr = readHeader(req);
    if (hr == HeaderResult::End) break;
    if (hr == HeaderResult::TooLarge || hr == HeaderResult::Bad) {
      sock_->SetReadDeadline(std::nullopt);
      (void)sock_->WriteAll(plainReply(hr == HeaderResult::TooLarge ? 431 : 400));
      linger();
      break;
    }
    sock_->SetReadDeadline(std::nullopt);  // no overall read timeout
    if (!serve(req)) {
      linger();
      break;
    }
    first = false;
  }
  parser_.reset();
}

Server::Server(ServerOptions options) : s_(std::make_shared<State>()) { s_->opts = std::move(options); }

Server::~Server() {
  Close();
  std::vector<detail::Thread> threads;
  {
    std::lock_guard lock(s_->mu);
    for (auto& [id, e] : s_->conns) threads.push_back(std::move(e.thread));
    s_->conns.clear();
    s_->finished.clear();
  }
  threads.clear();  // joins
}

Status Server::Serve(std::unique_ptr<Listener> listener) {
  auto st = s_;
  {
    std::lock_guard lock(st->mu);
    if (st->shutting || st->closed) return Fail(ErrServerClosed);
    st->listeners.push_back(listener.get());
  }
  std::optional<Error> failure;
  for (;;) {
    auto fd = listener->accept();
    reapedThreads reaped;
    std::lock_guard lock(st->mu);
    st->takeFinished(reaped);
    if (fd && *fd < 0) continue;  // woken to reap
    if (!fd) {
      if (!st->shutting && !st->closed) failure = fd.error();
      break;
    }
    if (st->shutting || st->closed) {
      net::CloseSocket(static_cast<net::NativeSocket>(*fd));
      break;
    }
    // A connection that finds no memory or no thread is closed unanswered (the address space or
    // the thread limit is reached); the ones already served go on, and the next may fare better.
    std::shared_ptr<Conn> conn;
    try {
      Conn* made = new (std::nothrow) Conn(*st, *fd);
      if (!made) {
        net::CloseSocket(static_cast<net::NativeSocket>(*fd));
        continue;
      }
      conn.reset(made);
    } catch (const std::bad_alloc&) {
      continue;  // the socket was already the connection's, which closed it
    }
    const std::uint64_t id = st->nextID++;
    try {
      auto [entry, inserted] = st->conns.try_emplace(id);
      try {
        // Room for every connection's end, so that ending never needs memory.
        st->finished.reserve(st->conns.size());
        auto started = detail::Thread::Start(st->opts.ConnectionStackBytes, [st, conn, id]() mutable {
          try {
            conn->run();
          } catch (...) {
            // Out of memory while serving: this connection ends, the server goes on.
          }
          {
            std::lock_guard lock(st->mu);
            if (auto it = st->conns.find(id); it != st->conns.end()) {
              it->second.done = true;
              it->second.conn.reset();
            }
          }
          conn.reset();  // the last reference: the socket closes now, not when the thread is reaped
          {
            std::lock_guard lock(st->mu);
            --st->live;
            // The accept loop joins this thread soon, so that its stack does not wait for the
            // next connection to be freed.
            st->finished.push_back(id);
            if (st->finished.size() == 1)
              for (Listener* l : st->listeners) l->wake();
          }
          st->cv.notify_all();
        });
        if (!started) {
          st->conns.erase(entry);
          continue;
        }
        entry->second.conn = std::move(conn);
        entry->second.thread = std::move(*started);
      } catch (const std::bad_alloc&) {
        st->conns.erase(entry);
        continue;
      }
    } catch (const std::bad_alloc&) {
      continue;
    }
    st->peak = std::max(st->peak, ++st->live);
  }
  {
    std::lock_guard lock(st->mu);
    std::erase(st->listeners, listener.get());
  }
  listener->Close();
  if (failure) return Fail(*failure);
  return Fail(ErrServerClosed);
}

Status Server::Shutdown(const platform::Context& ctx) {
  auto st = s_;
  auto reg = ctx.onDone([st] { st->cv.notify_all(); });
  std::unique_lock lock(st->mu);
  st->shutting = true;
  for (auto* l : st->listeners) l->Close();
  for (;;) {
    auto now = Clock::now();
    for (auto& [id, e] : st->conns) {
      if (e.done) continue;
      Conn::Phase ph = e.conn->phase();
      if (ph == Conn::Phase::Idle || (ph == Conn::Phase::New && now - e.conn->created() >= kNewConnIdleAfter))
        e.conn->forceClose();
    }
    if (st->live == 0) return {};
    if (auto err = ctx.err()) return Fail(*err);
    st->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Server::Close() {
  std::lock_guard lock(s_->mu);
  s_->shutting = s_->closed = true;
  for (auto* l : s_->listeners) l->Close();
  for (auto& [id, e] : s_->conns)
    if (!e.done) e.conn->forceClose();
  s_->cv.notify_all();
}

}  // namespace vorn::platform::http
