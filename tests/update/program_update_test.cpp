// The real desktop program updating itself: an offline import of a signed release, then the
// install, through its own API. The programs are the build's version variants, which trust the
// channel key made for them at configure time; each run copies its first program into a folder
// of its own, which is where the update puts its work directory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#define VORN_PROGRAM VORN_UPDATE_VARIANTS "/vorn-test-1.0.5"
#define VORN_SERVER_PROGRAM VORN_UPDATE_VARIANTS "/vorn-server-test-1.0.5"
#define VORN_VERSION "1.0.5"
#include "host/program.h"
#include "platform/crypto/hash.h"
#include "platform/fs/fs.h"
#include "platform/json/record.h"
#include "platform/text/encoding.h"
#include "platform/time/time.h"
#include "support/release_channel.h"

namespace vorn::update {
namespace {

namespace stdfs = std::filesystem;
using hosttest::Clock;
using hosttest::Program;
using namespace std::chrono_literals;

const std::string kVariants = VORN_UPDATE_VARIANTS;

// The programs are hundreds of MB in a sanitizer build: read in one piece, not by character.
std::string readFile(const std::string& path) {
  auto content = platform::fs::ReadFile(path);
  return content ? *content : "<missing>";
}

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Signs as the channel whose key the variants trust.
std::string sign(std::string_view message) {
  FILE* f = std::fopen((kVariants + "/channel-key.pem").c_str(), "r");
  if (!f) return "";
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? sig : "";
}

// A signed manifest that offers `content` as the release `version` of `kind` ("win7" or
// "server"), with the release file's name.
std::pair<std::string, std::string> release(const std::string& version, std::uint64_t sequence,
                                            const std::string& kind, const std::string& content) {
  Manifest m;
  m.Product = "Vorn2";
  m.Channel = "stable";
  m.Version = version;
  m.Sequence = sequence;
  m.PublishedAt = platform::time::Now().Add(-std::chrono::hours(1));
  m.ExpiresAt = platform::time::Now().Add(std::chrono::hours(24));
  Artifact a;
  a.Kind = kind;
  a.OS = kind == "win7" ? "windows" : "linux";
  a.Arch = kind == "win7" ? "386" : "amd64";
  a.Filename = *artifactFilename(m.Product, version, a.Kind, a.OS, a.Arch);
  a.Path = ReleasePathForChannel("stable", version, a.Filename);
  a.SHA256 = platform::crypto::SHA256Hex(content);
  a.Size = static_cast<std::int64_t>(content.size());
  m.Artifacts = {a};
  std::string payload = *platform::json::Marshal(m);
  return {testsupport::Channel::document(payload, sign(payload)), a.Filename};
}

struct Reply {
  int status = 0;
  std::string body;
};

// One request on 127.0.0.1 with the connection closed after it.
Reply request(int port, const std::string& method, const std::string& path, const std::string& contentType = "",
              const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  std::string out = head + "\r\n" + body;
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    reply.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  if (reply.size() > 12) r.status = std::atoi(reply.c_str() + 9);
  auto end = reply.find("\r\n\r\n");
  if (end != std::string::npos) r.body = reply.substr(end + 4);
  // Replies without a length come chunked; these bodies are small enough for one chunk.
  if (reply.find("Transfer-Encoding: chunked") != std::string::npos) {
    auto nl = r.body.find("\r\n");
    size_t size = std::stoul(r.body.substr(0, nl), nullptr, 16);
    r.body = r.body.substr(nl + 2, size);
  }
  return r;
}

std::string field(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// POST updates/offline with the manifest and the release file, the way the browser sends them.
Reply importRelease(int port, const std::pair<std::string, std::string>& manifest, const std::string& content) {
  const std::string boundary = "vorn-e2e-form";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"manifest\"; filename=\"m.json\"\r\n\r\n" +
                     manifest.first + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"artifact\"; filename=\"" + manifest.second +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return request(port, "POST", "/api/v1/updates/offline", "multipart/form-data; boundary=" + boundary, body);
}

bool alive(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat == "<missing>") return false;
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] != 'Z';
}

// One folder with the program to update, its data directory, and the programs that the updates
// started from it; those it ends by process identifier (the first is the test's own child).
struct Install {
  std::string dir;
  std::string target, data;
  std::set<pid_t> started;

  explicit Install(const std::string& program) {
    char tmpl[] = "/tmp/vorn-update-e2e-XXXXXX";
    dir = ::mkdtemp(tmpl);
    target = dir + "/vorn";
    data = dir + "/data";
    stdfs::copy_file(program, target);
    stdfs::permissions(target, stdfs::perms::owner_all);
  }
  ~Install() {
    endAll();
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  void endAll() {
    running();
    for (pid_t pid : started) ::kill(pid, SIGKILL);
    for (pid_t pid : started) {
      for (auto until = Clock::now() + 5s; alive(pid) && Clock::now() < until;) std::this_thread::sleep_for(10ms);
    }
  }
  std::vector<std::string> args() const { return {"--listen", "127.0.0.1:0", "--no-browser", "--data-dir", data}; }

  // The programs now running this folder's target; a replaced file shows as "(deleted)".
  std::vector<pid_t> running() {
    std::vector<pid_t> out;
    for (const auto& e : stdfs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      auto exe = stdfs::read_symlink(e.path() / "exe", ec);
      pid_t pid = static_cast<pid_t>(std::stol(name));
      if (!ec && exe.string() == target && alive(pid)) out.push_back(pid);
    }
    for (pid_t pid : out) started.insert(pid);
    return out;
  }

  // The work directories of the updates so far, oldest first.
  std::vector<std::string> workDirs() const {
    std::vector<std::pair<stdfs::file_time_type, std::string>> found;
    for (const auto& e : stdfs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".vorn-apply-"))
        found.emplace_back(stdfs::last_write_time(e.path()), e.path().string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
};

// Waits for the `nth` start line of `version` on the program's output; its port, 0 on time-out.
int startLine(Program& p, const std::string& version, int nth, Clock::duration limit = 90s) {
  const std::string prefix = "Vorn " + version + " http://127.0.0.1:";
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    std::string out = p.out();
    int seen = 0;
    for (size_t at = 0; (at = out.find(prefix, at)) != std::string::npos; at += prefix.size()) {
      if (++seen == nth) return std::atoi(out.c_str() + at + prefix.size());
    }
  }
  return 0;
}

// Waits for the helper's "result" in `work`.
std::string result(const std::string& work, Clock::duration limit = 90s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (stdfs::exists(work + "/result")) return readFile(work + "/result");
  }
  return "<missing>";
}

// Imports `content` as the release and installs it; the program answers 202 and ends.
void importAndInstall(int port, const std::string& version, std::uint64_t sequence, const std::string& content) {
  auto staged = importRelease(port, release(version, sequence, "win7", content), content);
  ASSERT_EQ(staged.status, 201) << staged.body;
  EXPECT_NE(staged.body.find(R"("version":")" + version + R"(","filename":"Vorn2-)" + version +
                             R"(-win7-browser-x86.exe","canInstall":true})"),
            std::string::npos)
      << staged.body;
  auto install = request(port, "POST", "/api/v1/updates/install/" + field(staged.body, "stageId"));
  ASSERT_EQ(install.status, 202) << install.body;
  EXPECT_EQ(install.body, "{\"restarting\":true}\n");
}

TEST(ProgramUpdate, UpdatesItselfTwiceWithoutInheritingTheFirstUpdate) {
  Install in(kVariants + "/vorn-test-1.0.5");
  const std::string v105 = readFile(in.target), v106 = readFile(kVariants + "/vorn-test-1.0.6"),
                    v107 = readFile(kVariants + "/vorn-test-1.0.7");
  Program p(in.target, in.args());
  // Before the program's output closes: every program the updates started writes to it.
  struct endAll {
    Install& in;
    ~endAll() { in.endAll(); }
  } ending{in};
  int port = startLine(p, "1.0.5", 1, 20s);
  ASSERT_NE(port, 0) << p.err();

  ASSERT_NO_FATAL_FAILURE(importAndInstall(port, "1.0.6", 1, v106));
  EXPECT_EQ(p.waitExit(30s), std::optional<int>(0)) << p.err();
  // The new program writes its start line where the old one did.
  int port106 = startLine(p, "1.0.6", 1);
  ASSERT_NE(port106, 0) << p.out() << p.err();
  EXPECT_NE(hosttest::get(port106, "/api/v1/health").find(R"("version":"1.0.6")"), std::string::npos);
  auto works = in.workDirs();
  ASSERT_EQ(works.size(), 1u);
  const std::string first = works[0];
  EXPECT_EQ(result(first), "更新已安装并通过启动检查");
  EXPECT_TRUE(readFile(first + "/previous.exe") == v105);
  EXPECT_TRUE(readFile(in.target) == v106);
  // What runs is 0700, everything else 0600.
  for (const char* name : {"vorn-helper.exe", "previous.exe"}) EXPECT_EQ(modeOf(first + "/" + name), 0700) << name;
  EXPECT_EQ(modeOf(in.target), 0700);
  for (const char* name : {"plan.json", "manifest.json", "accepted", "ready", "result"})
    EXPECT_EQ(modeOf(first + "/" + name), 0600) << name;
  EXPECT_EQ(modeOf(first), 0700);
  auto running = in.running();
  ASSERT_EQ(running.size(), 1u);

  // The program the update started updates again: it holds no lock and no ready file of the first.
  ASSERT_NO_FATAL_FAILURE(importAndInstall(port106, "1.0.7", 2, v107));
  for (auto until = Clock::now() + 30s; alive(running[0]) && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(running[0]));
  int port107 = startLine(p, "1.0.7", 1);
  ASSERT_NE(port107, 0) << p.out() << p.err();
  EXPECT_NE(hosttest::get(port107, "/api/v1/health").find(R"("version":"1.0.7")"), std::string::npos);
  works = in.workDirs();
  ASSERT_EQ(works.size(), 2u);
  const std::string second = works[0] == first ? works[1] : works[0];
  EXPECT_EQ(result(second), "更新已安装并通过启动检查");
  EXPECT_TRUE(readFile(second + "/previous.exe") == v106);
  EXPECT_TRUE(readFile(in.target) == v107);
  EXPECT_EQ(in.running().size(), 1u);
}

TEST(ProgramUpdate, ABrokenReleaseIsRolledBack) {
  Install in(kVariants + "/vorn-test-1.0.5");
  const std::string v105 = readFile(in.target), broken = readFile(kVariants + "/vorn-test-1.0.6-broken");
  Program p(in.target, in.args());
  // Before the program's output closes: every program the updates started writes to it.
  struct endAll {
    Install& in;
    ~endAll() { in.endAll(); }
  } ending{in};
  int port = startLine(p, "1.0.5", 1, 20s);
  ASSERT_NE(port, 0) << p.err();

  ASSERT_NO_FATAL_FAILURE(importAndInstall(port, "1.0.6", 1, broken));
  EXPECT_EQ(p.waitExit(30s), std::optional<int>(0)) << p.err();
  auto works = in.workDirs();
  ASSERT_EQ(works.size(), 1u);
  EXPECT_EQ(result(works[0]), "新版本未通过启动检查，已恢复旧程序");
  EXPECT_TRUE(readFile(in.target) == v105);
  // The backup went back into place.
  EXPECT_FALSE(stdfs::exists(works[0] + "/previous.exe"));
  int again = startLine(p, "1.0.5", 2);
  ASSERT_NE(again, 0) << p.out() << p.err();
  EXPECT_NE(hosttest::get(again, "/api/v1/health").find(R"("version":"1.0.5")"), std::string::npos);
  auto running = in.running();
  ASSERT_EQ(running.size(), 1u);
  std::string env = readFile("/proc/" + std::to_string(running[0]) + "/environ");
  ASSERT_NE(env, "<missing>");
  EXPECT_EQ(env.find("VORN_UPDATE_READY_FILE"), std::string::npos);
}

TEST(ProgramUpdate, TheServerEditionHandsTheFileOutAndInstallsNothing) {
  Install in(kVariants + "/vorn-server-test-1.0.5");
  Program p(in.target, {"--listen", "127.0.0.1:0", "--data-dir", in.data});
  // Before the program's output closes: every program the updates started writes to it.
  struct endAll {
    Install& in;
    ~endAll() { in.endAll(); }
  } ending{in};
  int port = startLine(p, "1.0.5", 1, 20s);
  ASSERT_NE(port, 0) << p.err();
  auto status = request(port, "GET", "/api/v1/updates");
  EXPECT_NE(status.body.find(R"("configured":true,"online":true,"canInstall":false,"serverMaintenance":true)"),
            std::string::npos)
      << status.body;

  std::string content = "server release ";
  for (int i = 0; i < 4096; ++i) content += static_cast<char>(i * 7);
  auto staged = importRelease(port, release("1.0.6", 1, "server", content), content);
  ASSERT_EQ(staged.status, 201) << staged.body;
  EXPECT_NE(staged.body.find(R"("filename":"Vorn2-1.0.6-linux-server-x64.tar.gz","canInstall":false})"),
            std::string::npos);
  const std::string id = field(staged.body, "stageId");
  auto install = request(port, "POST", "/api/v1/updates/install/" + id);
  EXPECT_EQ(install.status, 409);
  EXPECT_EQ(field(install.body, "code"), "SYSTEM_INSTALL_REQUIRED");
  auto download = request(port, "GET", "/api/v1/updates/download/" + id);
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == content) << download.body.size() << " bytes";
  EXPECT_TRUE(in.workDirs().empty());
}

}  // namespace
}  // namespace vorn::update
