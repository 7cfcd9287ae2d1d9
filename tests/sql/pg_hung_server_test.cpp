// The PostgreSQL driver in front of a server that stops answering: a relay between the driver and
// the local server that can freeze (forward nothing more, and hold new connections, cancel
// requests included, without an answer). No wait of the driver outlasts its grace then.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "database/postgres/driver.h"
#include "platform/sql/db.h"
#include "support/servers.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using namespace platform::sql;

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Forwards every connection to the server until frozen; stops and joins on destruction.
class Relay {
 public:
  explicit Relay(int upstream) : upstream_(upstream) {
    listen_ = listenLoopback(port_);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    stop_ = true;
    accepter_.join();
    for (auto& t : pumps_) t.join();
    std::lock_guard lock(mu_);
    for (int fd : held_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }
  void freeze() { frozen_ = true; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      if (frozen_) {
        std::lock_guard lock(mu_);
        held_.push_back(client);  // accepted, never answered
        continue;
      }
      int server = dialLoopback(upstream_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  void pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0 || frozen_) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::thread accepter_;
  std::vector<std::thread> pumps_;  // touched by the accepter only, until it is joined
  std::mutex mu_;
  std::vector<int> held_;
};

DB openThrough(const testsupport::PGServer& pg, const Relay& relay) {
  auto c = database::postgres::NewConnector("postgresql://" + pg.user + ":" + pg.password + "@127.0.0.1:" +
                                            std::to_string(relay.port()) + "/postgres?sslmode=disable");
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return DB::OpenDB(*c);
}

TEST(PGHungServer, NoWaitOutlastsTheGrace) {
  VORN_REQUIRE_PG(pg);
  const auto bg = Context::Background();
  struct Case {
    const char* name;
    // Runs against the frozen server; the statement prepared before the freeze is given.
    std::function<void(Conn&, Stmt&)> run;
  };
  const Case cases[] = {
      {"a statement released", [](Conn&, Stmt& st) { (void)st.Close(); }},
      {"a statement whose context ends",
       [](Conn& conn, Stmt&) {
         auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
         auto r = conn.ExecContext(ctx, "SELECT 1");
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().Is(platform::ErrDeadlineExceeded)) << r.error().message();
       }},
      {"rows closed early", nullptr},  // the rows are opened before the freeze, below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(pg.port);
    DB db = openThrough(pg, relay);
    auto conn = db.Connection(bg);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st = conn->PrepareContext(bg, "SELECT $1::int");
    ASSERT_TRUE(st) << st.error().message();
    std::optional<Rows> rows;
    if (!c.run) {
      auto r = conn->QueryContext(bg, "SELECT generate_series(1, 100000000)");
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->Next());
      rows = std::move(*r);
    }
    relay.freeze();
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    if (rows) {
      (void)rows->Close();
    } else {
      c.run(*conn, *st);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    // The connection is given up, not handed out again.
    (void)st->Close();
    rows.reset();
    (void)conn->Close();
    EXPECT_EQ(db.Stats().OpenConnections, 0);
    (void)db.Close();
  }
}

}  // namespace
}  // namespace vorn
