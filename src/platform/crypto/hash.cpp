/*
 * Wraps OpenSSL's digests, HMAC, PBKDF2, Ed25519 check and random source behind functions on
 * string views. Algorithms are fetched on first use and shared from then on, while each operation
 * or stream has a context of its own. A failure inside OpenSSL aborts the process, except in
 * Ed25519Verify, which answers false. Results are raw bytes unless the function encodes them as
 * hex.
 */
#include "platform/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/text/encoding.h"

namespace vorn::platform::crypto {

namespace {

// A missing algorithm or a failing digest means the OpenSSL installation is broken; no caller
// can go on meaningfully, and a wrong digest must never be returned.
[[noreturn]] void fatal(const char* what) {
  // Prints the most recent entry of OpenSSL's error queue, or 0 when the queue is empty.
  std::fprintf(stderr, "vorn: OpenSSL %s failed: %lu\n", what, ERR_peek_last_error());
  std::abort();
}

// Fetched once per process; OpenSSL keeps them alive for the process's life.
const EVP_MD* fetchMD(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) fatal(name);
  return md;
}

const EVP_MD* sha256MD() {
  // A local static is initialised once even when several threads arrive together, so the fetch is
  // not repeated.
  static const EVP_MD* md = fetchMD("SHA256");
  return md;
}
const EVP_MD* sha1MD() {
  static const EVP_MD* md = fetchMD("SHA1");
  return md;
}
const EVP_MD* md5MD() {
  static const EVP_MD* md = fetchMD("MD5");
  return md;
}
const EVP_MD* sm3MD() {
  static const EVP_MD* md = fetchMD("SM3");
  return md;
}

EVP_MAC* hmacMAC() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) fatal("HMAC");
    return m;
  }();
  return mac;
}

EVP_KDF* pbkdf2KDF() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    if (k == nullptr) fatal("PBKDF2");
    return k;
  }();
  return kdf;
}

// The buffer fits the largest digest, and n tells how much of it was filled: 16 bytes for MD5, 20
// for SHA-1, 32 for SM3.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) fatal("digest");
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

Digest32 SHA256(std::string_view data) {
  Digest32 out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, sha256MD(), nullptr) != 1)
    fatal("SHA-256");
  return out;
}

std::string SHA256Hex(std::string_view data) {
  Digest32 d = SHA256(data);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string MD5Hex(std::string_view data) { return text::HexEncode(digest(md5MD(), data)); }
std::string SHA1(std::string_view data) { return digest(sha1MD(), data); }
std::string SM3(std::string_view data) { return digest(sm3MD(), data); }

std::string HMACSHA256(std::string_view key, std::string_view data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmacMAC());
  if (ctx == nullptr) fatal("HMAC context");
  // A writable array because the parameter takes a non-const pointer. The length 0 given with it
  // makes OpenSSL measure the string. The parameters only point at it, so it must live until
  // EVP_MAC_init has read them.
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char empty = 0;
  const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  // The chain stops at the first failing step, and the context is freed before the outcome is
  // judged.
  bool ok = EVP_MAC_init(ctx, k, key.size(), params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(ctx, out, &n, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) fatal("HMAC-SHA256");
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string PBKDF2SHA1(std::string_view password, std::string_view salt, int iterations, size_t keyLen) {
  std::string out(keyLen, '\0');
  if (keyLen == 0) return out;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(pbkdf2KDF());
  if (ctx == nullptr) fatal("PBKDF2 context");
  char digestName[] = "SHA1";
  // Counts below 1 become 1. A plain cast would turn -1 into 4294967295 rounds.
  unsigned int iter = iterations < 1 ? 1u : static_cast<unsigned int>(iterations);
  int pkcs5 = 1;  // no SP 800-132 minimums: stored secrets made with short salts must still work
  static char empty = 0;
  // An empty view may hold a null pointer, so it is replaced by a valid address with length 0. The
  // const_cast only satisfies the parameter's type; the inputs are not written to.
  auto bytes = [](std::string_view s) { return s.empty() ? &empty : const_cast<char*>(s.data()); };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, bytes(password), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size()),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  // Fills exactly keyLen bytes. SHA-1 gives 20 bytes per block, so a 32-byte key takes two blocks,
  // the second cut to 12 bytes.
  bool ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), keyLen, params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) fatal("PBKDF2-HMAC-SHA1");
  return out;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // The calls below pass 32 and 64 as fixed lengths, so shorter input would be read past its end.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key_ex(
      nullptr, "ED25519", nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (key == nullptr) {
    // Input that is no valid key gets a plain false. The error queue is emptied so that a later
    // failure does not report this one.
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing, and it takes the whole message in one
  // call. A wrong signature and an internal error both give false.
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok;
}

// The stream owns this context until its destructor frees it.
SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256MD(), nullptr) != 1)
    fatal("SHA-256 stream");
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// Pieces add up: writing "ab" and then "c" gives the same sum as writing "abc".
void SHA256Stream::write(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    fatal("SHA-256 stream");
}

Digest32 SHA256Stream::sum() {
  // Finalizes a copy, so the stream can take more data afterwards, as Go's hash.Hash.Sum.
  Digest32 out{};
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned int n = 0;
  bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_)) == 1 &&
            EVP_DigestFinal_ex(copy, out.data(), &n) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) fatal("SHA-256 stream");
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the first difference lies; it needs equal lengths,
  // so those are compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (size_t done = 0; done < n;) {
    // RAND_bytes takes an int length, so large requests go in pieces of at most 1 MiB. For
    // 2,500,000 bytes that is 1,048,576 twice and then 402,848. With n = 0 the loop is skipped and
    // the result is empty.
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 20));
    if (RAND_bytes(p + done, chunk) != 1) fatal("random source");
    done += static_cast<size_t>(chunk);
  }
  return out;
}

// 128 random bits, written as 32 hex digits. Uniqueness rests on chance alone; nothing is looked
// up.
std::string NewID() { return text::HexEncode(RandomBytes(16)); }

}  // namespace vorn::platform::crypto
