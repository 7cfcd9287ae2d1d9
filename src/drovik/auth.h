#pragma once
// The password proofs of the authentication methods.
#include <string>
#include <string_view>

namespace drovik {

// The MD5 digest of the text as 32 lower-case hex digits.
std::string md5s(std::string_view s);
// The 64-digit proof of the challenge methods; `method` "sha256" or "sm3" (any case) picks the
// stored key's hash.
std::string RFC5802Algorithm(std::string_view password, std::string_view randomCode, std::string_view token,
                             int serverIteration, std::string_view method);
// The 32-digit digest of request 11.
std::string Md5Sha256encode(std::string_view password, std::string_view randomCode, std::string_view salt);

// Pairs of hex digits of either case to bytes; an odd last digit is ignored. The callers check
// the digits first.
std::string hexStringToBytes(std::string_view hex);
std::string bytesToHex(std::string_view bytes);
std::string bytesToHexString(std::string_view bytes);
std::string generateKFromPBKDF2(std::string_view password, std::string_view salt, int iterations);
std::string getKeyFromHmac(std::string_view key, std::string_view data);
std::string getSha256(std::string_view data);
std::string getSm3(std::string_view data);

}  // namespace drovik
