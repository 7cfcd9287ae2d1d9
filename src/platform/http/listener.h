#pragma once
// TCP listening sockets; host:port texts are net's (SplitHostPort, JoinHostPort).
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace vorn::platform::http {

class Server;

// A listening TCP socket. Close wakes a Server blocked accepting on it.
class Listener {
 public:
  // "127.0.0.1:4281", "[::1]:0", ":8080" (every address); port 0 takes a free port.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address as host:port, the real port when 0 was asked for.
  std::string Addr() const;
  void Close();

 private:
  friend class Server;

  explicit Listener(int fd);
  // A connected socket (non-blocking), -1 after wake(), net::ErrClosed once closed, or the
  // system's error. A shortage of descriptors or buffers is waited out (5 ms, doubling up to
  // 1 s, or until wake()) and accepting goes on; an error that concerns only the connection
  // being accepted is skipped.
  Result<int> accept();
  // Makes a blocked or the next accept return -1, so that the server can tend its connections.
  void wake();

  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vorn::platform::http
