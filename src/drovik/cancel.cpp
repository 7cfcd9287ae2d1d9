// Query cancellation: the watch a call keeps on its context, the client-wide cancel sender and
// the CancelRequest on a connection of its own.
#include <atomic>
#include <deque>

#include "drovik/stmt.h"
#include "drovik/tls.h"
#include "platform/net/tunnel.h"

namespace drovik {

using vorn::platform::Context;
using vorn::platform::Fail;
using vorn::platform::Status;
namespace net = vorn::platform::net;
using namespace std::chrono_literals;

namespace {

std::atomic<std::int64_t> cancelBoundMs{10000};

std::chrono::milliseconds cancelBound() { return std::chrono::milliseconds(cancelBoundMs.load()); }

}  // namespace

namespace testing {
void SetCancelBound(std::chrono::milliseconds bound) { cancelBoundMs.store(bound.count() > 0 ? bound.count() : 10000); }
}  // namespace testing

// What the sender and the context's callback share with the call. The connection is reached
// only while the call runs (`cn` is cleared by the finisher, under `mu`).
struct cancelWatch::state {
  enum class phase { armed, finished, fired };
  std::mutex mu;
  std::condition_variable cv;
  phase at = phase::armed;
  bool sent = false;  // the sender is done with the request
  conn* cn = nullptr;
  kind k = kind::connection;
  std::optional<platform::Error> ctxErr;
};

namespace {

// Copies of what a CancelRequest needs; never the connection itself.
struct cancelRequest {
  std::shared_ptr<const Config> config;
  FallbackConfig endpoint;
  std::int32_t processID = 0, secretKey = 0;
  std::shared_ptr<cancelWatch::state> watch;
};

Status sendCancel(const cancelRequest& req, const Context& ctx);

// One thread for the whole client sends the cancel requests, one after the other; it starts
// with the first request and is joined at exit.
class cancelSender {
 public:
  static cancelSender& instance() {
    static cancelSender s;
    return s;
  }
  void submit(cancelRequest r) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }
  ~cancelSender() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      cancelRequest r = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), cancelBound());
        (void)sendCancel(r, ctx);  // a failed cancel leaves the outcome to the server and the bound
      }
      {
        std::lock_guard wl(r.watch->mu);
        r.watch->sent = true;
      }
      r.watch->cv.notify_all();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<cancelRequest> queue_;
  bool stop_ = false;
  std::thread thread_;
};

Status sendCancel(const cancelRequest& req, const Context& ctx) {
  conn cc(req.config, req.endpoint);
  const auto target = NetworkAddress(req.endpoint.Host, req.endpoint.Port);
  auto sock = [&] {
    if (req.config->DialFunc) return req.config->DialFunc(ctx, target.first, target.second);
    net::Dialer d;
    d.Control = net::limitWindowsTunnelPacket;
    return d.DialContext(ctx, target.first, target.second);
  }();
  if (!sock) return Fail(sock.error());
  cc.c = std::move(*sock);
  struct closer {
    conn& c;
    ~closer() {
      if (c.c) c.c->Shutdown();
    }
  } onExit{cc};
  const auto bound = net::Clock::now() + cancelBound();
  cc.c->SetDeadline(bound);
  if (req.endpoint.TLSConfig)
    if (auto st = startTLS(cc, *req.endpoint.TLSConfig); !st) return st;
  writeBuf w = cc.newWriteBuf(0);
  w.int32(80877102);
  w.int32(req.processID);
  w.int32(req.secretKey);
  std::string_view packet = w.wrap().substr(1);
  if (auto st = cc.c->WriteAll(packet); !st) return st;
  // The server closes the connection once it has taken the request in.
  char sink[256];
  for (;;) {
    auto got = cc.c->ReadSome(sink, sizeof sink);
    if (!got) return got.error().Is(net::ErrEOF) ? Status{} : Fail(got.error());
    if (*got == 0) return {};
  }
}

}  // namespace

Status conn::cancel(const Context& ctx) const {
  return sendCancel(cancelRequest{config, fallbackConfig, processID, secretKey, nullptr}, ctx);
}

std::shared_ptr<cancelWatch> cancelWatch::arm(conn& cn, const Context& ctx, kind k) {
  auto w = std::make_shared<cancelWatch>();
  w->s = std::make_shared<state>();
  w->s->cn = &cn;
  w->s->k = k;
  cancelRequest req{cn.config, cn.fallbackConfig, cn.processID, cn.secretKey, w->s};
  std::weak_ptr<state> weak = w->s;
  w->reg = ctx.onDone([weak, ctx, req = std::move(req)]() mutable {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->at != state::phase::armed) return;
      s->at = state::phase::fired;
      s->ctxErr = ctx.err();
      if (s->k == kind::connection) s->cn->markBad(s->ctxErr.value_or(vorn::platform::ErrCanceled));
      // A server that never answers cannot hold the call beyond the bound: the read then fails
      // and marks the connection bad.
      if (s->cn->c) s->cn->c->SetDeadline(net::Clock::now() + cancelBound());
    }
    cancelSender::instance().submit(std::move(req));
  });
  return w;
}

bool cancelWatch::finish() {
  reg.reset();
  std::unique_lock lock(s->mu);
  if (s->at == state::phase::armed) {
    s->at = state::phase::finished;
    s->cn = nullptr;
    return false;
  }
  if (s->at == state::phase::finished) return false;
  conn* cn = std::exchange(s->cn, nullptr);
  if (!cn) return true;  // finished before
  if (s->k == kind::connection) {
    lock.unlock();
    cn->markBad(s->ctxErr.value_or(vorn::platform::ErrCanceled));
    (void)cn->Close();
    return true;
  }
  s->cv.wait(lock, [&] { return s->sent; });
  lock.unlock();
  if (cn->c) cn->c->SetDeadline(std::nullopt);
  return true;
}

platform::Error cancelWatch::callError(const platform::Error& e) const {
  std::lock_guard lock(s->mu);
  return platform::Error::Join(s->ctxErr.value_or(vorn::platform::ErrCanceled), e);
}

}  // namespace drovik
