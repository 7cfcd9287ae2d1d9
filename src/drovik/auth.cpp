// Answering the server's authentication requests.
#include "drovik/auth.h"

#include "drovik/conn.h"
#include "platform/crypto/hash.h"
#include "platform/text/encoding.h"
#include "platform/text/unicode.h"

namespace drovik {

namespace crypto = vorn::platform::crypto;
namespace text = vorn::platform::text;

std::string md5s(std::string_view s) { return crypto::MD5Hex(s); }

// Each pair becomes one byte, high digit first: "a1" gives 10 << 4 | 1 = 0xa1. A character that is
// no hex digit counts as 0 here, so "g5" gives 0x05; auth rejects such text through hexField
// before it gets this far.
std::string hexStringToBytes(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = text::HexDigit(hex[i]), lo = text::HexDigit(hex[i + 1]);
    out += static_cast<char>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
  }
  return out;
}

std::string bytesToHex(std::string_view bytes) { return text::HexEncode(bytes); }
std::string bytesToHexString(std::string_view bytes) { return text::HexEncode(bytes); }

std::string generateKFromPBKDF2(std::string_view password, std::string_view salt, int iterations) {
  return crypto::PBKDF2SHA1(password, salt, iterations, 32);
}
std::string getKeyFromHmac(std::string_view key, std::string_view data) { return crypto::HMACSHA256(key, data); }
std::string getSha256(std::string_view data) {
  auto d = crypto::SHA256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
std::string getSm3(std::string_view data) { return crypto::SM3(data); }

// The proof is ClientKey XOR HMAC(StoredKey, token), where StoredKey is a hash of ClientKey. A
// server that keeps just StoredKey can compute the same HMAC, XOR it away and hash what remains,
// so the password itself is not sent.
std::string RFC5802Algorithm(std::string_view password, std::string_view randomCode, std::string_view token,
                             int serverIteration, std::string_view method) {
  std::string k = generateKFromPBKDF2(password, hexStringToBytes(randomCode), serverIteration);
  std::string clientKey = getKeyFromHmac(k, "Client Key");
  std::string storedKey;
  if (text::EqualFold(method, "sha256")) {
    storedKey = getSha256(clientKey);
  } else if (text::EqualFold(method, "sm3")) {
    storedKey = getSm3(clientKey);
  }
  std::string signature = getKeyFromHmac(storedKey, hexStringToBytes(token));
  std::string proof(clientKey.size(), '\0');
  // Both operands are HMAC-SHA256 results of 32 bytes, for "sm3" too, since the method changes
  // only the hash behind storedKey. Equal lengths keep the index valid and make the proof 64 hex
  // digits.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(signature[i] ^ clientKey[i]);
  return bytesToHex(proof);
}

std::string Md5Sha256encode(std::string_view password, std::string_view randomCode, std::string_view salt) {
  // Request 11 carries no iteration count, so 2048 is fixed here; a different count would give a
  // digest the server does not expect.
  std::string k = generateKFromPBKDF2(password, hexStringToBytes(randomCode), 2048);
  // "Sever Key", as the server spells it.
  std::string serverKey = getKeyFromHmac(k, "Sever Key");
  std::string storedKey = getSha256(getKeyFromHmac(k, "Client Key"));
  // The random code goes in as its 64 digits, not as the decoded bytes used for the key above.
  // With two 64-digit keys and a 4-byte salt, the MD5 input is 196 bytes.
  return md5s(std::string(randomCode) + bytesToHexString(serverKey) + bytesToHexString(storedKey) + std::string(salt));
}

namespace {

// The server's random code (64 digits) and token (8 digits) must be hex digits.
std::string_view hexField(readBuf& r, std::size_t n, const char* what) {
  std::string_view v = r.next(n);
  for (char c : v)
    if (text::HexDigit(c) < 0) errorf("the server's %s is not hexadecimal", what);
  return v;
}

// Raises on 0 and negative counts before PBKDF2 sees them; there is no upper limit.
int iterations(readBuf& r) {
  std::int32_t n = r.int32();
  if (n < 1) errorf("the server's iteration count %d is below 1", n);
  return n;
}

}  // namespace

// Presence decides, not content: an empty password set on the fallback still wins over the one in
// the config.
const std::string& conn::password() const { return fallbackConfig.password ? *fallbackConfig.password : config->Password; }

void conn::sendPassword(std::string_view answer) {
  writeBuf w = newWriteBuf('p');
  w.string(answer);
  send(w);
}

// A branch returns, raises, or sends exactly one answer and then breaks to the shared check of the
// server's verdict at the end.
void conn::auth(readBuf& r) {
  const std::int32_t code = r.int32();
  const std::string& pw = password();
  switch (code) {
    case 0: return;
    case 3: sendPassword(pw); break;
    case 5: {
      std::string_view salt = r.next(4);
      // The inner digest is hashed as its 32 hex digits followed by the raw salt bytes. The answer
      // is 3 + 32 = 35 characters.
      sendPassword("md5" + md5s(md5s(pw + config->User) + std::string(salt)));
      break;
    }
    case 7:
      errorf("kerberos error: no GSSAPI provider registered (add the client's Kerberos package to register one)");
    case 8: errorf("GSSAPI protocol error");
    case 10: {
      std::int32_t method = r.int32();
      // This check precedes the choice of method, so an empty password gives this error even with
      // an unsupported method. Requests 3, 5, 11 and 13 have no such check and answer with an
      // empty password.
      if (pw.empty()) errorf("The server requested password-based authentication, but no password was provided.");
      if (method == 0 || method == 2) {
        // The reads consume the body in wire order: 64 digits, 8 digits, then the count. Swapping
        // them would misread the fields.
        std::string_view random = hexField(r, 64, "random code");
        std::string_view token = hexField(r, 8, "token");
        int iter = iterations(r);
        sendPassword(RFC5802Algorithm(pw, random, token, iter, "sha256"));
      } else if (method == 1) {
        std::string_view salt = r.next(4);
        sendPassword("md5" + md5s(md5s(pw + config->User) + std::string(salt)));
      } else {
        errorf("The  password-stored method is not supported ,must be plain, md5 or sha256.");
      }
      break;
    }
    case 11: {
      std::string_view random = hexField(r, 64, "random code");
      std::string_view salt = r.next(4);
      sendPassword("md5" + Md5Sha256encode(pw, random, salt));
      break;
    }
    case 13: {
      std::int32_t method = r.int32();
      if (method != 3) errorf("The password-stored method is not supported ,must be sm3.");
      std::string_view random = hexField(r, 64, "random code");
      std::string_view token = hexField(r, 8, "token");
      int iter = iterations(r);
      sendPassword(RFC5802Algorithm(pw, random, token, iter, "sm3"));
      break;
    }
    default: errorf("unknown authentication response: %d", code);
  }
  // One answer is all the server gets: the next message must be an 'R' with code 0, and a second
  // request in its place ends the login with an error.
  auto [t, reply] = recv();
  if (t != 'R') errorf("unexpected password response: %q", static_cast<int>(t));
  if (reply.int32() != 0) errorf("unexpected authentication response: %q", static_cast<int>(t));
}

}  // namespace drovik
