#pragma once
// A scripted release-channel server on 127.0.0.1:0, plain or over TLS with a self-signed
// certificate for 127.0.0.1 and localhost made in the process. Each path answers its script:
// a status, headers and a body, cut short, redirected or stalled; the server counts requests
// and body bytes sent. One exchange per connection.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/temp_dir_testing.h"
#include "platform/net/waker.h"

namespace vorn::testsupport {

struct Script {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int Repeat = 1;  // the body is sent this many times over, for large bodies held once
  // The announced Content-Length; nullopt announces the body's own size.
  std::optional<std::int64_t> Length;
  bool NoLength = false;            // no Content-Length: the body ends when the connection does
  std::optional<std::size_t> Cut;   // close after this many body bytes
  std::string Location;             // sent as the Location header when set
  bool Stall = false;               // read the request, then never answer
  bool HoldOpen = false;            // after the body, keep the connection open without a word
};

// What the server saw of one request.
struct Seen {
  std::string Target;  // as requested: path and query
  std::map<std::string, std::string> Headers;  // names in lower case
};

class ChannelServer {
 public:
  explicit ChannelServer(bool tls = false);
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  // Scripts match the request's path without its query.
  void On(const std::string& path, Script script);
  int Port() const { return port_; }
  bool TLS() const { return tls_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string Origin(const std::string& host = "127.0.0.1") const;
  // A PEM file holding the certificate, for the client's CA file; empty for plain HTTP.
  const std::string& CAFile() const { return caFile_; }

  int Requests() const { return requests_.load(); }
  int Requests(const std::string& path) const;
  std::int64_t BodyBytesSent() const { return bodyBytes_.load(); }
  std::vector<Seen> SeenRequests() const;

  struct TLSState;  // opaque

 private:
  void acceptLoop();
  void serve(int fd);

  bool tls_;
  int listenFd_ = -1;
  vorn::platform::net::Waker wake_;
  vorn::platform::fs::testing::TempDir temp_{"vorn-channel"};  // the TLS server's files
  int port_ = 0;
  std::string dir_, caFile_;
  std::unique_ptr<TLSState> tlsState_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::int64_t> bodyBytes_{0};
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> perPath_;
  std::vector<Seen> seen_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A throwaway ed25519 key pair made in the test process.
class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;
  const std::string& PublicKey() const { return public_; }  // 32 raw bytes
  std::string Sign(std::string_view message) const;         // 64 raw bytes

 private:
  void* key_ = nullptr;
  std::string public_;
};

}  // namespace vorn::testsupport
