// TLS settings without a server, and the one TLS failure a real server here cannot be made to
// send: a handshake-failure alert.
#include "drovik/tls.h"

#include <openssl/ssl.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovik/connect.h"
#include "drovik/fake_server_test.h"
#include "platform/fs/fs.h"

namespace drovik {
namespace {

using vorn::platform::Context;

TEST(ConfigTLS, VariantsAndSettingErrors) {
  // A missing CA file is reported in the file system's own words, which differ per system.
  auto missing = vorn::platform::fs::ReadFile("/nonexistent/ca.crt");
  ASSERT_FALSE(missing);
  const std::string unreadable = "unable to read CA file: " + missing.error().message();
  const struct {
    Settings settings;
    std::string variants;  // "tls"/"plain" in order, or the error text
  } cases[] = {
      {{{"sslmode", "disable"}, {"sslrootcert", "/nonexistent/ca.crt"}}, "plain"},
      {{{"sslmode", "prefer"}, {"sslrootcert", "/nonexistent/ca.crt"}},
       unreadable},
      {{}, "tls plain"},
      {{{"sslmode", "allow"}}, "plain tls"},
      {{{"sslmode", "require"}}, "tls"},
      {{{"sslmode", "verify-full"}}, "tls"},
      {{{"sslmode", "Require"}}, "drovik: sslmode is invalid"},
      {{{"sslmode", "require"}, {"sslcert", "/x.crt"}}, "drovik: both \"sslcert\" and \"sslkey\" are required"},
      {{{"sslmode", "require"}, {"sslinline", "true"}, {"sslrootcert", "not pem"}},
       "drovik: couldn't parse pem in sslrootcert"},
      {{{"sslmode", "require"}, {"sslinline", "true"}, {"sslcert", "x"}, {"sslkey", "no block"}},
       "drovik: ssh: no key found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.variants);
    auto v = configTLS(tc.settings, "db1");
    if (!v) {
      EXPECT_EQ(v.error().message(), tc.variants);
      if (tc.variants == unreadable) {
        EXPECT_TRUE(v.error().Is(vorn::platform::fs::ErrNotExist));
      }
      continue;
    }
    std::string got;
    for (const auto& t : *v) got += std::string(got.empty() ? "" : " ") + (t ? "tls" : "plain");
    EXPECT_EQ(got, tc.variants);
    for (const auto& t : *v)
      if (t && tc.settings.contains("sslmode") && tc.settings.at("sslmode") == "verify-full") {
        EXPECT_EQ(t->ServerName, "db1");
        EXPECT_FALSE(t->InsecureSkipVerify);
      }
  }
}

#ifndef _WIN32
// A server that agrees to TLS and then can use no cipher suite the client offers: it answers
// the client's hello with a handshake-failure alert. (A raw POSIX server; the Windows build
// leaves this case out.)
class alertServer {
 public:
  alertServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~alertServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char req[8];
    if (::recv(c, req, 8, MSG_WAITALL) == 8 && ::send(c, "S", 1, MSG_NOSIGNAL) == 1) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      // TLS 1.2 with an ECDSA suite but no certificate: no suite can be used.
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c);
      (void)SSL_accept(ssl);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
    ::close(c);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(StartTLS, AHandshakeFailureAlertIsABadConnection) {
  alertServer s;
  auto cfg = ParseConfig("host=127.0.0.1 port=" + std::to_string(s.port()) + " user=u sslmode=require");
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto c = NewConnectorConfig(*cfg).Connect(Context::Background());
  ASSERT_FALSE(c);
  // "remote error: handshake failure" is the bad-connection error, so the pool may try again.
  EXPECT_TRUE(c.error().Is(vorn::platform::ErrBadConn)) << c.error().message();
}
#endif

}  // namespace
}  // namespace drovik
