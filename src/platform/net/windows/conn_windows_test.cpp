// The Winsock half of platform/net where the unit tests do not reach: a write that the peer
// never drains, a connect still pending when its context ends (it waits on an event of its
// own), and the tunnel hook on the loopback interface.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/tunnel.h"
#include "platform/net/unanswered_testing.h"

namespace vorn::platform::net {
namespace {

using namespace std::chrono_literals;

// A loopback listener that never accepts by itself; `backlog` bounds the connections the
// system completes for it.
class Listener {
 public:
  explicit Listener(int backlog) {
    StartWinsock();
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(s_, backlog), 0);
  }
  ~Listener() {
    for (SOCKET c : accepted_) ::closesocket(c);
    ::closesocket(s_);
  }
  // Takes one completed connection and keeps it open, unread.
  void AcceptOne() {
    SOCKET c = ::accept(s_, nullptr, nullptr);
    ASSERT_NE(c, INVALID_SOCKET);
    accepted_.push_back(c);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::vector<SOCKET> accepted_;
};

TEST(WinsockConn, AWriteThePeerNeverReadsEndsAtItsDeadlineOrAtShutdown) {
  Listener l(4);
  auto c = DialContext(Context::Background(), "tcp", l.address());
  ASSERT_TRUE(c) << c.error().message();
  l.AcceptOne();
  Conn& conn = **c;
  // Far more than the two ends' buffers hold.
  const std::string big(64 << 20, 'x');

  conn.SetWriteDeadline(Clock::now() + 200ms);
  std::size_t written = 0;
  auto w = conn.WriteAll(big, &written);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrTimeout)) << w.error().message();
  EXPECT_LT(written, big.size());
  EXPECT_EQ(w.error().message().rfind("write tcp " + conn.LocalAddress() + "->" + l.address() + ": ", 0), 0u)
      << w.error().message();

  // Blocked with no deadline, it is woken by a shutdown from another thread.
  conn.SetWriteDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    conn.Shutdown();
  });
  w = conn.WriteAll(big, &written);
  closer.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrClosed)) << w.error().message();
  char buf[4];
  auto r = conn.ReadSome(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().message();
}

TEST(WinsockConn, APendingConnectEndsWithItsContext) {
  testing::UnansweredListener l;
  ASSERT_TRUE(l.Full()) << "every connect was answered";

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto c = DialContext(ctx, "tcp", l.address());
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled)) << c.error().message();
  EXPECT_EQ(c.error().message().rfind("dial tcp " + l.address() + ": ", 0), 0u) << c.error().message();
  EXPECT_LT(Clock::now() - start, 10s);  // woken, not ended by the system's own connect timeout
}

TEST(WinsockConn, TheTunnelHookLeavesLoopbackPeersAlone) {
  Listener l(4);
  for (const IPv4& ip : {IPv4{127, 0, 0, 1}, IPv4{127, 1, 2, 3}})
    EXPECT_FALSE(windowsTunnelRoute(ip, l.port())) << int(ip[1]) << "." << int(ip[2]) << "." << int(ip[3]);
  Dialer d;
  std::vector<std::string> seen;
  d.Control = [&](std::string_view network, std::string_view address, NativeSocket s) -> Status {
    seen.push_back(std::string(network) + " " + std::string(address));
    return limitWindowsTunnelPacket(network, address, s);
  };
  auto c = d.DialContext(Context::Background(), "tcp", l.address());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(seen, std::vector<std::string>{"tcp4 " + l.address()});
  l.AcceptOne();
  EXPECT_TRUE((*c)->WriteAll("ping"));
}

}  // namespace
}  // namespace vorn::platform::net
