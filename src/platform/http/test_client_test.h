/*
 * Runs a real server inside the test process and talks to it over a blocking loopback socket.
 * Start listens, records the address and leaves Serve on its own thread; a test then connects a
 * client to that address. Request bytes go out exactly as given, and replies collect in buf_, from
 * which Read cuts one response at a time, leaving surplus bytes for the next call. ReadSome and
 * ClosedWithin take bytes straight from the socket and don't look at buf_, so mixing them with
 * Read can split a response.
 */
#pragma once
// Test support: a server on 127.0.0.1 port 0 and a raw-socket client that speaks HTTP/1.1 by hand.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/net/conn.h"
#include "platform/net/wait.h"

namespace vorn::platform::http::testing {

using namespace std::chrono_literals;

class RawClient {
 public:
  explicit RawClient(const std::string& addr, int rcvbuf = 0) {
    auto hp = net::SplitHostPort(addr);
#ifdef _WIN32
    net::StartWinsock();
#endif
    fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    // Set before connect, because TCP agrees on its window scale during the handshake.
    if (rcvbuf > 0) SetReceiveBuffer(rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
    ::inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  bool connected() const { return connected_; }
  // Lets a client that held back its reads take what is queued quickly again.
  void SetReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  }
  ~RawClient() { Close(); }
  // Resetting fd_ makes a second call harmless, so a test may close early and still let the
  // destructor run.
  void Close() {
    if (fd_ >= 0) net::CloseSocket(static_cast<net::NativeSocket>(fd_));
    fd_ = -1;
  }

  // send() may take only part of the data, so the loop drops what was taken and offers the rest.
  bool Send(std::string_view data) {
    while (!data.empty()) {
#ifdef _WIN32
      int n = ::send(fd_, data.data(), static_cast<int>(data.size()), 0);
#else
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
#endif
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads whatever arrives within `wait`; nullopt once the server has closed and nothing is left.
  std::optional<std::string> ReadSome(std::chrono::milliseconds wait) {
    auto ready = net::WaitSocket(static_cast<net::NativeSocket>(fd_), {.Read = true}, nullptr,
                                 static_cast<int>(wait.count()));
    // An empty string means nothing came in time, or the wait itself failed; callers tell it from
    // nullopt, which means closed.
    if (!ready || !ready->any()) return std::string();
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed just like an orderly end.
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // True when the server closes the connection within `wait` (data before the end is dropped).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Less than a millisecond left truncates to 0; the floor of 1ms keeps the loop from
      // spinning.
      auto got = ReadSome(std::max(left, 1ms));
      if (!got) return true;
    }
    return false;
  }

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool chunked = false;
  };

  // One response: header, then the body by Content-Length, chunks, or to the end of the stream.
  std::optional<Response> Read(std::chrono::milliseconds wait = 5s, bool head = false) {
    // One deadline covers the whole response, so a server trickling bytes can't extend the wait.
    auto until = std::chrono::steady_clock::now() + wait;
    auto fill = [&]() -> bool {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto got = ReadSome(left);
      if (!got || got->empty()) {
        eof_ = !got;
        return false;
      }
      buf_ += *got;
      return true;
    };
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t sp = head_text.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8, so the code is the three characters from 9.
    r.status = std::stoi(head_text.substr(sp + 1, 3));
    std::size_t pos = head_text.find("\r\n");
    while (pos != std::string::npos) {
      std::size_t next = head_text.find("\r\n", pos + 2);
      // pos is the line break before this header. With breaks at 15 and 21 the line starts at 17
      // and is 21 - 15 - 2 = 4 long; the last line has no break after it and runs to the end.
      std::string line = head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps only its last value.
      r.headers[name] = value;
      pos = next;
    }
    // These carry no body whatever their headers say; `head` marks the answer to a HEAD request,
    // whose Content-Length would otherwise be waited for in vain.
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (r.headers.count("content-length")) {
      std::size_t n = std::stoul(r.headers["content-length"]);
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (r.headers["transfer-encoding"] == "chunked") {
      r.chunked = true;
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        // Size line, its break, data and closing break: "5\r\nhello\r\n" has le = 1 and needs 1 +
        // 2 + 5 + 2 = 10 bytes.
        while (buf_.size() < le + 2 + size + 2)
          if (!fill()) return std::nullopt;
        r.body += buf_.substr(le + 2, size);
        buf_.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill()) {
      }
      r.body = buf_;
      buf_.clear();
    }
    return r;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool connected_ = false;
};

// A server on an ephemeral loopback port with the handler of the test.
class ServerFixture : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function; server_ is then still null and TearDown skips the
  // shutdown.
  void Start(Handler h, ServerOptions opts = {}) {
    opts.handler = std::move(h);
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().message();
    // Port 0 has become a real port by now; it is read before the listener moves into the thread.
    addr_ = (*l)->Addr();
    server_ = std::make_unique<Server>(std::move(opts));
    serving_ = std::thread([this, l = std::move(*l)]() mutable { result_ = server_->Serve(std::move(l)); });
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      // result_ is written by the serving thread, so it may be read only after the join.
      serving_.join();
      ASSERT_FALSE(result_.has_value());
      EXPECT_TRUE(result_.error().Is(ErrServerClosed)) << result_.error().message();
      server_.reset();
    }
  }
  std::string addr_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Status result_;
};

inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

}  // namespace vorn::platform::http::testing
