/*
 * Runs a small HTTP/1.1 server on its own threads for tests and makes signing keys for them. The
 * constructor binds a loopback socket, prepares the TLS certificate if asked, and starts the
 * accept thread, which gives each connection a thread in serve(). That thread reads one request
 * head, records it, copies the path's script and plays it back. Scripts, per-path counts, seen
 * requests and the thread list share mu_, while stopping_ and the totals are atomic. The
 * destructor wakes the acceptor, joins it, then joins the connection threads, whose waits check
 * stopping_.
 */
#include "support/channel_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/net/conn.h"
#include "platform/net/wait.h"

namespace vorn::testsupport {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("channel server: ") + what);
}

// The certificate is given as both issuer and subject because it signs itself. X509_add_ext stores
// a copy, so the extension made here must still be freed; -1 appends it after those already there.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// One byte stream, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  // SSL_shutdown sends the close alert that marks an orderly end. SSL_free leaves a descriptor set
  // through SSL_set_fd open, so the socket is closed separately, and last.
  ~Conn() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    vorn::platform::net::CloseSocket(static_cast<vorn::platform::net::NativeSocket>(fd));
  }
  long read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : ::recv(fd, buf, n, 0); }
  // One send may take only part of the data, so the rest is offered again until none is left. On
  // POSIX, MSG_NOSIGNAL makes a plain send to a closed peer return an error instead of raising
  // SIGPIPE, which would end the test program.
  bool write(std::string_view data) {
    while (!data.empty()) {
      long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
#ifdef _WIN32
                   : ::send(fd, data.data(), static_cast<int>(data.size()), 0);
#else
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
#endif
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

struct ChannelServer::TLSState {
  SSL_CTX* ctx = nullptr;
  ~TLSState() { SSL_CTX_free(ctx); }
};

ChannelServer::ChannelServer(bool tls) : tls_(tls) {
#ifdef _WIN32
  vorn::platform::net::StartWinsock();
  listenFd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
#else
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  check(listenFd_ >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  check(::listen(listenFd_, 64) == 0, "listen");
  // The bind asked for port 0, so the system chose one; it has to be read back before Origin() can
  // name it.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  check(wake_.valid(), "waker");

  if (tls_) {
    check(temp_.created(), "temporary folder");
    dir_ = temp_.path();
    caFile_ = dir_ + "/ca.pem";
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "key");
    X509* cert = X509_new();
    // X.509 counts versions from zero: 2 means version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until 24 hours from now, both relative to the current time.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject makes the certificate self-signed; with CA:TRUE below, a client can
    // load the same certificate as its trust anchor.
    X509_set_issuer_name(cert, name);
    addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
    FILE* f = std::fopen(caFile_.c_str(), "w");
    check(f != nullptr, "ca file");
    PEM_write_X509(f, cert);
    std::fclose(f);
    tlsState_ = std::make_unique<TLSState>();
    tlsState_->ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so the local ones are
    // released below.
    check(SSL_CTX_use_certificate(tlsState_->ctx, cert) == 1, "use certificate");
    check(SSL_CTX_use_PrivateKey(tlsState_->ctx, key) == 1, "use key");
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Started last, since the thread uses the listening socket and the TLS context at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ChannelServer::~ChannelServer() {
  // Set before the signal, so that the acceptor finds it true when it wakes.
  stopping_ = true;
  wake_.Signal();
  acceptor_.join();
  // With the acceptor joined, no thread can be added any more. The list is moved out so that the
  // joins happen without mu_: a connection thread may still need that lock to record its request,
  // and joining it while holding the lock would deadlock.
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
  vorn::platform::net::CloseSocket(static_cast<vorn::platform::net::NativeSocket>(listenFd_));
}

// A second call for the same path replaces its script. A request already being answered keeps the
// copy it took.
void ChannelServer::On(const std::string& path, Script script) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(script);
}

std::string ChannelServer::Origin(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

int ChannelServer::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = perPath_.find(path);
  return it == perPath_.end() ? 0 : it->second;
}

std::vector<Seen> ChannelServer::SeenRequests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void ChannelServer::acceptLoop() {
  for (;;) {
    auto ready = vorn::platform::net::WaitSocket(static_cast<vorn::platform::net::NativeSocket>(listenFd_),
                                                 {.Read = true}, &wake_, -1);
    if (!ready) continue;
    if (stopping_) return;
    if (!ready->Readable) continue;
#ifdef _WIN32
    int fd = static_cast<int>(::accept(listenFd_, nullptr, nullptr));
#else
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
#endif
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // A thread for each connection lets a stalled or held-open one wait without blocking the
    // others.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void ChannelServer::serve(int fd) {
  Conn c{fd};
  // A read that waits at most 100 ms at a time, so that a stop is noticed.
#ifdef _WIN32
  DWORD tv = 100;
#else
  timeval tv{0, 100000};
#endif
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
  if (tls_) {
    c.ssl = SSL_new(tlsState_->ctx);
    SSL_set_fd(c.ssl, fd);
    int rc;
    // A receive timeout can surface here as SSL_ERROR_WANT_READ; the handshake is then tried again
    // unless the server is stopping.
    while ((rc = SSL_accept(c.ssl)) <= 0) {
      int e = SSL_get_error(c.ssl, rc);
      if (stopping_ || (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)) {
        ERR_clear_error();
        return;
      }
    }
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The size is tested before each read of up to 4096 bytes, so head can reach 69632 bytes at
    // most.
    if (stopping_ || head.size() > 65536) return;
    long n = c.read(buf, sizeof buf);
    if (n > 0) {
      head.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (!c.ssl && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;
    } else if (c.ssl && SSL_get_error(c.ssl, static_cast<int>(n)) != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
  }
  Seen seen;
  std::size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // The target lies between the first and the last space. For "GET /a?b=1 HTTP/1.1" these are at 3
  // and 10, which gives the six characters "/a?b=1". A line with fewer than two spaces is dropped
  // unanswered.
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  seen.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t pos = lineEnd + 2; pos < head.size();) {
    std::size_t end = head.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string field = head.substr(pos, end - pos);
    std::size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::string key = field.substr(0, colon);
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::string value = field.substr(colon + 1);
      // A value of spaces alone yields npos here, which erases it all and leaves an empty string.
      // When a header name repeats, the last value wins.
      value.erase(0, value.find_first_not_of(' '));
      seen.Headers[key] = value;
    }
    pos = end + 2;
  }
  std::string path = seen.Target.substr(0, seen.Target.find('?'));
  Script s;
  bool found;
  {
    // Recording and lookup share one lock, and the script is copied so that sending needs none.
    // This comes before any answer, so a client holding its response finds the request in the
    // per-path count, even for a path without a script.
    std::lock_guard lock(mu_);
    ++perPath_[path];
    seen_.push_back(seen);
    auto it = scripts_.find(path);
    found = it != scripts_.end();
    if (found) s = it->second;
  }
  ++requests_;
  if (!found) {
    s.Status = 404;
    s.Body = "not found\n";
  }
  if (s.Stall) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(s.Status) + " " + reason(s.Status) + "\r\n";
  for (const auto& [k, v] : s.Headers) out += k + ": " + v + "\r\n";
  if (!s.Location.empty()) out += "Location: " + s.Location + "\r\n";
  // Widened before multiplying: a 1 MiB body repeated 4096 times is 4294967296 bytes, too many for
  // 32 bits.
  const std::int64_t total = static_cast<std::int64_t>(s.Body.size()) * s.Repeat;
  // Cut does not alter the announced length: a 10-byte body with Cut 4 announces 10 and sends 4,
  // so the client sees a truncated response.
  if (!s.NoLength) out += "Content-Length: " + std::to_string(s.Length ? *s.Length : total) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!c.write(out)) return;
  std::int64_t left = s.Cut ? std::min<std::int64_t>(static_cast<std::int64_t>(*s.Cut), total) : total;
  // In pieces, so that a client that gives up stops the count early.
  for (std::int64_t at = 0; left > 0 && !stopping_;) {
    // Wraps around the stored body. With 100000 bytes sent twice, the pieces are 65536, 34464,
    // 65536 and 34464. An empty body makes left zero, so this modulo never divides by zero.
    std::size_t offset = static_cast<std::size_t>(at % static_cast<std::int64_t>(s.Body.size()));
    std::string_view piece = std::string_view(s.Body).substr(offset, 65536);
    if (static_cast<std::int64_t>(piece.size()) > left) piece = piece.substr(0, static_cast<std::size_t>(left));
    if (!c.write(piece)) return;
    // Counted once the whole piece is written, which does not mean that the client has read it.
    bodyBytes_ += static_cast<std::int64_t>(piece.size());
    at += static_cast<std::int64_t>(piece.size());
    left -= static_cast<std::int64_t>(piece.size());
  }
  while (s.HoldOpen && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (s.Cut && c.ssl) {
    // A cut is an abrupt end: no TLS close alert.
    SSL_free(c.ssl);
    // Null keeps ~Conn from shutting down or freeing the session again; it still closes the
    // socket.
    c.ssl = nullptr;
  }
}

TestSigningKey::TestSigningKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  check(key != nullptr, "ed25519 key");
  key_ = key;
  unsigned char pub[32];
  // In and out: the buffer's size going in, the key's length coming back.
  size_t len = sizeof pub;
  check(EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == 32, "public key");
  public_.assign(reinterpret_cast<char*>(pub), len);
}

TestSigningKey::~TestSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestSigningKey::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // No digest is named because Ed25519 does its own hashing; it also needs the one-shot
  // EVP_DigestSign instead of update calls. The context is freed before the check, which may
  // throw.
  bool ok = EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_), nullptr) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  check(ok && len == 64, "sign");
  return std::string(reinterpret_cast<char*>(sig), len);
}

}  // namespace vorn::testsupport
