// The PostgreSQL driver in front of a server that stops answering: a relay between the driver and
// the local server that can freeze (forward nothing more, and hold new connections, cancel
// requests included, without an answer). No wait of the driver outlasts its grace then.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "database/postgres/driver.h"
#include "platform/net/conn.h"
#include "platform/sql/db.h"
#include "support/servers.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using namespace platform::sql;
namespace net = platform::net;

// Forwards every connection to the server until frozen; stops and joins on destruction.
class Relay {
 public:
  explicit Relay(int upstream) : upstream_(upstream) { accepter_ = std::thread([this] { acceptLoop(); }); }
  ~Relay() {
    stop_ = true;
    accepter_.join();
    for (auto& t : pumps_) t.join();
  }
  int port() const { return listener_.port(); }
  void freeze() { frozen_ = true; }

 private:
  void acceptLoop() {
    while (!stop_) {
      auto client = listener_.accept(20);
      if (!client) continue;
      if (frozen_) {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(client));  // accepted, never answered
        continue;
      }
      auto server = net::DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(upstream_));
      if (!server) continue;
      std::shared_ptr<net::Conn> a(std::move(client)), b(std::move(*server));
      pumps_.emplace_back([this, a, b] { pump(*a, *b); });
      pumps_.emplace_back([this, a, b] { pump(*b, *a); });
    }
  }
  // One direction of a connection; frozen, it reads nothing more. Its end ends both directions.
  void pump(net::Conn& from, net::Conn& to) {
    char buf[16384];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      from.SetReadDeadline(net::Clock::now() + 20ms);
      auto n = from.ReadSome(buf, sizeof buf);
      if (!n && n.error().Is(net::ErrTimeout)) continue;
      if (!n || *n == 0 || !to.WriteAll(std::string_view(buf, *n))) break;
    }
    from.Shutdown();
    to.Shutdown();
  }

  int upstream_;
  testsupport::LoopbackListener listener_;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::thread accepter_;
  std::vector<std::thread> pumps_;  // touched by the accepter only, until it is joined
  std::mutex mu_;
  std::vector<std::unique_ptr<net::Conn>> held_;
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
    // The driver's grace is 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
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
