#pragma once
// Test support: a loopback address whose next connect stays unanswered, for dials that must
// end by their timeout or context without any traffic leaving the machine. A listener that
// never accepts is filled up to its backlog; the system then drops the next handshake, and that
// connect waits.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"

namespace vorn::platform::net::testing {

class UnansweredListener {
 public:
  UnansweredListener() {
#ifdef _WIN32
    StartWinsock();
#endif
    s_ = static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if (::bind(s_, sa, sizeof a) != 0 || ::getsockname(s_, sa, &len) != 0 || ::listen(s_, 1) != 0) return;
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Dialer quick;
    quick.Timeout = std::chrono::milliseconds(300);
    for (int i = 0; i < 16; ++i) {
      auto c = quick.DialContext(Context::Background(), "tcp", address_);
      if (!c) {
        full_ = c.error().Is(ErrDeadlineExceeded);
        return;
      }
      queued_.push_back(std::move(*c));
    }
  }
  ~UnansweredListener() {
    queued_.clear();
    CloseSocket(s_);
  }
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  // Whether a connect to address() now waits unanswered.
  bool Full() const { return full_; }
  const std::string& address() const { return address_; }

 private:
  NativeSocket s_;
  std::string address_;
  std::vector<std::unique_ptr<Conn>> queued_;
  bool full_ = false;
};

}  // namespace vorn::platform::net::testing
