/*
 * Checks the hashing, signing and random functions against fixed expected values and at edges such
 * as empty input, wrong lengths and concurrent use. Binary results are turned into hex before they
 * are compared, so a mismatch prints readable text, and unhex supplies binary inputs from hex
 * tables. The table tests loop over local Case rows. Each test builds its own data, so the tests
 * can run in any order.
 */
#include "platform/crypto/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/text/encoding.h"

namespace vorn::platform::crypto {
namespace {

using text::HexEncode;

// value() throws when the text does not decode, so a mistyped table entry stops the test instead
// of feeding it wrong bytes.
std::string unhex(std::string_view h) { return text::HexDecode(h).value(); }

// The view borrows the array's bytes for this call only. The size is passed explicitly because a
// digest may contain zero bytes.
std::string hexOf(const Digest32& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(HashTest, DigestsOfPublishedVectors) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexOf(SHA256("abc")), SHA256Hex("abc"));
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexEncode(SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // GB/T 32905 examples 1 and 2
  EXPECT_EQ(HexEncode(SM3("abc")), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  // 16 times 4 characters make 64 bytes, exactly one SM3 block, so the padding has to go into a
  // second block.
  std::string abcd;
  for (int i = 0; i < 16; ++i) abcd += "abcd";
  EXPECT_EQ(HexEncode(SM3(abcd)), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

// One stream is summed three times, and each sum must cover everything written so far. This fails
// if sum() finishes or resets the live state.
TEST(HashTest, StreamMatchesOneShotAndKeepsGoing) {
  std::string big(100000, 'x');
  SHA256Stream s;
  EXPECT_EQ(hexOf(s.sum()), SHA256Hex(""));
  s.write("a");
  s.write("");
  s.write("bc");
  EXPECT_EQ(hexOf(s.sum()), SHA256Hex("abc"));
  // 100000 bytes go in as twelve pieces of 7777 and a last one of 6676, which substr shortens by
  // itself. 7777 is not a multiple of the 64-byte block, so pieces straddle block borders. The
  // stream still holds "abc" from before.
  for (size_t i = 0; i < big.size(); i += 7777) s.write(std::string_view(big).substr(i, 7777));
  EXPECT_EQ(hexOf(s.sum()), SHA256Hex("abc" + big));
}

TEST(HashTest, HMACSHA256RFC4231) {
  struct Case {
    std::string key, data, want;
  };
  // Key lengths are 20, 4, 20, 25 and 131 bytes. Only the last exceeds the 64-byte block of
  // SHA-256, which makes HMAC hash the key first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HMACSHA256(c.key, c.data)), c.want);
  // An empty key with empty data must still give a full-length result; only the size is checked.
  EXPECT_EQ(HMACSHA256("", "").size(), 32u);
}

TEST(HashTest, PBKDF2HMACSHA1RFC6070) {
  struct Case {
    std::string password, salt;
    int iterations;
    size_t len;
    std::string want;
  };
  // SHA-1 yields 20 bytes per block, so length 25 takes 5 bytes from a second block and length 16
  // cuts the first one short. The last row gives its string lengths, 9 and 5, because construction
  // from a plain literal would stop at the embedded zero byte.
  const Case cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HexEncode(PBKDF2SHA1(c.password, c.salt, c.iterations, c.len)), c.want) << c.want;
}

TEST(HashTest, Ed25519RFC8032) {
  struct Case {
    std::string key, message, signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    // Mutable copies, because the loop below alters them in place.
    std::string key = unhex(c.key), msg = unhex(c.message), sig = unhex(c.signature);
    EXPECT_TRUE(Ed25519Verify(key, msg, sig)) << c.key;
    // One flipped bit anywhere is refused.
    for (std::string* part : {&key, &msg, &sig}) {
      // The first row's message is empty and has no byte to flip, so only its key and signature
      // are altered.
      if (part->empty()) continue;
      (*part)[part->size() / 2] ^= 0x04;
      // The same XOR follows again to restore the byte, for example 0x72 to 0x76 and back, so one
      // part at a time is wrong and the checks after the loop start from valid input.
      EXPECT_FALSE(Ed25519Verify(key, msg, sig)) << c.key;
      (*part)[part->size() / 2] ^= 0x04;
    }
    EXPECT_FALSE(Ed25519Verify(key, msg + "x", sig));
    // A 31-byte key, and below it a 63-byte signature, must give false rather than an exception.
    EXPECT_FALSE(Ed25519Verify(key.substr(1), msg, sig));
    EXPECT_FALSE(Ed25519Verify(key, msg, sig.substr(0, 63)));
  }
}

TEST(HashTest, RandomIdentifiers) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::set<std::string> seen;
  std::vector<std::jthread> threads;
  std::vector<std::string> ids(800);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&ids, t] {
      // Thread t fills only slots t*100 to t*100+99, so t = 3 writes 300 to 399. The vector
      // already has its full size and never reallocates, so no lock is needed.
      for (int i = 0; i < 100; ++i) ids[t * 100 + i] = NewID();
    });
  // Destroying a jthread joins it. This must come before ids is read, and before the function
  // ends, since ids is declared later than threads and would be destroyed first.
  threads.clear();
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so equal sizes mean that all 800 identifiers differ.
  EXPECT_EQ(seen.size(), ids.size());
}

// Covers the results only, not the timing; the last pair shares a prefix but differs in length.
TEST(HashTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
}

}  // namespace
}  // namespace vorn::platform::crypto
