#pragma once
// Digests and random identifiers on OpenSSL 3 (algorithms fetched once, not per call).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::platform::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

Digest32 SHA256(std::string_view data);
std::string SHA256Hex(std::string_view data);  // 64 lower-case hex digits
std::string MD5Hex(std::string_view data);
std::string SHA1(std::string_view data);       // 20 raw bytes
std::string SM3(std::string_view data);        // 32 raw bytes (GB/T 32905)
std::string HMACSHA256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string PBKDF2SHA1(std::string_view password, std::string_view salt, int iterations, size_t keyLen);
// True when `signature` (64 bytes) is a valid ed25519 signature of `message` under `publicKey`
// (32 bytes).
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Streaming SHA-256 for large inputs. sum() leaves the stream as it was, so writing may go on
// after it, as with Go's hash.Hash.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void write(std::string_view data);
  Digest32 sum();

 private:
  void* ctx_;
};

// Compares in time that depends only on the lengths, for secrets such as token digests.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the system's cryptographic random source.
std::string RandomBytes(size_t n);
// 32 lower-case hex digits from 16 random bytes.
std::string NewID();

}  // namespace vorn::platform::crypto
