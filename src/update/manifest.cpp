// Fetching and verifying signed release manifests.
#include "update/manifest.h"
#include "update/portable.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "platform/crypto/hash.h"
#include "platform/os/os.h"
#include "platform/text/encoding.h"
#include "platform/text/format.h"

// VORN_MANIFEST_URL comes from the build settings.

namespace vorn::update {

using platform::Context;
using platform::Error;
using platform::Errorf;
using platform::Fail;
namespace http = platform::http;
namespace ptime = platform::time;

namespace {

// Upper bound on the signed document as received, Base64 included. A document of exactly 262144
// bytes still passes; Check reads at most one byte more.
constexpr std::size_t kMaxDocument = 262144;  // 256 KiB
constexpr auto kCheckTimeout = std::chrono::seconds(12);
constexpr auto kClockSkew = std::chrono::minutes(5);
// Equals the number of entries in kTargets, and validateManifest refuses a repeated file name, so
// a manifest can name each target once at most. A new target needs this raised too.
constexpr std::size_t kMaxArtifacts = 10;
constexpr std::size_t kMaxRequests = 5;  // the first request and at most four redirects

// These two paths do double duty: channelFromPath derives the channel from them, and
// manifestEndpoint accepts plain HTTP for no other path.
const std::string kStablePath = "/vorn2/channels/stable.json";
const std::string kValidationPath = "/vorn2/channels/validation.json";

// Compiled once, at start-up; only read afterwards.
const RE2 kVersionPart("^(0|[1-9][0-9]{0,8})$");

// One supported combination of edition, system and architecture, with the ending of its release
// file name. The suffixes differ from row to row, so within one product and version a file name
// identifies exactly one target.
struct Target {
  std::string_view kind, os, arch, suffix;
};
constexpr std::array<Target, 10> kTargets = {{
    {"desktop", "windows", "amd64", "windows-desktop-x64.exe"},
    {"desktop", "windows", "arm64", "windows-desktop-arm64.exe"},
    {"desktop", "darwin", "universal", "macos-desktop-universal.zip"},
    {"desktop", "linux", "amd64", "linux-desktop-x64.deb"},
    {"desktop", "linux", "arm64", "linux-desktop-arm64.deb"},
    {"win7", "windows", "386", "win7-browser-x86.exe"},
    {"win7", "windows", "amd64", "win7-browser-x64.exe"},
    {"server", "windows", "amd64", "windows-server-x64.exe"},
    {"server", "linux", "amd64", "linux-server-x64.tar.gz"},
    {"server", "linux", "arm64", "linux-server-arm64.tar.gz"},
}};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The system and architecture this build matches releases for. Releases of the "win7" kind are
// Windows executables for 32-bit x86 whatever the build runs on.
std::pair<std::string_view, std::string_view> buildPlatform(std::string_view kind) {
  if (kind == "win7") return {"windows", "386"};
#if defined(_WIN32)
  std::string_view os = "windows";
#elif defined(__APPLE__)
  std::string_view os = "darwin";
#elif defined(__linux__)
  std::string_view os = "linux";
#else
  // An unrecognised system or architecture gives an empty text. No row of kTargets has an empty
  // field, so verification then ends in the error for no matching file unless Config supplies OS
  // and Arch.
  std::string_view os = "";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string_view arch = "amd64";
#elif defined(__i386__) || defined(_M_IX86)
  std::string_view arch = "386";
#elif defined(__aarch64__) || defined(_M_ARM64)
  std::string_view arch = "arm64";
#else
  std::string_view arch = "";
#endif
  return {os, arch};
}

// Reads the first value, maps it onto the record with unknown keys refused, then asks the decoder
// for another. That second call must succeed and yield nothing: a further value and a syntax error
// after the first one are both refused. Empty input fails with "EOF".
template <class T>
Status decodeStrict(std::string_view bytes, T& out) {
  platform::json::Decoder d(bytes);
  auto first = d.next();
  if (!first) return Fail(first.error());
  if (!*first) return Fail(Error("EOF"));
  platform::json::DecodeOptions options;
  options.unknown = platform::json::Unknown::Refuse;
  Status st = platform::json::FromValue(**first, out, options);
  if (!st) return st;
  auto second = d.next();
  if (!second || *second) return Fail(Error("unexpected trailing JSON data"));
  return {};
}

}  // namespace

Status decodeJSON(std::string_view bytes, signedManifest& out) { return decodeStrict(bytes, out); }
Status decodeJSON(std::string_view bytes, Manifest& out) { return decodeStrict(bytes, out); }
Status decodeJSON(std::string_view bytes, portablePlan& out) { return decodeStrict(bytes, out); }

// Splits at the dots and fills missing parts with zero, so "12" equals "12.0.0" and "10.15"
// becomes {10, 15, 0}. An empty text or "10..1" yields an empty part, which the pattern refuses,
// as it does leading zeros such as "01". Four parts are an error, not cut down to three.
Result<VersionParts> parseOSVersion(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return Fail(Error("invalid system version"));
  std::array<int, 3> n{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!RE2::FullMatch(parts[i], kVersionPart)) return Fail(Error("invalid version component"));
    int v = 0;
    // The pattern admits at most nine digits, so v stays at or below 999999999 and fits a 32-bit
    // int.
    for (char c : parts[i]) v = v * 10 + (c - '0');
    n[i] = v;
  }
  return VersionParts{n[0], n[1], n[2]};
}

Result<VersionParts> parseVersion(std::string_view text) {
  if (std::count(text.begin(), text.end(), '.') != 2) return Fail(Error("expected a three-part release version"));
  return parseOSVersion(text);
}

// Only the sign of the result matters: negative when a is older, zero when equal. Comparison is
// numeric, so 2.10.0 against 2.9.5 gives 10 - 9 = 1. Parsed parts lie between 0 and 999999999, so
// the subtraction cannot overflow.
int versionOrder(const VersionParts& a, const VersionParts& b) {
  if (a.Major != b.Major) return a.Major - b.Major;
  if (a.Minor != b.Minor) return a.Minor - b.Minor;
  return a.Patch - b.Patch;
}

Result<std::string> artifactFilename(std::string_view product, std::string_view version, std::string_view kind,
                                     std::string_view os, std::string_view arch) {
  // The version must parse before it enters the name. It then consists of digits and two dots
  // only, so it cannot bring a path separator into the file name or the release path.
  auto v = parseVersion(version);
  if (!v) return Fail(v.error());
  for (const Target& t : kTargets) {
    if (t.kind == kind && t.os == os && t.arch == arch)
      return std::string(product) + "-" + std::string(version) + "-" + std::string(t.suffix);
  }
  return Fail(Error("不支持的发行目标"));
}

std::string ReleasePathForChannel(std::string_view channel, std::string_view version, std::string_view filename) {
  // Any channel other than "validation" gets the releases prefix, so callers must have checked the
  // channel first, as validateManifest does. The result has no leading slash; verifyManifest adds
  // one for the download URL.
  std::string prefix = channel == "validation" ? "vorn2/validation/" : "vorn2/releases/";
  return prefix + std::string(version) + "/" + std::string(filename);
}

std::optional<std::string> channelFromPath(std::string_view path) {
  if (path == kStablePath) return std::string("stable");
  if (path == kValidationPath) return std::string("validation");
  return std::nullopt;
}

// Worked out on the first call and kept. If the built-in URL does not parse, the host is empty and
// manifestEndpoint then refuses plain HTTP altogether.
const std::string& designatedManifestHost() {
  static const std::string host = [] {
    auto u = http::ParseURL(VORN_MANIFEST_URL);
    return u ? lower(u->Host) : std::string();
  }();
  return host;
}

Result<http::URL> manifestEndpoint(std::string_view text) {
  auto u = http::ParseURL(text);
  if (!u || u->Host.empty() || u->HasUserInfo || u->Fragment) return Fail(Error("更新清单地址无效"));
  // Lower-casing lets "HTTPS" pass the comparisons below. With https, any host, port, path and
  // query is accepted; user info, a fragment or a missing host has already been refused.
  u->Scheme = lower(u->Scheme);
  if (u->Scheme == "https") return *u;
  // Plain HTTP only for the two channel manifests of the designated host, exactly as written:
  // the signature protects the content, not the choice of document.
  const std::string& designated = designatedManifestHost();
  bool allowed = u->Scheme == "http" && u->Port.empty() && !designated.empty() && equalFold(u->Host, designated) &&
                 (u->Path == kStablePath || u->Path == kValidationPath) && !u->Query;
  if (!allowed) return Fail(Error("HTTP 更新地址必须是vu指定的签名清单地址"));
  return *u;
}

// Settles which channel the manifest must carry. A URL path that names a channel wins over an
// empty setting and must agree with a filled one: "stable" configured with the validation path is
// an error. A path that names none, or no URL at all, leaves the setting, with "stable" as the
// default.
Result<std::string> Config::expectedChannel(const std::optional<http::URL>& url) const {
  std::string channel = Channel;
  if (url) {
    std::optional<std::string> named;
    if (auto path = platform::text::PathUnescape(url->Path)) named = channelFromPath(*path);
    if (named) {
      if (!Channel.empty() && Channel != *named) return Fail(Error("配置的更新通道与清单地址不匹配"));
      channel = *named;
    }
  }
  if (channel.empty()) channel = "stable";
  if (channel != "stable" && channel != "validation") return Fail(Error("配置的更新通道无效"));
  return channel;
}

http::Client updateClient(const std::optional<http::Client>& client) {
  http::Client out;
  if (client) out.Settings = client->Settings;
  out.CheckRedirect = [](const http::URL& location, const std::vector<http::URL>& via) -> Status {
    const Error refused("更新服务重定向到未获信任的地址");
    // `via` holds the requests already made. With one to four of them the redirect may go on; with
    // five the limit is reached.
    if (via.empty() || via.size() >= kMaxRequests) return Fail(refused);
    const http::URL& first = via.front();
    // Both ends must be https, so a manifest fetched over plain HTTP cannot be redirected at all.
    // Comparing against the first request rather than the previous one ties the whole chain to its
    // starting host and port.
    if (lower(first.Scheme) != "https" || lower(location.Scheme) != "https" || location.HasUserInfo ||
        !equalFold(location.HostPort(), first.HostPort()))
      return Fail(refused);
    return {};
  };
  return out;
}

std::string platformVersion() { return platform::os::SystemVersion(); }

Status validateManifest(const Manifest& m, ptime::Time now) {
  if ((m.Product != "Vorn" && m.Product != "Vorn2") || (m.Channel != "stable" && m.Channel != "validation"))
    return Fail(Error("更新清单产品或通道不匹配"));
  if (!parseVersion(m.Version)) return Fail(Error("更新清单版本号无效"));
  // The skew applies to the publication time only. With now at 12:00, a manifest published at
  // 12:05 passes and one published at 12:06 fails, while one expiring at 12:00 exactly has already
  // expired.
  if (m.Sequence == 0 || m.PublishedAt.IsZero() || m.PublishedAt.After(now.Add(kClockSkew)) ||
      !m.ExpiresAt.After(m.PublishedAt) || !m.ExpiresAt.After(now))
    return Fail(Error("更新清单时间或发布序号无效，请检查系统时钟"));
  if (m.Artifacts.empty() || m.Artifacts.size() > kMaxArtifacts) return Fail(Error("更新清单文件数量无效"));
  std::set<std::string> seen;
  const Error invalid("更新清单中的文件身份、路径、大小或摘要无效");
  for (const Artifact& a : m.Artifacts) {
    // Name and path are recomputed from the manifest's identity fields and must match exactly, so
    // a manifest cannot point to a location of its own choosing. An unsupported target has no name
    // and is refused here.
    auto name = artifactFilename(m.Product, m.Version, a.Kind, a.OS, a.Arch);
    if (!name || a.Filename != *name || seen.contains(*name)) return Fail(invalid);
    if (a.Path != ReleasePathForChannel(m.Channel, m.Version, *name)) return Fail(invalid);
    auto digest = platform::text::HexDecode(a.SHA256);
    // A SHA-256 digest is 32 bytes, written as 64 hex digits.
    if (!digest || digest->size() != 32) return Fail(invalid);
    if (a.Size < 1 || a.Size > MaxArtifactSize) return Fail(invalid);
    if (!a.MinOS.empty() && !parseOSVersion(a.MinOS)) return Fail(Error("更新清单中的最低系统版本无效"));
    seen.insert(*name);
  }
  return {};
}

Result<std::optional<Available>> Config::VerifyManifest(std::string_view document) const {
  // OS and Arch override the build's values independently: setting only OS keeps the architecture
  // this build reports.
  auto [os, arch] = buildPlatform(Kind);
  return verifyManifest(document, ptime::Now(), OS.empty() ? os : OS, Arch.empty() ? arch : Arch);
}

// Checks run from the outside in: key and size, expected channel, signature, manifest rules, and
// only then the comparison with this installation. An empty optional means the document is valid
// but not newer; a newer release that does not fit this system is an error instead.
Result<std::optional<Available>> Config::verifyManifest(std::string_view document, ptime::Time now,
                                                        std::string_view osName, std::string_view arch) const {
  if (PublicKey.size() != 32) return Fail(Error("未配置可信的更新公钥"));
  if (document.size() > kMaxDocument) return Fail(Error("更新清单过大"));
  std::optional<http::URL> url;
  if (!ManifestURL.empty()) {
    auto u = manifestEndpoint(ManifestURL);
    if (!u) return Fail(u.error());
    url = std::move(*u);
  }
  auto channel = expectedChannel(url);
  if (!channel) return Fail(channel.error());

  signedManifest doc;
  if (Status st = decodeJSON(document, doc); !st) return Fail(Errorf("读取更新清单签名: %w", st.error()));
  // The signature covers the decoded payload bytes exactly as they arrived, so it is checked
  // before they are parsed as a manifest. Re-encoding the manifest first could change the bytes
  // and break the match.
  if (doc.Signature.data.size() != 64 ||
      !platform::crypto::Ed25519Verify(PublicKey, doc.Payload.data, doc.Signature.data))
    return Fail(Error("更新清单签名无效"));
  Manifest m;
  if (Status st = decodeJSON(doc.Payload.data, m); !st) return Fail(Errorf("读取已签名清单: %w", st.error()));
  if (Status st = validateManifest(m, now); !st) return Fail(st.error());
  if (m.Channel != *channel) return Fail(Error("更新清单与本机更新通道不匹配"));
  // An equal sequence is accepted, so the manifest confirmed last can be verified again. This
  // comes before the version comparison, so an older document is reported as an error rather than
  // as nothing newer.
  if (m.Sequence < ConfirmedSequence) return Fail(Error("更新清单的发布序号低于本机已确认的序号"));
  auto current = parseVersion(CurrentVersion);
  if (!current) return Fail(Error("本机版本号无效"));
  auto offered = parseVersion(m.Version);  // checked by validateManifest
  if (!offered || versionOrder(*offered, *current) <= 0) return std::optional<Available>();

  auto archMatches = [&](std::string_view candidate) {
    // The macOS desktop release is one universal file, so both arm64 and amd64 look for
    // "universal". Everywhere else the architecture must match literally.
    if (Kind == "desktop" && osName == "darwin" && (arch == "arm64" || arch == "amd64")) return candidate == "universal";
    return candidate == arch;
  };
  // Points into m.Artifacts, so it is valid only while m is unchanged; the result below takes
  // copies. Stopping at the first match loses nothing, as validateManifest refuses duplicates.
  const Artifact* chosen = nullptr;
  for (const Artifact& a : m.Artifacts) {
    if (a.Kind == Kind && a.OS == osName && archMatches(a.Arch)) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr) return Fail(Error("清单中没有匹配当前发行版、系统和架构的文件"));
  if (!chosen->MinOS.empty()) {
    // An unknown system version is an empty text, which does not parse, so the update is refused
    // rather than offered unchecked. This matters only when the file states a minimum.
    std::string system = OSVersion.empty() ? platformVersion() : OSVersion;
    auto have = parseOSVersion(system);
    if (!have) return Fail(Error("无法确认本机系统版本是否满足更新要求"));
    auto need = parseOSVersion(chosen->MinOS);  // checked by validateManifest
    if (!need || versionOrder(*have, *need) < 0)
      return Fail(Error(platform::Sprintf("更新需要 %s %s 或更高版本", osName, chosen->MinOS)));
  }

  Available out;
  out.Version = m.Version;
  out.Sequence = m.Sequence;
  out.Artifact = *chosen;
  out.verifiedArtifact_ = *chosen;
  out.client_ = Client;
  out.signedManifest_ = std::string(document);
  out.verificationKey_ = PublicKey;
  out.currentVersion_ = CurrentVersion;
  out.channel_ = *channel;
  if (url) {
    // The download keeps the scheme, host and port of the manifest URL and replaces only the path,
    // for example with /vorn2/releases/2.1.0/Vorn2-2.1.0-linux-server-x64.tar.gz. Without a
    // manifest URL, downloadURL_ stays empty.
    http::URL download = *url;
    download.Path = "/" + chosen->Path;
    download.Query.reset();
    download.Fragment.reset();
    out.downloadURL_ = download.String();
  }
  return std::optional<Available>(std::move(out));
}

Result<std::optional<Available>> Config::Check(const Context& ctx) const {
  // Repeats a check of verifyManifest so that a missing key is reported before any request is
  // sent.
  if (PublicKey.size() != 32) return Fail(Error("未配置可信的更新公钥"));
  auto url = manifestEndpoint(ManifestURL);
  if (!url) return Fail(url.error());
  auto [checkCtx, cancel] = Context::WithTimeout(ctx, kCheckTimeout);
  http::ClientRequest req;
  req.URL = ManifestURL;
  req.Header.Set("Accept", "application/json");
  req.Header.Set("Cache-Control", "no-cache");
  auto resp = updateClient(Client).Get(checkCtx, req);
  if (!resp) return Fail(resp.error());
  if ((*resp)->Status != 200) return Fail(Error(platform::Sprintf("更新清单 HTTP %d", (*resp)->Status)));
  // One byte beyond the limit, so that an oversized document is recognised as such.
  std::string body;
  body.resize(kMaxDocument + 1);
  std::size_t have = 0;
  // A read may return less than asked for, so the loop collects until a read gives zero or the
  // buffer is full. A full buffer holds 262145 bytes, which verifyManifest refuses as too large.
  while (have < body.size()) {
    auto n = (*resp)->Read(std::span<char>(body.data() + have, body.size() - have));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  body.resize(have);
  return VerifyManifest(body);
}

}  // namespace vorn::update

namespace vorn::platform::json {

void Codec<update::Bytes>::Encode(Writer& w, const update::Bytes& b) { w.string(text::Base64Encode(b.data)); }

Status Codec<update::Bytes>::Decode(const Value& v, update::Bytes& out) {
  // A JSON null succeeds and leaves `out` as it was. In a freshly made signedManifest a null
  // signature therefore stays empty and fails the 64-byte check in verifyManifest.
  if (v.isNull()) return {};
  if (!v.isString()) return Fail(Error("json: cannot unmarshal " + std::string(v.isNumber() ? "number" : "value") +
                                       " into a Base64 byte string"));
  auto bytes = text::Base64Decode(v.asString());
  if (!bytes) return Fail(Error("illegal base64 data"));
  out.data = std::move(*bytes);
  return {};
}

void Codec<time::Time>::Encode(Writer& w, const time::Time& t) { w.string(time::FormatRFC3339Nano(t)); }

Status Codec<time::Time>::Decode(const Value& v, time::Time& out) {
  // Null leaves the time untouched here too; validateManifest refuses a publication time that is
  // still zero.
  if (v.isNull()) return {};
  if (!v.isString()) return Fail(Error("json: cannot unmarshal value into a time"));
  auto t = time::ParseRFC3339(v.asString());
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

}  // namespace vorn::platform::json
