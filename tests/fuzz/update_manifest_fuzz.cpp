// Fuzzes manifest verification with a valid signed document as the starting point. The input is
// a mode byte and a list of edits (two bytes of offset, one byte to XOR in). Mode 0 edits the
// payload and signs it again, so that the edits reach the manifest rules; mode 1 edits the signed
// document itself; an input starting with '{' is signed as the payload as it is. Every input must
// be refused with an error, or give no release, or give a release whose file passes the manifest
// rules, without a sanitizer report.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/crypto/hash.h"
#include "platform/text/encoding.h"
#include "update/manifest.h"

using namespace vorn;

namespace {

const platform::time::Time kNow = platform::time::Time::Date(2026, 6, 1, 12, 0, 0);

EVP_PKEY* key() {
  static EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  return k;
}

std::string publicKey() {
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key(), pub, &len);
  return std::string(reinterpret_cast<char*>(pub), len);
}

std::string sign(std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key(), nullptr);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string document(std::string_view payload) {
  return R"({"payload":")" + platform::text::Base64Encode(payload) + R"(","signature":")" +
         platform::text::Base64Encode(sign(payload)) + R"("})";
}

const std::string& validPayload() {
  static const std::string payload = [] {
    update::Manifest m;
    m.Product = "Vorn2";
    m.Channel = "stable";
    m.Version = "1.1.0";
    m.Sequence = 7;
    m.PublishedAt = kNow.Add(-std::chrono::hours(1));
    m.ExpiresAt = kNow.Add(std::chrono::hours(24));
    update::Artifact a;
    a.Kind = "win7";
    a.OS = "windows";
    a.Arch = "386";
    a.MinOS = "6.1";
    a.Filename = "Vorn2-1.1.0-win7-browser-x86.exe";
    a.Path = "vorn2/releases/1.1.0/" + a.Filename;
    a.SHA256 = platform::crypto::SHA256Hex("release");
    a.Size = 7;
    m.Artifacts = {a};
    return *platform::json::Marshal(m);
  }();
  return payload;
}

void edit(std::string& s, const uint8_t* data, size_t size) {
  if (s.empty()) return;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % s.size();
    s[at] = static_cast<char>(s[at] ^ data[i + 2]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string doc;
  if (data[0] == '{') {
    doc = document(std::string_view(reinterpret_cast<const char*>(data), size));
  } else if ((data[0] & 1) == 0) {
    std::string payload = validPayload();
    edit(payload, data + 1, size - 1);
    doc = document(payload);
  } else {
    doc = document(validPayload());
    edit(doc, data + 1, size - 1);
  }
  update::Config cfg;
  cfg.PublicKey = publicKey();
  cfg.Kind = "win7";
  cfg.CurrentVersion = "1.0.5";
  cfg.ConfirmedSequence = 5;
  cfg.OSVersion = "6.1.7601";
  auto got = cfg.verifyManifest(doc, kNow, "windows", "386");
  if (got && *got) {
    const update::Artifact& a = (*got)->VerifiedArtifact();
    auto name = update::artifactFilename("Vorn2", (*got)->Version, a.Kind, a.OS, a.Arch);
    auto name1 = update::artifactFilename("Vorn", (*got)->Version, a.Kind, a.OS, a.Arch);
    bool named = (name && *name == a.Filename) || (name1 && *name1 == a.Filename);
    if (!named || a.Size < 1 || a.Size > (std::int64_t{1} << 32) || a.Kind != "win7" || (*got)->Sequence < 5) std::abort();
  }
  return 0;
}
