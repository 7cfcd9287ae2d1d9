// Manifest checks, release downloads and staging against a scripted channel server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/fs/temp_dir_testing.h"
#include "platform/http/client.h"
#include "platform/text/encoding.h"
#include "support/release_channel.h"

namespace vorn::update {
namespace {

namespace http = platform::http;
namespace stdfs = std::filesystem;
using platform::Context;
using testsupport::Channel;
using testsupport::ChannelServer;
using testsupport::Script;

const std::string kManifestPath = "/vorn2/channels/stable.json";
// The channel's manifest names its release under this same path: the first test compares
// DownloadURL() with the origin plus this value, and the download test scripts its answer here.
const std::string kReleasePath = "/vorn2/releases/1.1.0/Vorn2-1.1.0-win7-browser-x86.exe";

// The designated manifest host reached on the server's port, so that no port 80 is needed.
http::Client clientFor(const ChannelServer& s) {
  http::Client c;
  c.Settings.CAFile = s.CAFile();
  c.Settings.ConnectTo = {designatedManifestHost() + ":80:127.0.0.1:" + std::to_string(s.Port())};
  return c;
}

// A manifest URL on the server: https on 127.0.0.1, plain http on the designated host.
std::string manifestURL(const ChannelServer& s, const std::string& path = kManifestPath) {
  return s.TLS() ? s.Origin() + path : "http://" + designatedManifestHost() + path;
}

// The manifest of `c` as the server's channel publishes it.
void publishOn(Channel& c, const ChannelServer& s) {
  // The plain HTTP URL carries no port, so it reaches the server only through the ConnectTo entry
  // of the client set next. The two settings belong together.
  c.cfg.ManifestURL = manifestURL(s);
  c.cfg.Client = clientFor(s);
}

Script body(std::string b) {
  Script s;
  s.Body = std::move(b);
  return s;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // With an error code a missing folder yields an empty list instead of an exception. The download
  // test relies on this, since a refusal may come before the staging folder exists.
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The "/mirror" prefix and the query belong to the manifest request alone: the download address is
// the origin, port included, followed by the path from the manifest.
TEST(Check, HttpsMirrorWithPortPrefixAndQueryKeepsTheOriginForTheDownload) {
  ChannelServer s(true);
  Channel c(platform::time::Now());
  publishOn(c, s);
  c.cfg.ManifestURL = s.Origin() + "/mirror/vorn2/channels/stable.json?token=abc";
  // The answer is registered without the query, while the recorded request target below still
  // shows it.
  s.On("/mirror/vorn2/channels/stable.json", body(c.signedDocument()));
  auto got = c.cfg.Check(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  // Success and an offered release are separate: the first assertion says that the check did not
  // fail, this one that it found a release.
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->DownloadURL(), s.Origin() + kReleasePath);
  auto seen = s.SeenRequests();
  // A check fetches the manifest and nothing else; the release is requested only by Download.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "/mirror/vorn2/channels/stable.json?token=abc");
  EXPECT_EQ(seen[0].Headers["accept"], "application/json");
  EXPECT_EQ(seen[0].Headers["cache-control"], "no-cache");
  EXPECT_EQ(seen[0].Headers.count("cookie"), 0u);
}

// Each row scripts a fresh server and names the outcome of Check. A row with neither `expect` nor
// `want` must succeed; otherwise Check must fail, and whichever of the two is given is tested
// against the error.
TEST(Check, RefusalsOfTheChannel) {
  const std::string untrusted = "更新服务重定向到未获信任的地址";
  struct Row {
    const char* name;
    bool tls;
    std::function<void(ChannelServer&, Channel&)> script;
    std::function<void(const platform::Error&)> expect;
    std::string want;  // the message ending the error's text; empty when expect says it all
  };
  auto redirect = [](std::string to) {
    Script r;
    r.Status = 302;
    r.Location = std::move(to);
    return r;
  };
  // Builds `hops` redirects that end at the manifest. With 4, /r1 leads to /r2, /r2 to /r3, /r3 to
  // /r4 and /r4 to the manifest, so five requests are made. With 5 the manifest is still there to
  // be served, so only the number of redirects can cause the refusal.
  auto chain = [&](ChannelServer& s, Channel& c, int hops) {
    for (int i = 1; i <= hops; ++i)
      s.On("/r" + std::to_string(i), redirect(i == hops ? kManifestPath : "/r" + std::to_string(i + 1)));
    s.On(kManifestPath, body(c.signedDocument()));
    c.cfg.ManifestURL = s.Origin() + "/r1";
  };
  const std::vector<Row> rows = {
      {"HTTP 500", false, [](ChannelServer& s, Channel&) { Script e; e.Status = 500; s.On(kManifestPath, e); }, nullptr,
       "更新清单 HTTP 500"},
      {"1 MiB body, read no further than one byte past the limit", true,
       [](ChannelServer& s, Channel&) {
         // The body goes on past 300 KiB only in its announced length: a reader that wanted
         // more than 262,145 bytes would wait here until the deadline.
         Script big;
         // 307,200 bytes are really sent, which is past the limit, while the announced length is
         // 1,048,576. The remaining 741,376 never come.
         big.Body = std::string(300 * 1024, ' ');
         big.Length = 1 << 20;
         big.HoldOpen = true;
         s.On(kManifestPath, big);
       },
       nullptr, "更新清单过大"},
      {"a stall ends at the deadline", true,
       [](ChannelServer& s, Channel&) { Script st; st.Stall = true; s.On(kManifestPath, st); },
       [](const platform::Error& e) { EXPECT_TRUE(e.Is(platform::ErrDeadlineExceeded)) << e.message(); }, ""},
      {"a same-host redirect is followed", true,
       [&](ChannelServer& s, Channel& c) {
         // The Location is a bare path, so the client has to resolve it against the address it
         // asked first; host, port and scheme stay the same.
         s.On("/old", redirect(kManifestPath));
         s.On(kManifestPath, body(c.signedDocument()));
         c.cfg.ManifestURL = s.Origin() + "/old";
       },
       nullptr, ""},
      {"four redirects are followed", true, [&](ChannelServer& s, Channel& c) { chain(s, c, 4); }, nullptr, ""},
      {"a fifth is refused", true, [&](ChannelServer& s, Channel& c) { chain(s, c, 5); }, nullptr, untrusted},
      {"a redirect to another host name", true,
       [&](ChannelServer& s, Channel& c) {
         // Same machine and same port, but "localhost" is not the name in the manifest URL. A good
         // manifest waits at the target, so following the redirect would make the row succeed.
         s.On("/old", redirect(s.Origin("localhost") + kManifestPath));
         s.On(kManifestPath, body(c.signedDocument()));
         c.cfg.ManifestURL = s.Origin() + "/old";
       },
       nullptr, untrusted},
      {"a redirect to plain http", true,
       [&](ChannelServer& s, Channel& c) {
         // Host and port are those of the origin; only the scheme drops from https to http.
         s.On("/old", redirect("http://127.0.0.1:" + std::to_string(s.Port()) + kManifestPath));
         c.cfg.ManifestURL = s.Origin() + "/old";
       },
       nullptr, untrusted},
      {"a redirect with user information", true,
       [&](ChannelServer& s, Channel& c) {
         // Scheme, host and port all match the origin, which leaves the "u:p@" part as the only
         // ground for refusal.
         s.On("/old", redirect("https://u:p@127.0.0.1:" + std::to_string(s.Port()) + kManifestPath));
         c.cfg.ManifestURL = s.Origin() + "/old";
       },
       nullptr, untrusted},
      {"plain http is never redirected", false,
       [&](ChannelServer& s, Channel&) { s.On(kManifestPath, redirect(kManifestPath + std::string("x"))); }, nullptr,
       untrusted},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ChannelServer s(r.tls);
    Channel c(platform::time::Now());
    // Must come before the row's script, because several scripts replace the ManifestURL that is
    // set here.
    publishOn(c, s);
    r.script(s, c);
    // The stall row has to run into this deadline. The oversized body has to be refused before it,
    // or its error would be about time and not about size.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
    auto got = c.cfg.Check(ctx);
    if (r.want.empty() && !r.expect) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got);
      continue;
    }
    ASSERT_FALSE(got);
    if (r.expect) r.expect(got.error());
    if (!r.want.empty()) {
      // Only the end is compared, so the error may carry context in front of the message.
      EXPECT_THAT(got.error().message(), ::testing::EndsWith(r.want));
    }
  }
}

// A gzip member holding `data` in one stored block: what a server that compresses on the fly
// would send for it.
std::string gzipStored(const std::string& data) {
  // The CRC-32 that gzip's trailer needs, computed bit by bit in reflected form. `0u - (crc & 1u)`
  // is all ones when the lowest bit is set and zero otherwise, so the polynomial is applied
  // without a branch.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  auto le32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // A stored block gives its length in 16 bits, so `data` may hold at most 65,535 bytes. The
  // download test passes 32.
  std::uint16_t len = static_cast<std::uint16_t>(data.size());
  // The explicit count of 10 is needed because the header contains zero bytes: built from the
  // literal alone, the string would end after three.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // Marks a stored block that is also the last one. Its length follows, low byte first, and then
  // the complement of that length: for 32 bytes that is 20 00 DF FF.
  out += '\x01';
  out += static_cast<char>(len & 0xFF);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(~len & 0xFF);
  out += static_cast<char>((~len >> 8) & 0xFF);
  out += data;
  // The trailer is the checksum and then the uncompressed size, both little-endian. A member for
  // 32 bytes is 10 + 5 + 32 + 8 = 55 bytes long.
  out += le32(crc) + le32(static_cast<std::uint32_t>(data.size()));
  return out;
}

// Every script runs over plain HTTP and over TLS against a manifest made for `content`, which is
// 32 bytes long. After a refusal the staging folder must be empty or absent.
TEST(Download, StagesExactlyTheVerifiedBytesOrLeavesNothing) {
  const std::string content = "the release file, byte for byte\n";
  struct Row {
    const char* name;
    std::function<Script()> script;
    std::string want;  // "" staged; "*" any transport error; else the message
  };
  auto noLength = [](std::string b) {
    Script s;
    s.Body = std::move(b);
    s.NoLength = true;
    return s;
  };
  const std::vector<Row> rows = {
      {"the right bytes without a length", [&] { return noLength(content); }, ""},
      {"the right bytes with their length", [&] { return body(content); }, ""},
      {"one byte more", [&] { return noLength(content + "x"); }, "更新文件实际大小与清单不符"},
      {"one byte less", [&] { return noLength(content.substr(1)); }, "更新文件实际大小与清单不符"},
      {"more bytes and no end", // refused after one byte past the size, not at the deadline
       [&] {
         Script s = noLength(content + "xx");
         s.HoldOpen = true;
         return s;
       },
       "更新文件实际大小与清单不符"},
      {"a wrong Content-Length",
       [&] {
         Script s = body(content);
         // 33 bytes are announced and only the 32 real ones are sent. The announcement alone
         // contradicts the manifest, so the error is about the response's size and not about the
         // file's.
         s.Length = static_cast<std::int64_t>(content.size()) + 1;
         s.Cut = content.size();
         return s;
       },
       "下载响应的大小与更新清单不符"},
      {"a changed byte",
       [&] {
         std::string b = content;
         // Turns the fourth byte from a space (0x20) into "!" (0x21). The length stays 32, so only
         // the digest can reveal the change.
         b[3] ^= 1;
         return noLength(b);
       },
       "更新文件 SHA-256 与清单不符"},
      {"a gzip-encoded answer is not decoded",
       [&] {
         // Decoded, this answer would be exactly the right content and would be staged. The size
         // error shows that the 55 bytes are counted as they arrive.
         Script s = noLength(gzipStored(content));
         s.Headers = {{"Content-Encoding", "gzip"}};
         return s;
       },
       "更新文件实际大小与清单不符"},
      {"a cut mid-body",
       [&] {
         Script s = body(content);
         // 16 of the 32 bytes arrive before the connection is cut. The wording of the failure is
         // left open, hence "*".
         s.Cut = content.size() / 2;
         return s;
       },
       "*"},
      {"404", [] { Script s; s.Status = 404; return s; }, "更新文件 HTTP 404"},
  };
  for (bool tls : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (tls ? " over TLS" : " over plain HTTP"));
      ChannelServer s(tls);
      Channel c(platform::time::Now(), content);
      publishOn(c, s);
      // The manifest URL has to be set by now: a release verified without one is not bound to a
      // source, and its Download refuses. Verifying makes no request, which is why one request in
      // total is expected below.
      auto available = c.cfg.VerifyManifest(c.signedDocument());
      ASSERT_TRUE(available && *available) << (available ? "no release" : available.error().message());
      s.On(kReleasePath, r.script());
      platform::fs::testing::TempDir tmp("vorn-update");
      // A folder that does not exist yet, so Download has to create it and the test can tell
      // whether a refusal came before that.
      std::string staging = tmp.path() + "/update";
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
      auto got = (*available)->Download(ctx, staging);
      auto seen = s.SeenRequests();
      ASSERT_EQ(seen.size(), 1u);
      // Asks the server not to compress, because size and digest are checked against the bytes as
      // sent.
      EXPECT_EQ(seen[0].Headers["accept-encoding"], "identity");
      if (r.want.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(platform::fs::ReadFile(*got).value(), content);
        struct stat st {};
        // The folder is open to its owner alone and the file is not executable: staging stores the
        // release but does not make it runnable.
        ASSERT_EQ(::stat(stdfs::path(*got).parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(got->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(stdfs::path(*got).filename(), c.m.Artifacts[0].Filename);
        EXPECT_THAT(stdfs::path(*got).parent_path().filename().string(), ::testing::StartsWith(".vorn-update-"));
        EXPECT_TRUE((*available)->VerifyArtifact(*got));
        continue;
      }
      ASSERT_FALSE(got);
      if (r.want != "*") {
        EXPECT_EQ(got.error().message(), r.want);
      }
      EXPECT_THAT(entries(staging), ::testing::IsEmpty());
      // A contradictory length is known from the response's headers, so not even the folder may
      // have been made. The other refusals may leave an empty one.
      if (r.want == "下载响应的大小与更新清单不符") {
        EXPECT_FALSE(stdfs::exists(staging)) << "written before the check";
      }
    }
  }
}

// Hands out the string in pieces no larger than the buffer and returns 0 once it is used up. The
// position never goes back, so each staging below gets a reader of its own.
class StringReader final : public http::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  platform::Result<std::size_t> Read(std::span<char> into) override {
    std::size_t n = std::min(into.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, into.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

TEST(Staging, RefusalsAndFileChecks) {
  const std::string content = "offline release";
  Channel c(platform::time::Now(), content);
  auto available = c.cfg.VerifyManifest(c.signedDocument());  // no manifest URL: offline
  ASSERT_TRUE(available && *available);
  // Refers into `available`, which therefore has to outlive every use of `a`.
  const Available& a = **available;
  platform::fs::testing::TempDir tmp("vorn-update");

  EXPECT_EQ(a.Download(Context::Background(), tmp.path()).error().message(),
            "清单未绑定下载源，请选择对应的离线更新文件");

  // The two sizes just outside the accepted range: 0, and one byte more than 4 GiB
  // (4,294,967,297).
  for (std::int64_t size : {std::int64_t{0}, (std::int64_t{1} << 32) + 1}) {
    Artifact bad = a.VerifiedArtifact();
    bad.Size = size;
    StringReader r(content);
    // Accepts every write, so the expected error can come only from the size check.
    struct Sink final : platform::fs::Sink {
      platform::Status Write(std::string_view) override { return {}; }
    } sink;
    EXPECT_EQ(copyArtifact(sink, r, bad).error().message(), "更新文件大小无效");
  }

  StringReader r0(content);
  // A default-constructed Available has no verified manifest behind it, so there is nothing to
  // compare the bytes with.
  EXPECT_EQ(Available().StageOfflineReader(r0, tmp.path()).error().message(), "更新文件尚未通过清单校验");

  StringReader r1(content);
  // The process id keeps test programs that share a working directory apart. The name must not
  // exist afterwards, so the path is refused before anything is created.
  const std::string relative = "vorn-relative-staging-" + std::to_string(::getpid());
  EXPECT_EQ(a.StageOfflineReader(r1, relative).error().message(), "更新暂存目录必须是绝对路径");
  EXPECT_FALSE(stdfs::exists(relative));

  // Two stagings of one release: two folders, each complete.
  StringReader r2(content), r3(content);
  auto first = a.StageOfflineReader(r2, tmp.path());
  auto second = a.StageOfflineReader(r3, tmp.path());
  ASSERT_TRUE(first && second);
  EXPECT_NE(stdfs::path(*first).parent_path(), stdfs::path(*second).parent_path());
  EXPECT_EQ(platform::fs::ReadFile(*first).value(), content);
  EXPECT_EQ(platform::fs::ReadFile(*second).value(), content);
  // Also shows that the refused calls above left nothing in this folder. It has to be counted
  // before the link and the other file are added below.
  EXPECT_EQ(entries(tmp.path()).size(), 2u);

  const std::string mismatch = "更新文件类型或大小与清单不符";
  std::string link = tmp.path() + "/link.exe";
  // The link leads to a file that passes on its own, so the refusal shows that the link itself is
  // examined and not its target.
  stdfs::create_symlink(*first, link);
  EXPECT_EQ(a.VerifyArtifact(link).error().message(), mismatch);
  EXPECT_EQ(a.VerifyArtifact(tmp.path()).error().message(), mismatch);
  EXPECT_TRUE(a.VerifyArtifact(tmp.path() + "/missing").error().Is(platform::fs::ErrNotExist));
  // Has the same 15 bytes in length as the release, so it gets past the size check and fails on
  // the digest.
  ASSERT_TRUE(platform::fs::WriteFileAtomic(tmp.path() + "/other.exe", std::string(content.size(), 'x')));
  EXPECT_EQ(a.VerifyArtifact(tmp.path() + "/other.exe").error().message(), "更新文件 SHA-256 与清单不符");
  EXPECT_TRUE(a.VerifyArtifact(*first));
}

}  // namespace
}  // namespace vorn::update
