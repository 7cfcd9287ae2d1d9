#pragma once
// A scripted server for tests of what a real server cannot be made to do: broken frames,
// unknown messages, a connection that ends at a chosen point. It listens on 127.0.0.1, port 0;
// each accepted connection runs the script; what the client sent is recorded. Every wait is
// bounded, so a test that goes wrong fails instead of hanging.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/wait.h"
#include "platform/net/waker.h"

namespace drovik::fake {

// A message as the client sent it: type 0 for the startup-family packets.
struct Received {
  char type = 0;
  std::string body;
};

struct Step {
  enum class Kind { Expect, Send, AnswerSSL, Stall, Close, Reset } kind;
  char type = 0;                                     // Expect: the message type (0: startup packet)
  std::function<bool(const std::string&)> check;     // Expect: a body check, optional
  std::string bytes;                                 // Send: raw bytes
  std::chrono::milliseconds pause{0};                // Stall
};

inline Step expect(char type, std::function<bool(const std::string&)> check = {}) {
  return {Step::Kind::Expect, type, std::move(check), {}, {}};
}
inline Step sendBytes(std::string bytes) { return {Step::Kind::Send, 0, {}, std::move(bytes), {}}; }
inline Step answerSSLWithN() { return {Step::Kind::AnswerSSL, 0, {}, {}, {}}; }
inline Step stall(std::chrono::milliseconds d) { return {Step::Kind::Stall, 0, {}, {}, d}; }
inline Step closeConn() { return {Step::Kind::Close, 0, {}, {}, {}}; }
// Closes with a reset (RST) instead of an orderly end.
inline Step resetConn() { return {Step::Kind::Reset, 0, {}, {}, {}}; }

// --- message builders

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 8 & 0xff),
          static_cast<char>(v & 0xff)};
}
inline std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
inline std::string cstr(std::string_view s) { return std::string(s) + '\0'; }

// A framed message: type, length (itself and the body), body.
inline std::string message(char type, std::string_view body) {
  return std::string(1, type) + be32(static_cast<std::uint32_t>(body.size() + 4)) + std::string(body);
}
inline std::string authOK() { return message('R', be32(0)); }
inline std::string parameterStatus(std::string_view k, std::string_view v) { return message('S', cstr(k) + cstr(v)); }
inline std::string backendKeyData(std::uint32_t pid, std::uint32_t key) { return message('K', be32(pid) + be32(key)); }
inline std::string readyForQuery(char status = 'I') { return message('Z', std::string(1, status)); }
inline std::string commandComplete(std::string_view tag) { return message('C', cstr(tag)); }
inline std::string emptyQuery() { return message('I', ""); }

struct Column {
  std::string name;
  std::uint32_t oid = 25;
  std::int32_t mod = -1;
  std::int16_t format = 0;
};
inline std::string rowDescription(const std::vector<Column>& cols) {
  std::string body = be16(static_cast<std::uint16_t>(cols.size()));
  for (const auto& c : cols)
    body += cstr(c.name) + be32(0) + be16(0) + be32(c.oid) + be16(0xffff) + be32(static_cast<std::uint32_t>(c.mod)) +
            be16(static_cast<std::uint16_t>(c.format));
  return message('T', body);
}
inline std::string dataRow(const std::vector<std::optional<std::string>>& values) {
  std::string body = be16(static_cast<std::uint16_t>(values.size()));
  for (const auto& v : values) body += v ? be32(static_cast<std::uint32_t>(v->size())) + *v : be32(0xffffffff);
  return message('D', body);
}
inline std::string errorResponse(const std::vector<std::pair<char, std::string>>& fields) {
  std::string body;
  for (const auto& [c, v] : fields) body += std::string(1, c) + cstr(v);
  body += '\0';
  return message('E', body);
}
inline std::string serverError(std::string_view severity, std::string_view code, std::string_view msg) {
  return errorResponse({{'S', std::string(severity)}, {'C', std::string(code)}, {'M', std::string(msg)}});
}

// The usual answer to a startup packet: trust, a few parameters, key data, idle.
inline std::vector<Step> startupSteps() {
  return {expect(0), sendBytes(authOK() + parameterStatus("server_version", "9.2.4") +
                               parameterStatus("client_encoding", "UTF8") + backendKeyData(4242, 7) + readyForQuery())};
}

class FakeServer {
 public:
  // Every connection runs `script`. It listens on `address` (an IPv4 loopback address) and
  // `port` (0: one the system picks).
  explicit FakeServer(std::vector<Step> script, const char* address = "127.0.0.1", std::uint16_t port = 0)
      : script_(std::move(script)) {
#ifdef _WIN32
    vorn::platform::net::StartWinsock();
    fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
#else
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      closeSocket(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stop_.Signal();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) closeSocket(fd_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Problems the script met: an unexpected message, a failed check, a wait that ran out.
  std::vector<std::string> problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }
  // Waits (bounded) until the script of the last accepted connection has ended.
  bool waitDone(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (finished_ > 0 && finished_ == accepted_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static constexpr std::chrono::milliseconds kWait{5000};

 private:
  void problem(std::string p) {
    std::lock_guard lock(mu_);
    problems_.push_back(std::move(p));
  }

  static void closeSocket(int fd) { vorn::platform::net::CloseSocket(static_cast<vorn::platform::net::NativeSocket>(fd)); }

  static bool sendAll(int fd, const std::string& bytes) {
#ifdef _WIN32
    return ::send(fd, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
#else
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
#endif
  }

  // Waits for readability of fd or the stop signal; false on stop or time-out.
  bool waitReadable(int fd) {
    auto r = vorn::platform::net::WaitSocket(static_cast<vorn::platform::net::NativeSocket>(fd), {.Read = true}, &stop_,
                                             static_cast<int>(kWait.count()));
    return r && (r->Readable || r->Failed) && !r->Woken;
  }

  bool readFull(int fd, char* into, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
      if (!waitReadable(fd)) return false;
      auto got = ::recv(fd, into + have, static_cast<int>(n - have), 0);
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    return true;
  }

  // One message; the startup-family packets have no type byte.
  std::optional<Received> readMessage(int fd, bool startup) {
    Received r;
    char hdr[5];
    if (startup) {
      if (!readFull(fd, hdr, 4)) return std::nullopt;
    } else {
      if (!readFull(fd, hdr, 5)) return std::nullopt;
      r.type = hdr[0];
    }
    const char* lp = startup ? hdr : hdr + 1;
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<unsigned char>(lp[i]);
    if (len < 4 || len > (1u << 24)) return std::nullopt;
    r.body.resize(len - 4);
    if (!readFull(fd, r.body.data(), r.body.size())) return std::nullopt;
    return r;
  }

  void serve() {
    for (;;) {
      if (!waitReadable(fd_)) return;
#ifdef _WIN32
      int c = static_cast<int>(::accept(fd_, nullptr, nullptr));
#else
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
#endif
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        ++accepted_;
      }
      run(c);
      {
        std::lock_guard lock(mu_);
        ++finished_;
      }
    }
  }

  void run(int c) {
    bool startup = true;
    bool closed = false;
    for (const Step& s : script_) {
      switch (s.kind) {
        case Step::Kind::Expect: {
          auto m = readMessage(c, s.type == 0 && startup);
          if (!m) {
            problem(std::string("no message where '") + (s.type ? s.type : '0') + "' was expected");
            closeSocket(c);
            return;
          }
          record(*m);
          if (s.type == 0) startup = false;
          if (m->type != s.type) problem(std::string("got '") + m->type + "' where '" + s.type + "' was expected");
          if (s.check && !s.check(m->body)) problem(std::string("the body of '") + s.type + "' failed its check");
          break;
        }
        case Step::Kind::Send:
          if (!sendAll(c, s.bytes)) problem("a send failed");
          break;
        case Step::Kind::AnswerSSL: {
          auto m = readMessage(c, true);
          if (!m) {
            problem("no SSLRequest");
            closeSocket(c);
            return;
          }
          record(*m);
          sendAll(c, "N");
          break;
        }
        case Step::Kind::Stall: {
          // The stop signal's own handle, waited on for nothing but the signal.
          (void)vorn::platform::net::WaitSocket(stop_.handle(), {.Read = true}, nullptr, static_cast<int>(s.pause.count()));
          break;
        }
        case Step::Kind::Close:
          closeSocket(c);
          closed = true;
          break;
        case Step::Kind::Reset: {
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
          closeSocket(c);
          closed = true;
          break;
        }
      }
      if (closed) return;
    }
    // After the script: record what else the client sends until it closes.
    while (auto m = readMessage(c, false)) record(*m);
    closeSocket(c);
  }

  void record(Received m) {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(m));
  }

  std::vector<Step> script_;
  int fd_ = -1;
  vorn::platform::net::Waker stop_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::vector<std::string> problems_;
  int accepted_ = 0, finished_ = 0;
};

}  // namespace drovik::fake
