#pragma once
// Signed release manifests: whether one may be trusted and whether it offers a newer release
// for this build, and the one release file that fits it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "platform/http/client.h"
#include "platform/json/record.h"
#include "platform/time/time.h"

namespace vorn::update {

using platform::Result;
using platform::Status;

// The largest release file: 4 GiB, inclusive. Sizes are 64-bit on every edition.
inline constexpr std::int64_t MaxArtifactSize = std::int64_t{1} << 32;

// Release edition: "desktop", "win7" or "server".
using Kind = std::string;

// Bytes carried in JSON as standard padded Base64 text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One release file of a manifest.
struct Artifact {
  std::string Kind;  // a Kind text
  std::string OS;
  std::string Arch;
  std::string MinOS;
  std::string Filename;
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;
};

struct Manifest {
  std::string Product;
  std::string Channel;
  std::string Version;
  std::uint64_t Sequence = 0;
  platform::time::Time PublishedAt;
  platform::time::Time ExpiresAt;
  std::vector<Artifact> Artifacts;
};

// The document a channel publishes: the manifest's bytes and an ed25519 signature over them.
struct signedManifest {
  Bytes Payload;
  Bytes Signature;
};

class Available;

struct Config {
  std::string ManifestURL;  // empty for offline verification
  std::string Channel;      // empty: the channel the URL's path names, else "stable"
  std::string PublicKey;    // 32-byte ed25519 public key
  std::string Kind;  // a Kind text
  std::string CurrentVersion;
  std::uint64_t ConfirmedSequence = 0;
  std::string OSVersion;  // empty asks the system
  // The system and architecture releases are chosen for ("linux", "amd64"); empty: this build's.
  std::string OS, Arch;
  // Its settings (time-outs, CA file, connect-to) are copied for every manifest and release
  // request; none uses a default client.
  std::optional<platform::http::Client> Client;

  // Fetches the document from ManifestURL and verifies it; nullopt when it is valid but offers
  // nothing newer.
  Result<std::optional<Available>> Check(const platform::Context& ctx) const;
  // Verifies a document the user supplied, now, for this build's system and architecture (or
  // OS and Arch).
  Result<std::optional<Available>> VerifyManifest(std::string_view document) const;
  // The whole verification with the time and the platform names given.
  Result<std::optional<Available>> verifyManifest(std::string_view document, platform::time::Time now,
                                                  std::string_view osName, std::string_view arch) const;
  Result<std::string> expectedChannel(const std::optional<platform::http::URL>& url) const;
};

// A release that passed verification. Only Version, Sequence and Artifact are public and have
// a JSON form; staging and replacement trust nothing but the private copies.
class Available {
 public:
  std::string Version;
  std::uint64_t Sequence = 0;
  update::Artifact Artifact;

  // Downloads the release file and stages it under `stagingDir`; the staged file's path.
  Result<std::string> Download(const platform::Context& ctx, const std::string& stagingDir) const;
  // Stages a stream the user supplied.
  Result<std::string> StageOfflineReader(platform::http::Reader& reader, const std::string& stagingDir) const;
  // Checks a file on disk against the verified release file.
  Status VerifyArtifact(const std::string& path) const;
  // Hands the staged file to an update helper beside the running executable and returns once
  // the helper has taken the job; the caller then ends this process. `args` are the ones this
  // program was started with, after its path.
  Status StartPortableUpdate(const std::string& stagedPath, const std::vector<std::string>& args) const;

  const update::Artifact& VerifiedArtifact() const { return verifiedArtifact_; }
  const std::string& DownloadURL() const { return downloadURL_; }
  const std::string& SignedManifest() const { return signedManifest_; }
  const std::string& VerificationKey() const { return verificationKey_; }
  const std::string& CurrentVersion() const { return currentVersion_; }
  const std::string& Channel() const { return channel_; }

 private:
  friend struct Config;
  Result<std::string> stage(platform::http::Reader& reader, const std::string& stagingDir) const;

  update::Artifact verifiedArtifact_;
  std::string signedManifest_;
  std::string verificationKey_;
  std::string currentVersion_;
  std::string channel_;
  std::string downloadURL_;
  std::optional<platform::http::Client> client_;
};

// The rules of the manifest itself, at `now` (5 minutes of clock skew allowed).
Status validateManifest(const Manifest& m, platform::time::Time now);
// The canonical release file name: product-version-suffix, from the ten supported targets.
Result<std::string> artifactFilename(std::string_view product, std::string_view version, std::string_view kind,
                                     std::string_view os, std::string_view arch);
// "vorn2/releases/<version>/<name>" on "stable", "vorn2/validation/<version>/<name>" on
// "validation".
std::string ReleasePathForChannel(std::string_view channel, std::string_view version, std::string_view filename);
// The channel a manifest URL path names: "/vorn2/channels/stable.json" or ".../validation.json".
std::optional<std::string> channelFromPath(std::string_view path);

struct VersionParts {
  int Major = 0, Minor = 0, Patch = 0;
};
Result<VersionParts> parseVersion(std::string_view text);    // exactly three parts
Result<VersionParts> parseOSVersion(std::string_view text);  // one to three parts
int versionOrder(const VersionParts& a, const VersionParts& b);

// One JSON value into `out`, refusing keys the record does not have and anything but white
// space after it ("unexpected trailing JSON data").
Status decodeJSON(std::string_view bytes, signedManifest& out);
Status decodeJSON(std::string_view bytes, Manifest& out);

// A manifest URL this build may use.
Result<platform::http::URL> manifestEndpoint(std::string_view text);
// The host the build's default manifest URL names; plain HTTP is allowed only there.
const std::string& designatedManifestHost();
// The client for every manifest and release request: the given client's settings, and a
// redirect policy that follows at most four same-host https hops.
platform::http::Client updateClient(const std::optional<platform::http::Client>& client);
// The running system's version, or empty.
std::string platformVersion();

// Staging internals, open to the helper and tests.
Status verifyArtifact(const std::string& path, const Artifact& artifact);
Status copyArtifact(platform::fs::Sink& writer, platform::http::Reader& reader, const Artifact& artifact);

}  // namespace vorn::update

namespace vorn::platform::json {

template <>
struct Codec<update::Bytes> {
  static void Encode(Writer& w, const update::Bytes& b);
  static Status Decode(const Value& v, update::Bytes& out);
  static bool IsEmpty(const update::Bytes& b) { return b.data.empty(); }
  static constexpr std::string_view name = "[]byte";
};

template <>
struct Codec<time::Time> {
  static void Encode(Writer& w, const time::Time& t);
  static Status Decode(const Value& v, time::Time& out);
  static constexpr std::string_view name = "Time";
};

template <>
struct Record<update::Artifact> {
  static constexpr std::string_view name = "Artifact";
  static constexpr auto fields = std::make_tuple(
      Field("kind", &update::Artifact::Kind), Field("os", &update::Artifact::OS),
      Field("arch", &update::Artifact::Arch), Field("minOS", &update::Artifact::MinOS, OmitEmpty),
      Field("filename", &update::Artifact::Filename), Field("path", &update::Artifact::Path),
      Field("sha256", &update::Artifact::SHA256), Field("size", &update::Artifact::Size));
};

template <>
struct Record<update::Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::make_tuple(
      Field("product", &update::Manifest::Product), Field("channel", &update::Manifest::Channel),
      Field("version", &update::Manifest::Version), Field("sequence", &update::Manifest::Sequence),
      Field("publishedAt", &update::Manifest::PublishedAt), Field("expiresAt", &update::Manifest::ExpiresAt),
      Field("artifacts", &update::Manifest::Artifacts));
};

template <>
struct Record<update::signedManifest> {
  static constexpr std::string_view name = "signedManifest";
  static constexpr auto fields = std::make_tuple(Field("payload", &update::signedManifest::Payload),
                                                 Field("signature", &update::signedManifest::Signature));
};

template <>
struct Record<update::Available> {
  static constexpr std::string_view name = "Available";
  static constexpr auto fields = std::make_tuple(Field("version", &update::Available::Version),
                                                 Field("sequence", &update::Available::Sequence),
                                                 Field("artifact", &update::Available::Artifact));
};

}  // namespace vorn::platform::json
