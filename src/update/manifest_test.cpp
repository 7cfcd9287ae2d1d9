/*
 * Checks that a signed manifest document yields a release, no release or one particular error, and
 * tests the endpoint, version and file-name rules beneath that. In the manifest table a fresh
 * Channel supplies the release data, a row edits and signs it, and the same object's cfg then
 * verifies the document at the fixed time kNow for windows/386. The endpoint and version tables
 * run their steps the same way and compare either the value or the error text in one string.
 * Rewording an error message in the code under test therefore means changing the rows here as
 * well.
 */
#include "update/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/hash.h"
#include "platform/text/encoding.h"
#include "support/release_channel.h"

namespace vorn::update {
namespace {

namespace ptime = platform::time;
namespace json = platform::json;
using testsupport::Channel;
using testsupport::kNow;
using testsupport::TestSigningKey;
using testsupport::win7Artifact;

struct Case {
  const char* name;
  std::function<std::string(Channel&)> document;  // the document to verify after the edits
  std::string want;  // "" a release, "none" no release, "prefix…" a prefix, else the exact error
};

// The unedited baseline. It has to pass, or a failure in another row would say nothing about that
// row's own edit.
std::string plain(Channel& c) { return c.signedDocument(); }

TEST(VerifyManifest, HostileAndBoundaryDocuments) {
  const std::vector<Case> cases = {
      {"valid", plain, ""},
      {"signed by another key",
       [](Channel& c) {
         // The payload is unchanged and properly signed, only with a key that does not belong to
         // c.cfg, so the signature check alone can refuse it.
         TestSigningKey other;
         std::string p = c.payload();
         return Channel::document(p, other.Sign(p));
       },
       "更新清单签名无效"},
      {"payload changed after signing",
       [](Channel& c) {
         // Signed before Sequence changes. The later c.payload() call builds new bytes with
         // sequence 8, which this signature does not cover.
         std::string sig = c.key.Sign(c.payload());
         c.m.Sequence = 8;
         return Channel::document(c.payload(), sig);
       },
       "更新清单签名无效"},
      {"63-byte signature",
       [](Channel& c) {
         // The right signature cut to its first 63 bytes. A wrong length gives the same error as a
         // wrong signature, not one of its own.
         std::string p = c.payload();
         return Channel::document(p, c.key.Sign(p).substr(0, 63));
       },
       "更新清单签名无效"},
      {"signature not base64",
       [](Channel& c) { return R"({"payload":")" + platform::text::Base64Encode(c.payload()) + R"(","signature":"%%%"})"; },
       "读取更新清单签名: …"},
      {"second JSON value after the document", [](Channel& c) { return c.signedDocument() + " {}"; },
       "读取更新清单签名: unexpected trailing JSON data"},
      {"unknown key in the document", [](Channel& c) { return c.signedDocument().insert(1, R"("extra":1,)"); },
       "读取更新清单签名: json: unknown field \"extra\""},
      {"unknown key in the payload",
       [](Channel& c) { return c.signedWith(c.payload().insert(1, R"("beta":true,)")); },
       "读取已签名清单: json: unknown field \"beta\""},
      {"same version",
       [](Channel& c) {
         // The artifact is rebuilt for the same version, so its name and path still agree with the
         // manifest and only the version comparison decides. Nothing newer is a success without a
         // release, not an error.
         c.m.Version = "1.0.5";
         c.m.Artifacts = {win7Artifact("1.0.5")};
         return c.signedDocument();
       },
       "none"},
      {"older version",
       [](Channel& c) {
         c.m.Version = "1.0.4";
         c.m.Artifacts = {win7Artifact("1.0.4")};
         return c.signedDocument();
       },
       "none"},
      {"sequence below the confirmed one",
       [](Channel& c) {
         // Together with the next sequence row this fixes the limit: 4 is refused and 5, the
         // confirmed number itself, is accepted, so the same manifest can be read again.
         c.m.Sequence = 4;
         return c.signedDocument();
       },
       "更新清单的发布序号低于本机已确认的序号"},
      {"sequence equal to the confirmed one",
       [](Channel& c) {
         c.m.Sequence = 5;
         return c.signedDocument();
       },
       ""},
      {"expired",
       [](Channel& c) {
         // Expired by one second. PublishedAt moves back two hours so that it still lies before
         // ExpiresAt, which leaves the expiry as the reason for the refusal.
         c.m.ExpiresAt = kNow.Add(-std::chrono::seconds(1));
         c.m.PublishedAt = kNow.Add(-std::chrono::hours(2));
         return c.signedDocument();
       },
       "更新清单时间或发布序号无效，请检查系统时钟"},
      {"published 6 minutes ahead",
       [](Channel& c) {
         // A publishing time slightly in the future is tolerated for clocks that disagree. The
         // limit lies between this refused 6 minutes and the accepted 4 minutes of the next row.
         c.m.PublishedAt = kNow.Add(std::chrono::minutes(6));
         return c.signedDocument();
       },
       "更新清单时间或发布序号无效，请检查系统时钟"},
      {"published 4 minutes ahead",
       [](Channel& c) {
         c.m.PublishedAt = kNow.Add(std::chrono::minutes(4));
         return c.signedDocument();
       },
       ""},
      {"sequence 0",
       [](Channel& c) {
         // The confirmed sequence drops to 0 as well. Otherwise 0 would also be below the
         // confirmed number, and the row could not show that 0 is invalid in itself.
         c.m.Sequence = 0;
         c.cfg.ConfirmedSequence = 0;
         return c.signedDocument();
       },
       "更新清单时间或发布序号无效，请检查系统时钟"},
      {"262,144 bytes", [](Channel& c) { std::string d = c.signedDocument(); return d + std::string(262144 - d.size(), ' '); },
       ""},
      {"262,145 bytes", [](Channel& c) { std::string d = c.signedDocument(); return d + std::string(262145 - d.size(), ' '); },
       "更新清单过大"},
      {"path of another version",
       [](Channel& c) {
         // The file name still belongs to the manifest's version, but the folder says 1.0.9, so
         // the path has to match the version as well as the name.
         c.m.Artifacts[0].Path = "vorn2/releases/1.0.9/" + c.m.Artifacts[0].Filename;
         return c.signedDocument();
       },
       "更新清单中的文件身份、路径、大小或摘要无效"},
      {"path with ../",
       [](Channel& c) {
         // The path starts with the right version folder but resolves to vorn2/releases/ plus the
         // file name, one level too high.
         c.m.Artifacts[0].Path = "vorn2/releases/1.1.0/../" + c.m.Artifacts[0].Filename;
         return c.signedDocument();
       },
       "更新清单中的文件身份、路径、大小或摘要无效"},
      {"duplicate file name",
       [](Channel& c) {
         // Both entries are valid taken singly; only the repeated name makes the list wrong.
         c.m.Artifacts.push_back(c.m.Artifacts[0]);
         return c.signedDocument();
       },
       "更新清单中的文件身份、路径、大小或摘要无效"},
      {"size 0",
       [](Channel& c) {
         c.m.Artifacts[0].Size = 0;
         return c.signedDocument();
       },
       "更新清单中的文件身份、路径、大小或摘要无效"},
      {"size 4,294,967,297",
       [](Channel& c) {
         // This is 2^32 + 1, one byte over the limit. The row with 4294967296, exactly 2^32,
         // passes, so the upper bound is inclusive.
         c.m.Artifacts[0].Size = 4294967297;
         return c.signedDocument();
       },
       "更新清单中的文件身份、路径、大小或摘要无效"},
      {"63-digit sha256",
       [](Channel& c) {
         // One hex digit short of the 64 that a SHA-256 digest needs.
         c.m.Artifacts[0].SHA256.pop_back();
         return c.signedDocument();
       },
       "更新清单中的文件身份、路径、大小或摘要无效"},
      {"size 4,294,967,296",
       [](Channel& c) {
         c.m.Artifacts[0].Size = 4294967296;
         return c.signedDocument();
       },
       ""},
      {"upper-case sha256",
       [](Channel& c) {
         // Digits stay as they are and a-f become A-F, so the digest is accepted in either case.
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         for (char& ch : c.m.Artifacts[0].SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return c.signedDocument();
       },
       ""},
      {"file name of another edition",
       [](Channel& c) {
         // The name says x64 while the entry is still the 386 one, whose name ends in x86. The
         // name must follow from the entry's own kind, system and architecture.
         c.m.Artifacts[0].Filename = "Vorn2-1.1.0-win7-browser-x64.exe";
         return c.signedDocument();
       },
       "更新清单中的文件身份、路径、大小或摘要无效"},
      {"wrong channel",
       [](Channel& c) {
         // The path is rebuilt for the validation channel, so the file checks have no complaint
         // and the mismatch with the configured channel is what gets reported.
         c.m.Channel = "validation";
         c.m.Artifacts[0].Path = ReleasePathForChannel("validation", "1.1.0", c.m.Artifacts[0].Filename);
         return c.signedDocument();
       },
       "更新清单与本机更新通道不匹配"},
      {"unknown product",
       [](Channel& c) {
         c.m.Product = "Vorn3";
         return c.signedDocument();
       },
       "更新清单产品或通道不匹配"},
      {"no win7/windows/386 file",
       [](Channel& c) {
         // All fields change together into a consistent linux server entry. It passes the checks
         // on single files, and the error comes from finding nothing for win7/windows/386.
         Artifact& a = c.m.Artifacts[0];
         a.Kind = "server";
         a.OS = "linux";
         a.Arch = "amd64";
         a.Filename = "Vorn2-1.1.0-linux-server-x64.tar.gz";
         a.Path = "vorn2/releases/1.1.0/" + a.Filename;
         return c.signedDocument();
       },
       "清单中没有匹配当前发行版、系统和架构的文件"},
      {"minOS 10.0.0 on 6.1.7601",
       [](Channel& c) {
         c.m.Artifacts[0].MinOS = "10.0.0";
         return c.signedDocument();
       },
       "更新需要 windows 10.0.0 或更高版本"},
      {"minOS 6.1 on 6.1.7601",
       [](Channel& c) {
         // Missing parts count as 0, so 6.1 means 6.1.0, which is not above 6.1.7601.
         c.m.Artifacts[0].MinOS = "6.1";
         return c.signedDocument();
       },
       ""},
      {"minOS that does not parse",
       [](Channel& c) {
         // The leading zero in "01" makes it invalid, as with "01.0.0" in the Versions test, and
         // the manifest error replaces the parser's own text.
         c.m.Artifacts[0].MinOS = "6.01";
         return c.signedDocument();
       },
       "更新清单中的最低系统版本无效"},
      {"running version not three parts",
       [](Channel& c) {
         // The running version needs all three parts. Only system versions may leave some out.
         c.cfg.CurrentVersion = "1.0";
         return c.signedDocument();
       },
       "本机版本号无效"},
      {"key not 32 bytes",
       [](Channel& c) {
         // The document itself is signed correctly. A key of the wrong length counts as no trusted
         // key being configured, rather than as a bad signature.
         c.cfg.PublicKey.pop_back();
         return c.signedDocument();
       },
       "未配置可信的更新公钥"},
  };
  // An ASSERT that fails leaves the whole test function, so the rows after it do not run. The
  // trace gives the name of the row that stopped it.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Channel c;
    // This must come before verifyManifest, because the row's function may also change c.cfg, for
    // example its key or confirmed sequence.
    std::string doc = tc.document(c);
    auto got = c.cfg.verifyManifest(doc, kNow, "windows", "386");
    // The result has two layers: the outer one holds a value or an error, the inner one a release
    // or nothing. Both must be filled here, while "none" wants the outer filled and the inner
    // empty.
    if (tc.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->Version, c.m.Version);
      EXPECT_EQ((*got)->VerifiedArtifact().Filename, c.m.Artifacts[0].Filename);
    } else if (tc.want == "none") {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      // The ellipsis is one character but three bytes in UTF-8, hence size() - 3. What remains is
      // the fixed start of a message whose end comes from the base64 decoder.
      if (tc.want.ends_with("…"))
        EXPECT_THAT(got.error().message(), ::testing::StartsWith(tc.want.substr(0, tc.want.size() - 3)));
      else
        EXPECT_EQ(got.error().message(), tc.want);
    }
  }
}

TEST(VerifyManifest, ReleaseRecordKeepsItsPrivateCopiesOutOfJSON) {
  Channel c;
  // The address has a port, an extra /mirror folder and a query, so the checks below can tell
  // which parts carry over to the download address.
  c.cfg.ManifestURL = "https://127.0.0.1:8443/mirror/vorn2/channels/stable.json?token=1";
  std::string doc = c.signedDocument();
  auto got = c.cfg.verifyManifest(doc, kNow, "windows", "386");
  ASSERT_TRUE(got && *got);
  const Available& a = **got;
  // Scheme, host and port are kept, while the manifest's own path and its token query are dropped.
  // The artifact path starts at the root of the host.
  EXPECT_EQ(a.DownloadURL(), "https://127.0.0.1:8443/vorn2/releases/1.1.0/Vorn2-1.1.0-win7-browser-x86.exe");
  // The document is kept byte for byte, since the helper has to verify the same signature again
  // later.
  EXPECT_EQ(a.SignedManifest(), doc);
  EXPECT_EQ(a.Channel(), "stable");
  auto text = json::Marshal(a);
  ASSERT_TRUE(text);
  // Marshalling the artifact separately keeps this test independent of the artifact's fields. The
  // exact comparison then proves that address, channel and signed document stay out of the JSON.
  auto artifact = json::Marshal(a.Artifact);
  EXPECT_EQ(*text, R"({"version":"1.1.0","sequence":7,"artifact":)" + *artifact + "}");
}

TEST(ManifestEndpoint, DesignatedHostChannelsAndHttps) {
  const std::string host = designatedManifestHost();
  // With an empty host the http rows would no longer test the designated address.
  ASSERT_FALSE(host.empty());
  std::string upper = host;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string refused = "HTTP 更新地址必须是vu指定的签名清单地址";
  struct Row {
    std::string url, configured, want;  // want: the channel, or the error
  };
  // Plain http is accepted only for the designated host and the exact channel paths: a port, a
  // query, even a bare "?", or an escaped dot is refused. With https other hosts and paths pass,
  // and a path that names no channel gives "stable" unless one is configured.
  const std::vector<Row> rows = {
      {"http://" + host + "/vorn2/channels/validation.json", "", "validation"},
      {"HTTP://" + upper + "/vorn2/channels/validation.json", "", "validation"},
      {"http://" + host + "/vorn2/channels/stable.json", "", "stable"},
      {"http://" + host + ":80/vorn2/channels/validation.json", "", refused},
      {"http://" + host + "/vorn2/channels/validation.json?x=1", "", refused},
      {"http://" + host + "/vorn2/channels/validation.json?", "", refused},
      {"http://" + host + "/vorn2/channels/beta.json", "", refused},
      {"http://" + host + "/vorn2/channels/validation%2Ejson", "", refused},
      {"http://other.example/vorn2/channels/stable.json", "", refused},
      {"ftp://" + host + "/vorn2/channels/stable.json", "", refused},
      {"https://mirror.example:8443/any/path?q=1", "", "stable"},
      {"https://mirror.example/any/path", "validation", "validation"},
      {"https://user@mirror.example/vorn2/channels/stable.json", "", "更新清单地址无效"},
      {"https://mirror.example/vorn2/channels/stable.json#top", "", "更新清单地址无效"},
      {"/vorn2/channels/stable.json", "", "更新清单地址无效"},
      {"https://mirror.example/vorn2/channels/stable.json", "validation", "配置的更新通道与清单地址不匹配"},
      {"https://mirror.example/any", "beta", "配置的更新通道无效"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url + " / " + r.configured);
    Config cfg;
    cfg.Channel = r.configured;
    std::string got;
    // Two steps can fail, the address itself and then its channel. Either error lands in got, so a
    // row need not say which step it expects to stop.
    auto u = manifestEndpoint(r.url);
    if (!u) {
      got = u.error().message();
    } else {
      auto ch = cfg.expectedChannel(*u);
      got = ch ? *ch : ch.error().message();
    }
    EXPECT_EQ(got, r.want);
  }
}

TEST(Versions, PartsAndOrder) {
  // Which parser runs depends on three: parseVersion wants exactly three parts, while
  // parseOSVersion takes one to three and fills the rest with 0.
  struct Row {
    std::string text;
    bool three;  // parseVersion, else parseOSVersion
    std::string want;  // "a.b.c" or the error
  };
  // A component may have up to nine digits: 999999999 passes and 1234567890 does not.
  const std::vector<Row> rows = {
      {"0.0.1", true, "0.0.1"},
      {"1.4", true, "expected a three-part release version"},
      {"01.0.0", true, "invalid version component"},
      {"1234567890.0.0", true, "invalid version component"},
      {"999999999.0.0", true, "999999999.0.0"},
      {"1..0", true, "invalid version component"},
      {"10", false, "10.0.0"},
      {"6.1.7601", false, "6.1.7601"},
      {"", false, "invalid version component"},
      {"1.2.3.4", false, "invalid system version"},
      {"+1.0", false, "invalid version component"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = r.three ? parseVersion(r.text) : parseOSVersion(r.text);
    std::string got = v ? std::to_string(v->Major) + "." + std::to_string(v->Minor) + "." + std::to_string(v->Patch)
                        : v.error().message();
    EXPECT_EQ(got, r.want);
  }
  // Parts compare as numbers, not as text, where "10" would sort before "9".
  EXPECT_LT(versionOrder(*parseVersion("1.9.9"), *parseVersion("1.10.0")), 0);
  // A higher major part wins even against the largest minor and patch parts.
  EXPECT_GT(versionOrder(*parseVersion("999999999.0.0"), *parseVersion("0.999999999.999999999")), 0);
  EXPECT_EQ(versionOrder(*parseOSVersion("6.1"), *parseOSVersion("6.1.0")), 0);
}

TEST(ArtifactFilename, NamesOnlyTheSupportedTargets) {
  EXPECT_EQ(artifactFilename("Vorn2", "1.4.0", "win7", "windows", "386").value(), "Vorn2-1.4.0-win7-browser-x86.exe");
  EXPECT_EQ(artifactFilename("Vorn", "2.0.0", "desktop", "darwin", "universal").value(),
            "Vorn-2.0.0-macos-desktop-universal.zip");
  // Each value is known by itself, but the combination is not a release target, so no name is made
  // up for it.
  EXPECT_EQ(artifactFilename("Vorn2", "1.4.0", "server", "darwin", "arm64").error().message(), "不支持的发行目标");
  EXPECT_EQ(artifactFilename("Vorn2", "1.4.0", "win7", "linux", "386").error().message(), "不支持的发行目标");
  // The version parser's message comes through unchanged, the same text as for "1.4" in the
  // Versions test.
  EXPECT_EQ(artifactFilename("Vorn2", "1.4", "win7", "windows", "386").error().message(),
            "expected a three-part release version");
}

TEST(PlatformVersion, ReadsAsASystemVersion) {
  // Only on Linux is the value checked. Elsewhere the test shows no more than that the call
  // returns.
  std::string v = platformVersion();
#ifdef __linux__
  ASSERT_FALSE(v.empty());
  EXPECT_TRUE(parseOSVersion(v).has_value()) << v;
#endif
}

}  // namespace
}  // namespace vorn::update
