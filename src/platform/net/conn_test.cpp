#include "platform/net/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/error/system_text.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>

#include "platform/net/unanswered_testing.h"

namespace vorn::platform::net {
namespace {

using namespace std::chrono_literals;

// A loopback listener that accepts one connection and echoes what it reads.
class Echo {
 public:
  explicit Echo(bool unixSocket = false) {
#ifdef _WIN32
    StartWinsock();
    EXPECT_FALSE(unixSocket) << "Windows offers no unix sockets here";
#else
    if (unixSocket) {
      path_ = "/tmp/vorn-net-test-" + std::to_string(::getpid()) + ".sock";
      ::unlink(path_.c_str());
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else
#endif
    {
      fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      int c = static_cast<int>(::accept(fd_, nullptr, nullptr));
      if (c < 0) return;
      char buf[256];
#ifdef _WIN32
      int n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, n, 0);
#else
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
#endif
      CloseSocket(static_cast<NativeSocket>(c));
    });
  }
  ~Echo() {
    ShutdownSocket(static_cast<NativeSocket>(fd_));
    CloseSocket(static_cast<NativeSocket>(fd_));
    if (thread_.joinable()) thread_.join();
#ifndef _WIN32
    if (!path_.empty()) ::unlink(path_.c_str());
#endif
  }
  std::string address() const { return path_.empty() ? "127.0.0.1:" + std::to_string(port_) : path_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string path_;
  std::thread thread_;
};

std::string readSome(Conn& c) {
  char buf[64];
  auto n = c.ReadSome(buf, sizeof buf);
  return n ? std::string(buf, *n) : "error: " + n.error().message();
}

TEST(Dial, TcpAndUnixRoundTrips) {
#ifdef _WIN32
  for (bool unixSocket : {false}) {
#else
  for (bool unixSocket : {false, true}) {
#endif
    Echo e(unixSocket);
    auto c = DialContext(Context::Background(), unixSocket ? "unix" : "tcp", e.address());
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->WriteAll("ping"));
    EXPECT_EQ(readSome(**c), "ping");
    if (!unixSocket) {
      EXPECT_EQ((*c)->RemoteAddress(), e.address());
    }
  }
}

TEST(Dial, NamesHooksAndFailures) {
  Echo e;
  std::vector<std::string> seen;
  Dialer d;
  d.Control = [&](std::string_view network, std::string_view address, NativeSocket) -> Status {
    seen.push_back(std::string(network) + " " + std::string(address));
    return {};
  };
  // "localhost" goes to the resolver; an IPv6 answer that nobody serves is passed over.
  auto c = d.DialContext(Context::Background(), "tcp", "localhost:" + std::to_string(e.port()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_THAT(seen, ::testing::Contains("tcp4 127.0.0.1:" + std::to_string(e.port())));

  d.Control = [](std::string_view, std::string_view, NativeSocket) -> Status { return Fail("refused by the hook"); };
  auto hooked = d.DialContext(Context::Background(), "tcp4", e.address());
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().message(), "dial tcp " + e.address() + ": refused by the hook");

  auto refused = DialContext(Context::Background(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(refused);
#ifdef _WIN32
  // Windows words the refusal itself, in the system's language.
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:1: connect: " + SystemErrorText(WSAECONNREFUSED));
#else
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
#endif
  EXPECT_TRUE(refused.error().Is(ErrorKind::Network));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto canceled = DialContext(ctx, "tcp", e.address());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(ErrCanceled));

  auto bad = DialContext(Context::Background(), "udp", "127.0.0.1:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dial udp 127.0.0.1:1: unknown network udp");
}

TEST(Dial, EndsAtItsTimeout) {
  testing::UnansweredListener l;
  ASSERT_TRUE(l.Full()) << "every connect was answered";
  Dialer d;
  d.Timeout = 200ms;
  auto start = Clock::now();
  auto c = d.DialContext(Context::Background(), "tcp", l.address());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded)) << c.error().message();
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(Conn, DeadlinesAndShutdownWakeABlockedRead) {
  Echo e;
  auto c = DialContext(Context::Background(), "tcp", e.address());
  ASSERT_TRUE(c);
  Conn& conn = **c;

  conn.SetReadDeadline(Clock::now() + 50ms);
  auto timedOut = readSome(conn);
  EXPECT_THAT(timedOut, ::testing::EndsWith(": i/o timeout"));
  char buf[4];
  auto r = conn.ReadSome(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));
  EXPECT_TRUE(r.error().Is(ErrorKind::Network));

  // A read with no deadline is woken by a deadline set from another thread.
  conn.SetReadDeadline(std::nullopt);
  std::thread mover([&] {
    std::this_thread::sleep_for(50ms);
    conn.SetReadDeadline(Clock::now());
  });
  r = conn.ReadSome(buf, sizeof buf);
  mover.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout));

  // And by Shutdown; later calls fail the same way.
  conn.SetReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    conn.Shutdown();
  });
  r = conn.ReadSome(buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().message();
  std::size_t written = 99;
  auto w = conn.WriteAll("x", &written);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrClosed));
  EXPECT_EQ(written, 0u);
}

TEST(HostPort, SplitAndJoin) {
  EXPECT_EQ(JoinHostPort("::1", "5432"), "[::1]:5432");
  EXPECT_EQ(JoinHostPort("db", "5432"), "db:5432");
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:4281", "127.0.0.1", "4281", nullptr},
      {"[::1]:5432", "::1", "5432", nullptr},
      {":8080", "", "8080", nullptr},
      {"localhost", nullptr, nullptr, "address localhost: missing port in address"},
      {"::1:5432", nullptr, nullptr, "address ::1:5432: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = SplitHostPort(tc.in);
    if (tc.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, tc.host);
    EXPECT_EQ(r->second, tc.port);
  }
  auto literal = LookupHost(Context::Background(), "::ffff:10.0.0.1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<std::string>{"10.0.0.1"});
}

}  // namespace
}  // namespace vorn::platform::net
