// The password methods: the proofs against vectors computed outside the client, and each
// request answered to a scripted server that checks the proof as a server does.
#include "drovik/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovik/connect.h"
#include "drovik/fake_server_test.h"
#include "platform/crypto/hash.h"
#include "platform/text/encoding.h"

namespace drovik {
namespace {

using namespace drovik::fake;
using vorn::platform::Context;
namespace crypto = vorn::platform::crypto;

// 64 digits and 8 digits, the lengths auth takes from a request; decoded they are 32 and 4 bytes.
constexpr std::string_view kRandom = "a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00";
constexpr std::string_view kToken = "0a1b2c3d";
constexpr int kIter = 10000;
// Raw bytes, unlike the two hex texts above: the salt enters the MD5 input undecoded.
const std::string kSalt = std::string("\x01\x02\x03\x04", 4);

// Computed with Python's hashlib (pbkdf2_hmac, hmac, sha256, sm3), not with this client.
TEST(PasswordProofs, MatchVectorsComputedElsewhere) {
  EXPECT_EQ(RFC5802Algorithm("Gauss@123", kRandom, kToken, kIter, "sha256"),
            "c3b58ec9d43a011231e08a0f6b29d3c1d1223207d2f15ec852db1a78d9392a53");
  // The upper-case name also covers the case-insensitive choice of the hash.
  EXPECT_EQ(RFC5802Algorithm("Gauss@123", kRandom, kToken, kIter, "SM3"),
            "b938549f2f729aa4740a337c4727b22d130e7e3fde48863c1c84230861e8697a");
  // The same digest returns behind "md5" in the table's case for request 11, which ties the
  // function to what auth sends.
  EXPECT_EQ(Md5Sha256encode("Gauss@123", kRandom, kSalt), "faa8a5c14aaf5e8df5ed9f365dd89373");
  EXPECT_EQ(md5s("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexStringToBytes("0aFf1"), std::string("\x0a\xff", 2));  // the odd last digit is dropped
  // The explicit length is needed because the first byte is 0; from a plain literal the string
  // would be empty.
  EXPECT_EQ(bytesToHex(std::string("\x00\xab", 2)), "00ab");
}

// The server's side of the challenge methods: it keeps only the StoredKey, recovers ClientKey
// from the proof and checks that it hashes to the StoredKey.
bool serverAccepts(std::string_view password, std::string_view proofHex, bool sm3) {
  // The keys are derived with the platform's functions directly rather than through
  // RFC5802Algorithm, so a mistake in that function's chain of steps would not be repeated here.
  std::string k = crypto::PBKDF2SHA1(password, hexStringToBytes(kRandom), kIter, 32);
  std::string clientKey = crypto::HMACSHA256(k, "Client Key");
  // Only this hash differs between the two methods; both HMAC steps stay SHA-256. The digest from
  // SHA256 is turned into a string so that both returns have one type.
  auto hash = [&](std::string_view s) {
    if (sm3) return crypto::SM3(s);
    auto d = crypto::SHA256(s);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  };
  const std::string storedKey = hash(clientKey);
  auto proof = vorn::platform::text::HexDecode(proofHex);
  // The size is checked first because the loop below indexes 32 bytes of the proof.
  if (!proof || proof->size() != 32) return false;
  std::string signature = crypto::HMACSHA256(storedKey, hexStringToBytes(kToken));
  std::string recovered(32, '\0');
  // XOR undoes itself: the proof is ClientKey ^ signature, so applying the signature again leaves
  // ClientKey.
  for (int i = 0; i < 32; ++i) recovered[i] = static_cast<char>((*proof)[i] ^ signature[i]);
  return hash(recovered) == storedKey;
}

// The part of a request behind its code, in the order auth reads it: method, random code, token,
// count, which is 4 + 64 + 8 + 4 = 80 bytes. The callers put the code in front.
std::string challenge(std::uint32_t method) {
  return be32(method) + std::string(kRandom) + std::string(kToken) + be32(kIter);
}

TEST(Authentication, EachRequestAndItsAnswer) {
  // With an empty password the inner digest covers the user name "u" alone.
  const std::string md5Empty = "md5" + md5s(md5s("u") + kSalt);
  const std::string md5Pw = "md5" + md5s(md5s("Gauss@123u") + kSalt);
  struct Case {
    std::string name;
    std::string password;
    std::string request;  // the 'R' body
    // The expected password message body without its 0 byte; empty: nothing is sent.
    std::function<bool(const std::string&)> answer;
    std::string error;  // empty: authenticated
  };
  auto exactly = [](std::string want) { return [want](const std::string& b) { return b == want; }; };
  // Checks the proof as a server would instead of comparing it with a fixed text. The inner lambda
  // copies its arguments because it is kept in the table after this call has returned.
  auto proof = [](std::string pw, bool sm3) {
    return [pw, sm3](const std::string& b) { return b.size() == 64 && serverAccepts(pw, b, sm3); };
  };
  // A null answer means the client must fail without sending a password. Errors are compared as
  // prefixes, which is why the text for request 7 can stop at its parenthesis.
  const Case cases[] = {
      {"3: the password as it is", "pw", be32(3), exactly("pw"), ""},
      {"3: an empty password", "", be32(3), exactly(""), ""},
      {"5: md5 with an empty password", "", be32(5) + kSalt, exactly(md5Empty), ""},
      {"10 method 0: sha256 proof", "Gauss@123", be32(10) + challenge(0), proof("Gauss@123", false), ""},
      {"10 method 1: what request 5 sends", "Gauss@123", be32(10) + be32(1) + kSalt, exactly(md5Pw), ""},
      {"10 method 2: sha256 proof", "Gauss@123", be32(10) + challenge(2), proof("Gauss@123", false), ""},
      {"10 method 3", "Gauss@123", be32(10) + challenge(3), nullptr,
       "drovik: The  password-stored method is not supported ,must be plain, md5 or sha256."},
      {"10 with an empty password", "", be32(10) + be32(1) + kSalt, nullptr,
       "drovik: The server requested password-based authentication, but no password was provided."},
      {"11: md5 over sha256 keys", "Gauss@123", be32(11) + std::string(kRandom) + kSalt,
       exactly("md5faa8a5c14aaf5e8df5ed9f365dd89373"), ""},
      {"13 method 3: sm3 proof", "Gauss@123", be32(13) + challenge(3), proof("Gauss@123", true), ""},
      {"13 with an empty password", "", be32(13) + challenge(3),
       exactly("679debd03b063d0a8bda278ae6a6eaaee37e21930c7e8aa8ea673c8d37f85919"), ""},
      {"13 method 2", "Gauss@123", be32(13) + challenge(2), nullptr,
       "drovik: The password-stored method is not supported ,must be sm3."},
      {"7", "pw", be32(7), nullptr, "drovik: kerberos error: no GSSAPI provider registered ("},
      {"8", "pw", be32(8), nullptr, "drovik: GSSAPI protocol error"},
      {"99", "pw", be32(99), nullptr, "drovik: unknown authentication response: 99"},
      {"a body shorter than its code announces", "pw", be32(10) + be32(2) + std::string(kRandom), nullptr,
       "drovik: protocol violation"},
      {"a random code that is not hex", "pw", be32(10) + be32(2) + std::string(64, 'z') + std::string(kToken) +
                                                  be32(kIter),
       nullptr, "drovik: the server's random code is not hexadecimal"},
      {"an iteration count below 1", "pw", be32(13) + be32(3) + std::string(kRandom) + std::string(kToken) + be32(0),
       nullptr, "drovik: the server's iteration count 0 is below 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The startup packet has no type byte, hence the 0. A case without an answer ends its script
    // after the request.
    std::vector<Step> script = {expect(0), sendBytes(message('R', tc.request))};
    if (tc.answer) {
      script.push_back(expect('p', [&](const std::string& body) {
        // The terminating 0 byte is required and then cut off, so the table's texts can be written
        // without it. An empty body fails before back() is reached.
        return !body.empty() && body.back() == '\0' && tc.answer(body.substr(0, body.size() - 1));
      }));
      // A notice between the answer and the verdict is not the verdict.
      script.push_back(sendBytes(message('N', cstr("SNOTICE") + cstr("Mhello") + std::string(1, '\0')) + authOK() +
                                 readyForQuery()));
    }
    // The server comes before the config because the config needs the port it listens on.
    FakeServer s(script);
    auto cfg = std::make_shared<Config>();
    cfg->Host = "127.0.0.1";
    cfg->Port = s.port();
    cfg->User = "u";
    cfg->Password = tc.password;
    auto c = connectFallbackConfig(Context::Background(), cfg, FallbackConfig{cfg->Host, cfg->Port});
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      (void)(*c)->Close();
    } else {
      ASSERT_FALSE(c);
      EXPECT_THAT(c.error().message(), ::testing::StartsWith(tc.error));
    }
    // The script must have ended before its problems and received messages are read, or a late
    // message could be missed.
    ASSERT_TRUE(s.waitDone());
    EXPECT_THAT(s.problems(), ::testing::IsEmpty());
    auto got = s.received();
    // Only the startup packet (and Terminate) when nothing was to be answered.
    if (!tc.answer) {
      for (const auto& m : got) EXPECT_NE(m.type, 'p');
    } else {
      // Entry 0 is the startup packet and entry 1 the answer; the assertion guards the index.
      ASSERT_GE(got.size(), 2u);
      // The length field counts itself and the body.
      EXPECT_EQ(got[1].type, 'p');
    }
  }
}

// Here the request is always code 3 and just the reply to the password varies: a message of
// another type, an 'R' with a nonzero code, and a server error. All three must make the connection
// attempt fail.
TEST(Authentication, TheServersVerdict) {
  const struct {
    std::string verdict;
    std::string error;
  } cases[] = {
      {message('Z', "I"), "drovik: unexpected password response: 'Z'"},
      {message('R', be32(5) + kSalt), "drovik: unexpected authentication response: 'R'"},
      {serverError("FATAL", "28P01", "password authentication failed for user \"u\""),
       "failed to connect to `host=127.0.0.1 port="},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    // The password step has no check of its own, since the test above covers the content.
    FakeServer s({expect(0), sendBytes(message('R', be32(3))), expect('p'), sendBytes(tc.verdict)});
    auto cfg = std::make_shared<Config>();
    cfg->Host = "127.0.0.1";
    cfg->Port = s.port();
    cfg->User = "u";
    cfg->Password = "pw";
    auto c = connectFallbackConfig(Context::Background(), cfg, FallbackConfig{cfg->Host, cfg->Port});
    ASSERT_FALSE(c);
    // The third prefix ends at "port=" because the number comes from the fake server.
    EXPECT_THAT(c.error().message(), ::testing::StartsWith(tc.error));
  }
}

}  // namespace
}  // namespace drovik
