// TLS variants, client settings and the switch to TLS, on OpenSSL 3. The TLS stream runs over
// the deadline socket through memory buffers: OpenSSL never touches the socket, so deadlines,
// Shutdown and one reader beside one writer work as on the plain socket.
#include "drovik/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "drovik/conn.h"
#include "drovik/errors.h"
#include "platform/fs/fs.h"
#include "platform/net/ip.h"
#include "platform/process/user.h"
#include "platform/text/encoding.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"

namespace drovik {

using PError = vorn::platform::Error;
using vorn::platform::Fail;
using vorn::platform::Result;
using vorn::platform::Sprintf;
using vorn::platform::Status;
namespace net = vorn::platform::net;
namespace text = vorn::platform::text;

// sslClientCertificates passes this one on unchanged, while other decryption failures are put into
// a new message, so callers can recognise a wrong password.
const PError ErrIncorrectPassword = PError::Sentinel("x509: decryption password incorrect");
const PError ErrSSLNotAllowed =
    PError::Sentinel("drovik: SSL is not enabled on the server", vorn::platform::ErrorKind::SSLNotSupported);

// Loads the system's roots into `store` (OpenSSL's default paths, or the Windows ROOT store).
bool loadSystemRoots(X509_STORE* store);

namespace {

// Marks an error of the handshake, so the startup write reports it in its own words rather
// than as a write that may be retried.
const PError errHandshake = PError::Sentinel("tls handshake");

// Carries the C free function in the deleter's type, so no function pointer has to be stored or
// passed when a smart pointer is made.
template <class T, void (*F)(T*)>
struct freer {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, freer<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;

// The BIO reads the caller's bytes in place, without a copy, so data must outlive it.
BIOPtr memBIO(std::string_view data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// OpenSSL must never ask for a password on a terminal.
int noPassword(char*, int, int, void*) { return -1; }

// Takes the newest error and then empties the thread's queue, since SSL_get_error also looks at
// that queue and would blame a later call for an old entry.
std::string lastOpenSSLError() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r ? r : "unknown error";
}

// Every certificate of the PEM data, in order; blocks of other types are skipped.
std::vector<X509Ptr> pemCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  // A certificate that cannot be parsed ends the loop just as the end of the data does; those read
  // before it are kept.
  BIOPtr bio = memBIO(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)) out.emplace_back(x);
  // Running out of PEM blocks is itself queued as an error, so the queue is emptied even after
  // success.
  ERR_clear_error();
  return out;
}

// A decoded PEM block: the label after BEGIN, the "Name: value" lines ahead of the data, and the
// data after base64 decoding.
struct pemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};

// The first PEM block of the data.
std::optional<pemBlock> firstPEMBlock(std::string_view data) {
  // Each pass shortens data before it can continue, so the loop ends, and a malformed block gives
  // way to a later one.
  while (true) {
    std::size_t begin = data.find("-----BEGIN ");
    if (begin == std::string_view::npos) return std::nullopt;
    // 11 is the length of "-----BEGIN ".
    data.remove_prefix(begin + 11);
    std::size_t close = data.find("-----");
    std::size_t eol = data.find('\n');
    // The dashes that close the label must be on the BEGIN line itself.
    if (close == std::string_view::npos || (eol != std::string_view::npos && close > eol)) continue;
    pemBlock b;
    b.type = std::string(data.substr(0, close));
    data.remove_prefix(close + 5);
    std::string endLine = "-----END " + b.type + "-----";
    std::size_t end = data.find(endLine);
    // Without its END line the block is given up, and the search resumes just after its BEGIN
    // line.
    if (end == std::string_view::npos) continue;
    std::string_view body = data.substr(0, end);
    std::string base64;
    bool inHeaders = true;
    bool ok = true;
    while (!body.empty()) {
      std::size_t nl = body.find('\n');
      std::string_view line = text::TrimSpace(body.substr(0, nl));
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
      // Base64 has no colon, so a colon marks a header line. A blank line after at least one
      // header, or the first line of data, ends the headers; from then on lines are joined without
      // being looked at.
      if (inHeaders) {
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          b.headers.emplace_back(std::string(text::TrimSpace(line.substr(0, colon))),
                                 std::string(text::TrimSpace(line.substr(colon + 1))));
          continue;
        }
        if (line.empty() && !b.headers.empty()) {
          inHeaders = false;
          continue;
        }
        if (!line.empty()) inHeaders = false;
      }
      base64 += line;
    }
    auto bytes = text::Base64Decode(base64);
    if (!bytes) ok = false;
    if (!ok) {
      data.remove_prefix(end + endLine.size());
      continue;
    }
    b.bytes = std::move(*bytes);
    return b;
  }
}

// Writes no headers, so a decrypted key comes out as an ordinary unencrypted block. Lines hold 64
// characters: 100 bytes become 136 characters, on lines of 64, 64 and 8.
std::string encodePEM(const std::string& type, std::string_view bytes) {
  std::string b64 = text::Base64Encode(bytes);
  std::string out = "-----BEGIN " + type + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + type + "-----\n";
  return out;
}

// The result points into b and lasts as long as b does; null when there is no such header. Names
// are compared with case.
const std::string* header(const pemBlock& b, std::string_view name) {
  for (const auto& [k, v] : b.headers)
    if (k == name) return &v;
  return nullptr;
}

// The legacy PEM encryption a "DEK-Info" header names: the key from the password and the first
// eight bytes of the IV by OpenSSL's MD5 key derivation, then CBC with PKCS#7 padding.
Result<std::string> decryptLegacyPEM(const pemBlock& b, std::string_view password) {
  // The header must exist: callers check for it first, as sslClientCertificates does.
  const std::string& dek = *header(b, "DEK-Info");
  std::size_t comma = dek.find(',');
  if (comma == std::string::npos) return Fail("x509: malformed DEK-Info header");
  std::string name = dek.substr(0, comma);
  // Only these names reach OpenSSL. DES-CBC lives in OpenSSL 3's legacy provider; where that is
  // not loaded, the fetch gives null and ends in the same error as an unknown name.
  static constexpr std::string_view known[] = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
  bool ok = false;
  for (auto k : known) ok = ok || k == name;
  EVP_CIPHER* cipher = ok ? EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr) : nullptr;
  if (!cipher) {
    ERR_clear_error();
    return Fail("x509: unknown encryption mode");
  }
  std::unique_ptr<EVP_CIPHER, freer<EVP_CIPHER, EVP_CIPHER_free>> own(cipher);
  // The IV is written in hex after the comma: 32 digits for the 16 bytes of AES, 16 digits for the
  // 8 bytes of DES. The key derivation below reads eight bytes of it as salt, hence the lower
  // limit.
  auto iv = text::HexDecode(dek.substr(comma + 1));
  int ivLen = EVP_CIPHER_get_iv_length(cipher);
  int blockLen = EVP_CIPHER_get_block_size(cipher);
  if (!iv || static_cast<int>(iv->size()) != ivLen || ivLen < 8)
    return Fail("x509: incorrect IV size");
  // CBC works on whole blocks, and the padding takes at least one byte, so even an empty plaintext
  // fills a block.
  if (b.bytes.empty() || b.bytes.size() % static_cast<std::size_t>(blockLen) != 0)
    return Fail("x509: encrypted PEM data is not a multiple of the block size");
  unsigned char key[EVP_MAX_KEY_LENGTH];
  const EVP_MD* md5 = EVP_md5();
  // One round of hashing. The last argument is null because the IV comes from the header and is
  // not derived.
  if (EVP_BytesToKey(cipher, md5, reinterpret_cast<const unsigned char*>(iv->data()),
                     reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()), 1, key,
                     nullptr) <= 0)
    return Fail("x509: key derivation failed");
  std::unique_ptr<EVP_CIPHER_CTX, freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
  // Room for one block more than the input, as the decryption calls may need it; the string is cut
  // to its real length at the end.
  std::string out(b.bytes.size() + static_cast<std::size_t>(blockLen), '\0');
  int n1 = 0, n2 = 0;
  bool done = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher, key, reinterpret_cast<const unsigned char*>(iv->data()),
                                         nullptr) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                                reinterpret_cast<const unsigned char*>(b.bytes.data()),
                                static_cast<int>(b.bytes.size())) == 1;
  // The key is wiped before the outcome is looked at, so the failure return below is covered too.
  OPENSSL_cleanse(key, sizeof key);
  // A wrong password shows as bad padding.
  if (!done || EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    ERR_clear_error();
    return Fail(ErrIncorrectPassword);
  }
  // With 16-byte blocks, 48 bytes that end in 5 bytes of padding give n1 = 32 and n2 = 11, so 43
  // bytes remain.
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// Empty when the user or the home folder is unknown, which sslClientCertificates takes as no
// client certificate. A home of "/home/u" gives "/home/u/.postgresql/postgresql.crt".
std::string homeFile(std::string_view name) {
  auto user = vorn::platform::process::CurrentUser();
  if (!user || user->HomeDir.empty()) return {};
  std::string dir = user->HomeDir;
#ifdef _WIN32
  const char sep = '\\';
#else
  const char sep = '/';
#endif
  if (dir.back() != '/' && dir.back() != sep) dir += sep;
  return dir + ".postgresql" + sep + std::string(name);
}

// A missing setting and an empty one look the same here; where they must differ, as for
// sslpassword, the caller uses find.
std::string get(const Settings& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

}  // namespace

// The OpenSSL side of a TLSConfig. buildContext makes ctx from the other fields, so they must be
// filled before it runs.
struct TLSConfig::state {
  std::vector<X509Ptr> roots;  // empty: the system's roots
  // buildContext chooses between roots and the system's store by this flag.
  bool haveRoots = false;
  std::vector<X509Ptr> chain;  // the client certificate first
  PKeyPtr key;
  std::unique_ptr<SSL_CTX, freer<SSL_CTX, SSL_CTX_free>> ctx;
};

namespace {

// Creates the state on first use. A config that never came through here has a null impl, which
// startTLS turns down.
TLSConfig::state& stateOf(TLSConfig& tls) {
  if (!tls.impl) tls.impl = std::make_shared<TLSConfig::state>();
  return *tls.impl;
}

Status buildContext(TLSConfig& tls) {
  auto& st = stateOf(tls);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Fail(fmterrorf("tls: %s", lastOpenSSLError()));
  st.ctx.reset(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx, noPassword);
  // verify-full gets here by clearing InsecureSkipVerify, verify-ca and require with a root by
  // setting verifyCA. This covers the certificate chain; the host name is checked in tlsConn, when
  // ServerName is set.
  const bool verify = tls.verifyCA || !tls.InsecureSkipVerify;
  if (verify) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (st.haveRoots) {
      // The store takes its own reference to each certificate, so st.roots keeps its own.
      for (auto& x : st.roots) X509_STORE_add_cert(store, x.get());
    } else {
      loadSystemRoots(store);
    }
    ERR_clear_error();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (st.key && !st.chain.empty()) {
    if (SSL_CTX_use_certificate(ctx, st.chain[0].get()) != 1 || SSL_CTX_use_PrivateKey(ctx, st.key.get()) != 1)
      return Fail(fmterrorf("tls: %s", lastOpenSSLError()));
    // The first certificate is the client's own, set above; the rest go along as its chain, each
    // with a reference of its own.
    for (std::size_t i = 1; i < st.chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, st.chain[i].get());
  }
  return {};
}

}  // namespace

// Loads the client certificate and key, from files or from the settings themselves when sslinline
// is "true". No certificate is no error: the connection then goes without one. Once a certificate
// is found, an unreadable, undecodable or mismatched key is an error.
Status sslClientCertificates(TLSConfig& tls, const Settings& settings) {
  std::string certData, keyData;
  if (get(settings, "sslinline") != "true") {
    std::string certPath = get(settings, "sslcert"), keyPath = get(settings, "sslkey");
    if (certPath.empty()) certPath = homeFile("postgresql.crt");
    if (keyPath.empty()) keyPath = homeFile("postgresql.key");
    if (certPath.empty()) return {};
    auto cert = vorn::platform::fs::ReadFile(certPath);
    if (!cert) {
      // Only a missing certificate file is passed over; a file that exists but cannot be read is
      // reported.
      if (cert.error().Is(vorn::platform::fs::ErrNotExist)) return {};
      return Fail(cert.error());
    }
    auto key = vorn::platform::fs::ReadFile(keyPath);
    if (!key) return Fail(key.error());
    certData = std::move(*cert);
    keyData = std::move(*key);
  } else {
    certData = get(settings, "sslcert");
    if (certData.empty()) return {};
    keyData = get(settings, "sslkey");
  }

  auto block = firstPEMBlock(keyData);
  if (!block) return Fail(fmterrorf("ssh: no key found"));
  std::string keyPEM = keyData;
  // Only legacy PEM encryption has this header. An "ENCRYPTED PRIVATE KEY" block goes on to
  // PEM_read_bio_PrivateKey, where noPassword refuses and the key is rejected.
  if (header(*block, "DEK-Info")) {
    auto pw = settings.find("sslpassword");
    if (pw == settings.end()) return Fail(fmterrorf("sslpassword is invalid"));
    auto plain = decryptLegacyPEM(*block, pw->second);
    if (!plain) {
      if (plain.error() == ErrIncorrectPassword) return Fail(plain.error());
      return Fail(fmterrorf("ssl: cannot decode sslkeys: %s", plain.error().message()));
    }
    // Back to PEM under the same label, so encrypted and plain keys go through one parser below.
    keyPEM = encodePEM(block->type, *plain);
    OPENSSL_cleanse(plain->data(), plain->size());
  }

  auto chain = pemCertificates(certData);
  if (chain.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  BIOPtr bio = memBIO(keyPEM);
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  // This has to wait until the key is parsed, because the BIO reads straight from keyPEM.
  OPENSSL_cleanse(keyPEM.data(), keyPEM.size());
  if (!key) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in key input");
  }
  // The key is compared with the first certificate, so the client's own must come first in
  // sslcert.
  if (X509_check_private_key(chain[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  // Stored after every check has passed, so a failure leaves tls as it was.
  auto& st = stateOf(tls);
  st.chain = std::move(chain);
  st.key = std::move(key);
  return {};
}

// With sslinline, sslrootcert holds the PEM text itself; otherwise it is a path. Setting haveRoots
// makes these certificates replace the system's roots.
Status sslCertificateAuthority(TLSConfig& tls, const Settings& settings) {
  std::string root = get(settings, "sslrootcert");
  std::string pem;
  if (get(settings, "sslinline") == "true") {
    pem = root;
  } else {
    auto data = vorn::platform::fs::ReadFile(root);
    if (!data) return Fail(data.error());
    pem = std::move(*data);
  }
  auto certs = pemCertificates(pem);
  if (certs.empty()) return Fail(fmterrorf("couldn't parse pem in sslrootcert"));
  auto& st = stateOf(tls);
  st.roots = std::move(certs);
  st.haveRoots = true;
  return {};
}

// Turns the sslmode settings into an ordered list of variants, where null stands for a connection
// without TLS: "allow" gives {null, tls}, "prefer" {tls, null}, and the stricter modes TLS alone.
// An absent sslmode counts as "prefer".
Result<std::vector<std::shared_ptr<const TLSConfig>>> configTLS(const Settings& settings, const std::string& host) {
  std::string mode = get(settings, "sslmode");
  if (mode.empty()) mode = "prefer";
  if (mode == "disable") return std::vector<std::shared_ptr<const TLSConfig>>{nullptr};
  const bool inlinePEM = get(settings, "sslinline") == "true";
  const std::string root = get(settings, "sslrootcert");
  // Checked ahead of the client certificate so that a bad root file is reported in its own words;
  // sslCertificateAuthority reads the file again to store it.
  if (!inlinePEM && !root.empty()) {
    auto data = vorn::platform::fs::ReadFile(root);
    if (!data) return Fail(vorn::platform::Errorf("unable to read CA file: %w", data.error()));
    if (pemCertificates(*data).empty()) return Fail(fmterrorf("unable to add CA to cert pool"));
  }
  auto tls = std::make_shared<TLSConfig>();
  if (mode == "allow" || mode == "prefer") {
  } else if (mode == "require") {
    // With a root given, "require" also checks the chain, as "verify-ca" does.
    tls->verifyCA = !root.empty();
  } else if (mode == "verify-ca") {
    tls->verifyCA = true;
  } else if (mode == "verify-full") {
    tls->InsecureSkipVerify = false;
    tls->ServerName = host;
  } else {
    return Fail(fmterrorf("sslmode is invalid"));
  }
  // One without the other would pair a given file with a default one from the home folder.
  if ((get(settings, "sslcert").empty()) != (get(settings, "sslkey").empty()))
    return Fail(fmterrorf("both \"sslcert\" and \"sslkey\" are required"));
  if (auto st = sslClientCertificates(*tls, settings); !st) return Fail(st.error());
  if (!root.empty())
    if (auto st = sslCertificateAuthority(*tls, settings); !st) return Fail(st.error());
  // Last, because the context is made from the roots, chain and key loaded above.
  if (auto st = buildContext(*tls); !st) return Fail(st.error());
  std::shared_ptr<const TLSConfig> done = tls;
  if (mode == "allow") return std::vector<std::shared_ptr<const TLSConfig>>{nullptr, done};
  if (mode == "prefer") return std::vector<std::shared_ptr<const TLSConfig>>{done, nullptr};
  return std::vector<std::shared_ptr<const TLSConfig>>{done};
}

namespace {

// A TLS client over a deadline socket. OpenSSL works on two memory buffers; the socket is read
// and written outside its lock, so a blocked read never holds up a write.
class tlsConn final : public net::Conn {
 public:
  // Prepares the session without any traffic; the handshake runs on the first read or write. cfg
  // must hold a built context, which startTLS checks.
  tlsConn(std::unique_ptr<net::Conn> raw, const TLSConfig& cfg) : raw_(std::move(raw)) {
    ssl_ = SSL_new(cfg.impl->ctx.get());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty input buffer then means "try again" rather than end of stream, so OpenSSL reports
    // SSL_ERROR_WANT_READ and the loops call fill.
    BIO_set_mem_eof_return(rbio_, -1);
    // The session now owns both buffers, so the destructor frees ssl_ alone.
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    if (!cfg.ServerName.empty()) {
      std::string name = cfg.ServerName;
      // An IP address is matched against the certificate's address entries and is not sent as
      // server name, since that extension carries DNS names.
      if (net::ParseIP(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl_, name.c_str());
        SSL_set1_host(ssl_, name.c_str());
      }
    }
  }
  ~tlsConn() override { SSL_free(ssl_); }

  // Asks OpenSSL for cleartext and, while it has none, feeds it from the socket; one TLS record
  // may take several rounds. Returns 0 when the peer closes, by a TLS close message or by ending
  // the stream.
  Result<std::size_t> ReadSome(char* into, std::size_t n) override {
    if (auto st = handshake(); !st) return Fail(st.error());
    if (n == 0) return std::size_t{0};
    while (true) {
      std::size_t got = 0;
      int rc, err;
      {
        std::lock_guard lock(sslMu_);
        rc = SSL_read_ex(ssl_, into, n, &got);
        // Has to follow under the same lock and on the same thread, since it reads both the
        // session's state and the thread's error queue.
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      // Reading can make OpenSSL queue an answer, such as a key update; it goes out before this
      // thread may block in fill.
      if (auto st = flush(); !st) return Fail(st.error());
      if (rc == 1) return got;
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (err != SSL_ERROR_WANT_READ) return Fail(sslError(false));
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return std::size_t{0};  // the peer ended the stream
    }
  }

  Status WriteAll(std::span<const std::string_view> parts, std::size_t* written) override {
    if (written) *written = 0;
    if (auto st = handshake(); !st) return st;
    // Taken after the handshake, whose flush locks writeMu_ itself, and held for all parts, so
    // that records reach the socket in the order they were encrypted.
    std::lock_guard writing(writeMu_);
    for (std::string_view p : parts) {
      if (!p.empty()) {
        std::string out;
        {
          std::lock_guard lock(sslMu_);
          std::size_t n = 0;
          if (SSL_write_ex(ssl_, p.data(), p.size(), &n) != 1) return Fail(sslError(false));
          out = drain();
        }
        std::size_t sent = 0;
        auto st = raw_->WriteAll(out, &sent);
        if (!st) {
          // Counts are in cleartext bytes, but sent counts encrypted ones. A part that went out
          // partly adds 1, so the caller does not see it as unsent: with parts of 5 and 100 bytes
          // and a break within the second, written is 6.
          if (written && sent > 0) *written += 1;
          return st;
        }
      }
      if (written) *written += p.size();
    }
    return {};
  }

  void SetReadDeadline(std::optional<net::Clock::time_point> d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<net::Clock::time_point> d) override { raw_->SetWriteDeadline(d); }
  void Shutdown() override { raw_->Shutdown(); }
  void CloseWrite() override { raw_->CloseWrite(); }
  std::string LocalAddress() const override { return raw_->LocalAddress(); }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }
  net::NativeSocket Native() const override { return raw_->Native(); }

 private:
  // What OpenSSL wrote to its output buffer; called under sslMu_.
  std::string drain() {
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  // Sends what OpenSSL has queued (alerts, key updates). Records leave in the order they were
  // made, so the queue is taken under the writer's lock; it is only taken when there is one.
  Status flush() {
    {
      // This first look takes sslMu_ alone, so a reader with nothing to send does not wait behind
      // a writer blocked on the socket.
      std::lock_guard lock(sslMu_);
      if (BIO_ctrl_pending(wbio_) == 0) return {};
    }
    std::lock_guard writing(writeMu_);
    std::string out;
    {
      std::lock_guard lock(sslMu_);
      out = drain();
    }
    // A writer may have taken the queued bytes between the two locks.
    if (out.empty()) return {};
    return raw_->WriteAll(out);
  }

  // Reads from the socket into OpenSSL's input buffer; false at the end of the stream.
  Result<bool> fill() {
    char buf[16384];
    auto got = raw_->ReadSome(buf, sizeof buf);
    if (!got) return Fail(got.error());
    if (*got == 0) return false;
    // Locked only after the socket read, which may block for long.
    std::lock_guard lock(sslMu_);
    BIO_write(rbio_, buf, static_cast<int>(*got));
    return true;
  }

  // Runs the handshake once and remembers the outcome: later calls get the same success or the
  // same error, and calls from other threads wait on handshakeMu_ until it is settled.
  Status handshake() {
    std::lock_guard once(handshakeMu_);
    if (handshakeDone_) {
      if (handshakeErr_) return Fail(*handshakeErr_);
      return {};
    }
    auto fail = [&](PError e) {
      handshakeDone_ = true;
      handshakeErr_ = e;
      return Fail(e);
    };
    while (true) {
      int rc, err;
      {
        std::lock_guard lock(sslMu_);
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      // Flushed before rc is examined, so that the alert of a failed handshake still reaches the
      // server.
      if (auto st = flush(); !st) return fail(st.error());
      if (rc == 1) {
        handshakeDone_ = true;
        return {};
      }
      if (err != SSL_ERROR_WANT_READ) return fail(sslError(true));
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(PError::Wrap("EOF", net::ErrEOF));
    }
  }

  // The failure OpenSSL reports, in the words of this client.
  PError sslError(bool inHandshake) {
    unsigned long e = ERR_peek_last_error();
    int reason = ERR_GET_REASON(e);
    std::string msg;
    if (e == 0) {
      msg = "tls: internal error";
    } else if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      long v = SSL_get_verify_result(ssl_);
      msg = std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(v);
    } else if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      msg = std::string("remote error: ") +
            text::ASCIILower(SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET));
    } else {
      const char* r = ERR_reason_error_string(e);
      msg = std::string("tls: ") + (r ? r : "error");
    }
    ERR_clear_error();
    // The mark is what isTLSHandshakeError looks for.
    return inHandshake ? PError::Wrap(msg, errHandshake) : PError(msg);
  }

  std::unique_ptr<net::Conn> raw_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  // sslMu_ guards the session and its two buffers, writeMu_ the order of records on the socket,
  // handshakeMu_ the two fields below. Where they nest, the order is handshakeMu_, writeMu_,
  // sslMu_.
  std::mutex sslMu_, writeMu_, handshakeMu_;
  // Set after a failure too; handshakeErr_ then holds the error.
  bool handshakeDone_ = false;
  std::optional<PError> handshakeErr_;
};

}  // namespace

// True for failures OpenSSL reported during the handshake; a socket error or an early end of
// stream at that stage does not carry the mark.
bool isTLSHandshakeError(const PError& e) { return e.Is(errHandshake); }

std::unique_ptr<net::Conn> tlsClient(std::unique_ptr<net::Conn> raw, const TLSConfig& tls) {
  return std::make_unique<tlsConn>(std::move(raw), tls);
}

// Asks the server for TLS and, if it agrees, wraps the socket. The handshake is left to the first
// write, so its failures come out of conn::startup. After a refusal cn.c is still the plain
// socket.
Status startTLS(conn& cn, const TLSConfig& tls) {
  if (!tls.impl || !tls.impl->ctx) return Fail(fmterrorf("tls: the TLS settings were not made by configTLS"));
  // int32 8, then the request code 80877103.
  static constexpr char request[8] = {0, 0, 0, 8, 0x04, static_cast<char>(0xD2), 0x16, 0x2F};
  if (auto st = cn.c->WriteAll(std::string_view(request, 8)); !st) return st;
  char answer = 0;
  // Straight from the socket: nothing beyond this one byte may be read as cleartext.
  auto got = cn.c->ReadSome(&answer, 1);
  if (!got) return Fail(got.error());
  if (*got == 0) return Fail(net::ErrEOF);
  if (answer != 'S') return Fail(ErrSSLNotAllowed);
  // cn.c is now a new object that owns the old socket, so pointers to the former cn.c have to be
  // set again, as connectFallbackConfig does for its watch.
  cn.c = tlsClient(std::move(cn.c), tls);
  return {};
}

}  // namespace drovik
