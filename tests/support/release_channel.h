#pragma once
// A release channel's signed manifest for tests: a valid manifest for a win7 build at 1.0.5 that
// has confirmed sequence 5, signed with a throwaway key; a test edits the manifest, the
// document or the configuration. Header-only, for tests that link vorn_update.
#include <string>
#include <string_view>

#include "platform/crypto/hash.h"
#include "platform/text/encoding.h"
#include "support/channel_server.h"
#include "update/manifest.h"

namespace vorn::testsupport {

namespace ptime = platform::time;
namespace json = platform::json;
using update::Artifact;
using update::Config;
using update::Manifest;

inline const ptime::Time kNow = ptime::Time::Date(2026, 6, 1, 12, 0, 0);

inline Artifact win7Artifact(const std::string& version, const std::string& content = "release bytes") {
  Artifact a;
  a.Kind = "win7";
  a.OS = "windows";
  a.Arch = "386";
  a.Filename = "Vorn2-" + version + "-win7-browser-x86.exe";
  a.Path = "vorn2/releases/" + version + "/" + a.Filename;
  a.SHA256 = platform::crypto::SHA256Hex(content);
  a.Size = static_cast<std::int64_t>(content.size());
  return a;
}

struct Channel {
  TestSigningKey key;
  Manifest m;
  Config cfg;

  // `now` is the time the manifest is verified at; `content` the release file's bytes.
  explicit Channel(ptime::Time now = kNow, const std::string& content = "release bytes") {
    m.Product = "Vorn2";
    m.Channel = "stable";
    m.Version = "1.1.0";
    m.Sequence = 7;
    m.PublishedAt = now.Add(-std::chrono::hours(1));
    m.ExpiresAt = now.Add(std::chrono::hours(24 * 30));
    m.Artifacts = {win7Artifact("1.1.0", content)};
    cfg.PublicKey = key.PublicKey();
    cfg.Kind = "win7";
    cfg.CurrentVersion = "1.0.5";
    cfg.ConfirmedSequence = 5;
    cfg.OSVersion = "6.1.7601";
  }
  std::string payload() const { return *json::Marshal(m); }
  static std::string document(std::string_view payload, std::string_view signature) {
    return R"({"payload":")" + platform::text::Base64Encode(payload) + R"(","signature":")" +
           platform::text::Base64Encode(signature) + R"("})";
  }
  std::string signedDocument() const {
    std::string p = payload();
    return document(p, key.Sign(p));
  }
  std::string signedWith(std::string p) const { return document(p, key.Sign(p)); }
};

}  // namespace vorn::testsupport
