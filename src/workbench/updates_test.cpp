/*
 * Drives the update API end to end: requests go through ServeHTTP to a real Server on a temporary
 * data directory, while releases come from a signed channel on a local TLS server or from a
 * hand-built multipart form. The fixtures can make the store's saves fail, fix the platform and
 * replace the clock, the update starter and the task bodies. Most checks look at three things
 * together: the answer, the confirmed sequence in the store and the folders left in the staging
 * directory. A refused release must leave the last two as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/fs/temp_dir_testing.h"
#include "platform/http/recorder.h"
#include "platform/text/encoding.h"
#include "support/release_channel.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

namespace http = platform::http;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Channel;
using testsupport::ChannelServer;
using platform::Status;

// A Server with its own data directory. Members are destroyed in reverse order, so the server goes
// before the directory it works in.
struct updateServer {
  platform::fs::testing::TempDir dir{"vorn-updates-test"};
  std::unique_ptr<Server> s;
  std::shared_ptr<bool> failWrites = std::make_shared<bool>(false);  // the document's saves fail

  // The defaults give a build without key or manifest URL, running 1.0.5, which is older than the
  // 1.1.0 that the channels publish.
  explicit updateServer(std::string kind, std::string key = "", std::string url = "", std::string version = "1.0.5") {
    Options o;
    o.DataDir = dir.path() + "/data";
    o.Version = std::move(version);
    o.Kind = std::move(kind);
    o.UpdatePublicKey = std::move(key);
    o.ManifestURL = std::move(url);
    o.Assets.add("index.html", "<html><head></head></html>");
    // The writer holds its own share of the flag, so a test can switch failures on and off after
    // the server has been built. The message is the one the download test expects to find in the
    // task's error.
    o.StoreWriter = [fail = failWrites](platform::fs::Sink& sink, std::string_view data) -> Status {
      if (*fail) return platform::Fail(std::string("write workspace.json: no space left on device"));
      return sink.Write(data);
    };
    auto made = New(std::move(o));
    EXPECT_TRUE(made) << made.error().message();
    s = std::move(*made);
  }
  // The channels of these tests publish releases for 64-bit Linux, whatever the tests run on.
  void onLinux() { s->setUpdatePlatform("linux", "amd64"); }
  // Runs one request without a body to its end. The caller counts as localOwner, which is why a
  // stage made by download() can be fetched this way.
  http::ResponseRecorder call(const std::string& method, const std::string& path) {
    auto req = http::NewTestRequest(method, path);
    http::ResponseRecorder w;
    s->ServeHTTP(w, req);
    return w;
  }
  // Creates the task if the id is new, with nothing but its status set. The change is made in
  // memory and is not saved.
  void task(const std::string& id, const std::string& status) {
    std::lock_guard lock(s->workspaceStore().mu);
    s->workspaceStore().state.Tasks[id].Status = status;
  }
  // Reads the value in memory; what reached the disk has to be checked in workspace.json.
  std::uint64_t sequence() {
    std::lock_guard lock(s->workspaceStore().mu);
    return s->workspaceStore().state.UpdateSequence;
  }
};

// 64 hex digits decode to the 32 bytes that count as configured. No manifest is verified with it,
// so its length is all that matters.
const std::string kKey(64, 'a');

// The value starts 8 characters after the match, the length of "code":" with its quotes. An answer
// without a code gives "".
std::string errorCodeOf(const http::ResponseRecorder& w) {
  auto at = w.Body.find("\"code\":\"");
  if (at == std::string::npos) return "";
  at += 8;
  return w.Body.substr(at, w.Body.find('"', at) - at);
}
// Refused before any request: plain HTTP is only for the build's own manifest host.
const std::string kUnreachable = "http://127.0.0.1:9/vorn2/channels/stable.json";

// Pins which routes work without a key, and that only check=1 on a build with both key and URL
// starts a check. The 502 case shows that a check was really attempted; the check=true case has
// the same configuration and answers 200.
TEST(UpdateEndpoints, StatusAndRoutesByConfiguration) {
  struct {
    const char* name;
    std::string kind, key, url, method, path;
    int status;
    std::string want;  // a part of the body
    std::string absent = "";
  } cases[] = {
      {"no key: not configured, the check ignored", "win7-browser", "", kUnreachable, "GET", "/api/v1/updates?check=1",
       200, R"({"configured":false,"online":false,"canInstall":true,"serverMaintenance":false,"currentVersion":"1.0.5"})",
       "available"},
      {"a key of the wrong length", "win7-browser", "abcd", kUnreachable, "GET", "/api/v1/updates", 200,
       R"("configured":false)"},
      {"no key: offline import refused", "win7-browser", "", "", "POST", "/api/v1/updates/offline", 409,
       R"({"code":"UPDATE_NOT_CONFIGURED","message":"当前构建未配置发行公钥。","retryable":false})"},
      {"key without a manifest URL: offline only", "win7-browser", kKey, "", "GET", "/api/v1/updates?check=1", 200,
       R"({"configured":true,"online":false,"canInstall":true,)", "available"},
      {"check=true is no check", "win7-browser", kKey, kUnreachable, "GET", "/api/v1/updates?check=true", 200,
       R"("online":true)", "available"},
      {"check=1 checks", "win7-browser", kKey, kUnreachable, "GET", "/api/v1/updates?check=1", 502,
       R"("code":"UPDATE_CHECK_FAILED")"},
      {"the server edition cannot install", "server", kKey, "", "GET", "/api/v1/updates", 200,
       R"({"configured":true,"online":false,"canInstall":false,"serverMaintenance":true,"currentVersion":"1.0.5"})"},
      {"drain is no route on win7, unconfigured", "win7-browser", "", "", "POST", "/api/v1/updates/drain", 409,
       R"("code":"UPDATE_NOT_CONFIGURED")"},
      {"drain is no route on win7", "win7-browser", kKey, "", "POST", "/api/v1/updates/drain", 404,
       R"({"code":"NOT_FOUND","message":"找不到更新接口。","retryable":false})"},
      {"drain works unconfigured on the server edition", "server", "", "", "GET", "/api/v1/updates/drain", 200,
       R"("draining":false)"},
  };
  // A new server for each case, so no state carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updateServer u(c.kind, c.key, c.url);
    auto w = u.call(c.method, c.path);
    EXPECT_EQ(w.Code, c.status) << w.Body;
    EXPECT_THAT(w.Body, HasSubstr(c.want));
    // Every string contains "", so an unset value would make the negated matcher fail.
    if (!c.absent.empty()) {
      EXPECT_THAT(w.Body, Not(HasSubstr(c.absent)));
    }
    EXPECT_EQ(u.sequence(), 0u);
  }
}

// Two servers ask the same channel: one runs an older version than the release, the other runs the
// release's own.
TEST(UpdateEndpoints, CheckConfirmsANewerSequenceBeforeAnswering) {
  ChannelServer server(true);
  Channel channel(platform::time::Now());
  // A reference into the manifest. The edits below must come before signedDocument(), because the
  // signature has to cover them.
  update::Artifact& a = channel.m.Artifacts[0];
  a.Kind = "server";
  a.OS = "linux";
  a.Arch = "amd64";
  a.Filename = *update::artifactFilename("Vorn2", "1.1.0", "server", "linux", "amd64");
  a.Path = update::ReleasePathForChannel("stable", "1.1.0", a.Filename);
  testsupport::Script doc;
  doc.Body = channel.signedDocument();
  server.On("/vorn2/channels/stable.json", doc);

  http::Client client;
  // The channel uses the test server's own certificate, so the client needs its CA file to accept
  // the connection.
  client.Settings.CAFile = server.CAFile();
  const std::string key = platform::text::HexEncode(channel.key.PublicKey());
  const std::string url = server.Origin() + "/vorn2/channels/stable.json";

  updateServer older("server", key, url);
  older.onLinux();
  older.s->setUpdateClient(client);
  auto w = older.call("GET", "/api/v1/updates?check=1");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_THAT(w.Body, HasSubstr(R"("available":{"version":"1.1.0","sequence":7,"artifact":{"kind":"server",)"));
  EXPECT_EQ(older.sequence(), 7u);
  // Reads the file to show that the sequence was on the disk by the time the answer came, not
  // merely in memory.
  auto saved = platform::fs::ReadFile(older.dir.path() + "/data/workspace.json");
  ASSERT_TRUE(saved);
  EXPECT_THAT(*saved, HasSubstr(R"("updateSequence":7)"));

  // The running version is the release's: null, and nothing confirmed.
  updateServer current("server", key, url, "1.1.0");
  current.onLinux();
  current.s->setUpdateClient(client);
  w = current.call("GET", "/api/v1/updates?check=1");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_THAT(w.Body, HasSubstr(R"("available":null)"));
  EXPECT_EQ(current.sequence(), 0u);
}

// A channel on a local TLS server that publishes one release for this system.
struct publishedRelease {
  // The order of these members matters: channel is built from content, so content has to be
  // declared before it.
  ChannelServer server{true};
  std::string content = "new program bytes";
  Channel channel{platform::time::Now(), content};
  std::string kind;

  // Publishes the manifest and the file it names. With goodDigest false the file has the right
  // length but other bytes, so only the digest can give it away.
  explicit publishedRelease(std::string editionKind, bool goodDigest = true) : kind(std::move(editionKind)) {
    update::Artifact& a = channel.m.Artifacts[0];
    a.Kind = kind;
    a.OS = "linux";
    a.Arch = "amd64";
    a.Filename = *update::artifactFilename("Vorn2", "1.1.0", kind, "linux", "amd64");
    a.Path = update::ReleasePathForChannel("stable", "1.1.0", a.Filename);
    testsupport::Script doc;
    doc.Body = channel.signedDocument();
    server.On("/vorn2/channels/stable.json", doc);
    testsupport::Script file;
    file.Body = goodDigest ? content : std::string(content.size(), 'x');
    server.On("/" + a.Path, file);
  }
  // Gives a server that trusts this channel's key and certificate and runs as 64-bit Linux. The
  // release must outlive it for as long as it sends requests to the channel.
  std::unique_ptr<updateServer> serverFor(std::string edition, std::string version = "1.0.5") {
    auto u = std::make_unique<updateServer>(std::move(edition), platform::text::HexEncode(channel.key.PublicKey()),
                                            server.Origin() + "/vorn2/channels/stable.json", std::move(version));
    http::Client client;
    client.Settings.CAFile = server.CAFile();
    u->s->setUpdateClient(client);
    u->onLinux();
    return u;
  }
};

// Each staged file has a private folder, so the number of folders is the number of stages on the
// disk. If the staging directory was never created, the error code keeps the iterator from
// throwing and the list is empty.
std::vector<std::string> stagedFolders(updateServer& u) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(u.dir.path() + "/data/update", ec))
    out.push_back(e.path().filename().string());
  return out;
}

// Calls the task's body directly, without the runner, for the local owner. Since the job names a
// task that was never submitted, a later install is not held back by it.
taskOutcome download(updateServer& u) {
  job j{u.s.get(), "no-such-task", std::string(localOwner), ""};
  return u.s->downloadUpdate(platform::Context::Background(), j);
}

// Runs the download once for each way it can end. Every failure has to leave no folder behind and
// the sequence at 0, whether it comes before the download, during it or after the file was staged.
TEST(DownloadUpdateTask, OutcomesAndWhatStaysOnTheDisk) {
  struct {
    const char* name;
    std::string version;
    bool goodDigest;
    bool noURL;
    bool failingSave;
    std::string want;  // the task's error; "" a stage answer
  } cases[] = {
      {"a newer release is staged", "1.0.5", true, false, false, ""},
      {"nothing newer", "1.1.0", true, false, false, "当前版本已是最新。"},
      {"a wrong digest", "1.0.5", false, false, false, "更新文件下载或 SHA-256 校验失败。"},
      {"no manifest URL", "1.0.5", true, true, false, "无法验证更新清单，请检查网络。"},
      {"the sequence cannot be saved", "1.0.5", true, false, true, "write workspace.json: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publishedRelease pub("server", c.goodDigest);
    auto u = pub.serverFor("server", c.version);
    // Replaces the server by one that has the key but no manifest URL, so the check itself fails
    // and nothing is fetched.
    if (c.noURL) {
      u = std::make_unique<updateServer>("server", platform::text::HexEncode(pub.channel.key.PublicKey()));
      u->onLinux();
    }
    *u->failWrites = c.failingSave;
    auto out = download(*u);
    if (c.want.empty()) {
      ASSERT_FALSE(out.error) << out.error->message();
      auto json = out.result.encoded();
      ASSERT_TRUE(json);
      EXPECT_THAT(*json, HasSubstr(R"("version":"1.1.0","filename":"Vorn2-1.1.0-linux-server-x64.tar.gz","canInstall":false})"));
      EXPECT_EQ(stagedFolders(*u).size(), 1u);
      EXPECT_EQ(u->sequence(), 7u);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message(), c.want);
      // Nothing is left that no stage refers to.
      EXPECT_THAT(stagedFolders(*u), ::testing::IsEmpty());
      // In the failing-save case the number had already been set in memory; 0 here shows that it
      // was rolled back.
      EXPECT_EQ(u->sequence(), 0u);
    }
  }
}

// Needs a successful outcome. The ID starts 11 characters after the match, the length of
// "stageId":" with its quotes, and is 32 characters long.
std::string stageID(const taskOutcome& out) {
  std::string json = *out.result.encoded();
  auto at = json.find(R"("stageId":")") + 11;
  return json.substr(at, 32);
}

TEST(StagedUpdate, ServerEditionServesTheFileAndRefusesTheInstall) {
  publishedRelease pub("server");
  auto u = pub.serverFor("server");
  auto out = download(*u);
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string id = stageID(out);
  auto w = u->call("GET", "/api/v1/updates/download/" + id);
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(w.Body, pub.content);
  EXPECT_EQ(w.SentHeader.Get("Content-Disposition"), "attachment; filename=Vorn2-1.1.0-linux-server-x64.tar.gz");
  // The stage is valid and was just served, so the refusal comes from the edition alone.
  w = u->call("POST", "/api/v1/updates/install/" + id);
  EXPECT_EQ(w.Code, 409);
  EXPECT_EQ(errorCodeOf(w), "SYSTEM_INSTALL_REQUIRED");
  // Text that is not an ID finds no route, while a well-formed but unknown ID gets as far as the
  // lookup and is reported as missing.
  EXPECT_EQ(u->call("GET", "/api/v1/updates/download/not-an-id").Code, 404);
  EXPECT_EQ(errorCodeOf(u->call("GET", "/api/v1/updates/download/" + std::string(32, 'a'))), "UPDATE_MISSING");

  // Two hours later the stage is gone.
  u->s->setClock([] { return std::chrono::system_clock::now() + std::chrono::hours(2) + std::chrono::seconds(1); });
  // Nothing new was staged in between, so the entry is still in the map and it is the comparison
  // with the clock that refuses it.
  EXPECT_EQ(errorCodeOf(u->call("GET", "/api/v1/updates/download/" + id)), "UPDATE_MISSING");
}

// Takes one stage through the guards in turn: an unfinished task, a helper that fails to start, a
// successful start and a second attempt after it.
TEST(StagedUpdate, InstallGuards) {
  publishedRelease pub("desktop");
  auto u = pub.serverFor("desktop");
  int starts = 0;
  bool startFails = true;
  // Stands in for the real helper. The count shows which requests got past the guards.
  u->s->setUpdateStarter([&](const update::Available&, const std::string&, const std::vector<std::string>&) {
    ++starts;
    return startFails ? platform::Status(platform::Fail(std::string("no helper"))) : platform::Status();
  });
  auto out = download(*u);
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string path = "/api/v1/updates/install/" + stageID(out);

  // A task that waits for verification blocks the install although it is no longer running.
  u->task("t1", "verification_required");
  EXPECT_EQ(errorCodeOf(u->call("POST", path)), "TASK_RUNNING");
  u->task("t1", "succeeded");
  auto w = u->call("POST", path);
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(errorCodeOf(w), "UPDATE_START_FAILED");
  EXPECT_THAT(w.Body, HasSubstr(R"("retryable":false)"));
  {
    // The failed start must have taken the flag back; otherwise the next attempt would end in
    // MAINTENANCE.
    std::lock_guard lock(u->s->workspaceStore().mu);
    EXPECT_FALSE(u->s->workspaceStore().maintenance);
  }
  startFails = false;
  // The same stage is used again: a failed start does not use it up.
  w = u->call("POST", path);
  EXPECT_EQ(w.Code, 202);
  EXPECT_EQ(w.Body, "{\"restarting\":true}\n");
  EXPECT_TRUE(u->s->Closed().done());
  EXPECT_EQ(errorCodeOf(u->call("POST", path)), "MAINTENANCE");
  // One failed and one successful start. The requests refused with TASK_RUNNING and MAINTENANCE
  // did not reach the starter.
  EXPECT_EQ(starts, 2);
  // Until the process ends, no task is taken.
  auto req = http::NewTestRequest("POST", "/api/v1/tasks",
                                  R"({"requestId":"0123456789abcdef0123456789abcdef","kind":"download_update"})");
  http::ResponseRecorder task;
  u->s->ServeHTTP(task, req);
  // Unlike the refused install, this answer is marked retryable.
  EXPECT_EQ(task.Code, 503);
  EXPECT_THAT(task.Body, HasSubstr(R"("code":"MAINTENANCE","message":"程序正在准备更新，请稍后重试。","retryable":true)"));
}

// A task whose final save failed stays "running" in memory and holds the install back; once the
// runner's retry has saved it, the install goes ahead.
TEST(StagedUpdate, AFinalTaskSaveRetriedNoLongerHoldsTheInstall) {
  publishedRelease pub("desktop");
  auto u = pub.serverFor("desktop");
  u->s->setUpdateStarter([](const update::Available&, const std::string&, const std::vector<std::string>&) {
    return platform::Status();
  });
  taskSettings settings;
  // Both delays are equal, so the retries keep coming every 20 ms and do not slow down.
  settings.firstSaveRetry = settings.maxSaveRetry = std::chrono::milliseconds(20);
  u->s->setTaskSettings(settings);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The flag is set before ran, so once the test sees ran, the task's final save is bound to fail.
  u->s->setTaskBodies({{"download_update", [fail = u->failWrites, ran](const platform::Context&, const job&, const taskRequest&) {
                          *fail = true;  // the final save of this task fails until the test allows it
                          *ran = true;
                          return taskOutcome{};
                        }}});
  // This has to come before the task is submitted: staging saves the sequence, which would fail
  // once the body has run. It calls downloadUpdate directly, so the replaced body does not affect
  // it.
  auto out = download(*u);
  ASSERT_FALSE(out.error) << out.error->message();
  const std::string path = "/api/v1/updates/install/" + stageID(out);

  auto req = http::NewTestRequest("POST", "/api/v1/tasks",
                                  R"({"requestId":"0123456789abcdef0123456789abcdef","kind":"download_update"})");
  http::ResponseRecorder submitted;
  u->s->ServeHTTP(submitted, req);
  // The submission is accepted because saves still work at this point; they fail only from the
  // moment the body runs.
  ASSERT_EQ(submitted.Code, 202) << submitted.Body;
  // Waits at most 500 times 10 ms, about five seconds, for the task's thread.
  for (int i = 0; i < 500 && !*ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(*ran);
  EXPECT_EQ(errorCodeOf(u->call("POST", path)), "TASK_RUNNING");

  *u->failWrites = false;
  // True once no task in memory is unfinished, the same condition the install waits for.
  auto settled = [&] {
    std::lock_guard lock(u->s->workspaceStore().mu);
    for (const auto& [id, task] : u->s->workspaceStore().state.Tasks)
      if (!terminal(task.Status)) return false;
    return true;
  };
  for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the retry had not settled the task in time, this would be a 409 instead.
  EXPECT_EQ(u->call("POST", path).Code, 202);
}

// One form part: its name, its file name ("" for none) and its content.
struct formPart {
  std::string name, filename, content;
};

// Writes the parts in the order given, with a fixed boundary. The contentType argument changes the
// header alone, so a request can carry a proper form that is not declared as one.
http::ResponseRecorder postForm(updateServer& u, const std::vector<formPart>& parts,
                                std::string contentType = "multipart/form-data; boundary=vorn-form") {
  std::string body;
  for (const auto& p : parts) {
    body += "--vorn-form\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    // The empty line ends the part's headers. The line break after the content belongs to the next
    // boundary and is not part of the file.
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  // With no parts, this closing boundary is the whole body, which makes the empty form of the test
  // below.
  body += "--vorn-form--\r\n";
  auto req = http::NewTestRequest("POST", "/api/v1/updates/offline", std::move(body));
  req.Header.Set("Content-Type", contentType);
  http::ResponseRecorder w;
  u.s->ServeHTTP(w, req);
  return w;
}

// Each refusal is tried on its own server with one thing wrong, next to two imports that succeed.
// The manifest limit is tested from both sides: 262,144 bytes pass and 262,145 do not.
TEST(OfflineImport, RefusalsLeaveTheStagingDirectoryUntouched) {
  const std::string content = "release bytes of 1.1.0";
  Channel channel(platform::time::Now(), content);
  const std::string filename = channel.m.Artifacts[0].Filename;  // the win7 release
  const std::string doc = channel.signedDocument();
  // The document's limit, reached with white space after the JSON value.
  const std::string fits = doc + std::string(262144 - doc.size(), ' ');
  const std::string format = "UPDATE_FORMAT", untrusted = "UPDATE_UNTRUSTED";
  const std::string form = "multipart/form-data; boundary=vorn-form";
  const std::string wrongFile = "请选择清单中适用于当前平台的完整发行文件。";
  const std::string notNewer = "无法验证清单签名、发行序号或平台，或者该版本不高于当前版本。";
  const std::string badFile = "离线更新文件的大小或 SHA-256 与清单不符。";
  struct {
    const char* name;
    std::vector<formPart> parts;
    int status;
    std::string code, message;
    // These defaults describe a valid import, so a case names only what it changes.
    std::string version = "1.0.5";
    std::string contentType = "multipart/form-data; boundary=vorn-form";
    bool failingSave = false;
  } cases[] = {
      {"staged", {{"manifest", "", doc}, {"artifact", filename, content}}, 201, "", ""},
      {"a manifest of exactly the limit", {{"manifest", "", fits}, {"artifact", filename, content}}, 201, "", ""},
      {"not a form", {{"manifest", "", doc}}, 400, format, "请选择签名清单和对应发行文件。", "1.0.5", "application/json"},
      {"no manifest first", {{"artifact", filename, content}, {"manifest", "", doc}}, 400, format,
       "找不到已签名的更新清单。"},
      {"an empty form", {}, 400, format, "找不到已签名的更新清单。"},
      {"a manifest one byte past the limit", {{"manifest", "", fits + " "}, {"artifact", filename, content}}, 400,
       format, "更新清单无法读取或超出大小限制。"},
      {"a manifest that is not newer", {{"manifest", "", doc}, {"artifact", filename, content}}, 400, untrusted,
       notNewer, "1.1.0"},
      {"a forged signature",
       {{"manifest", "", Channel::document(channel.payload(), std::string(64, 'x'))}, {"artifact", filename, content}},
       400, untrusted, notNewer},
      {"a wrong file name", {{"manifest", "", doc}, {"artifact", "Vorn2-1.1.0-win7-browser-x64.exe", content}}, 400,
       format, wrongFile},
      {"the file under another part name", {{"manifest", "", doc}, {"release", filename, content}}, 400, format,
       wrongFile},
      {"no file after the manifest", {{"manifest", "", doc}}, 400, format, wrongFile},
      {"one byte more than the release", {{"manifest", "", doc}, {"artifact", filename, content + "x"}}, 400,
       untrusted, badFile},
      {"other bytes", {{"manifest", "", doc}, {"artifact", filename, std::string(content.size(), 'x')}}, 400,
       untrusted, badFile},
      {"the sequence cannot be saved", {{"manifest", "", doc}, {"artifact", filename, content}}, 500, "STORE_FAILED",
       "无法保存已校验的更新文件。", "1.0.5", form, true},
  };
  const std::string key = platform::text::HexEncode(channel.key.PublicKey());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty manifest URL is enough, as an import needs the key alone. The version decides
    // whether 1.1.0 counts as newer: a server that already runs 1.1.0 refuses it.
    updateServer u("win7-browser", key, "", c.version);
    *u.failWrites = c.failingSave;
    auto w = postForm(u, c.parts, c.contentType);
    ASSERT_EQ(w.Code, c.status) << w.Body;
    if (c.status == 201) {
      EXPECT_THAT(w.Body, HasSubstr(R"("version":"1.1.0","filename":")" + filename + R"(","canInstall":true})"));
      auto folders = stagedFolders(u);
      ASSERT_EQ(folders.size(), 1u);
      // The file lies under its release name inside the private folder, with the bytes as they
      // were sent.
      EXPECT_EQ(platform::fs::ReadFile(u.dir.path() + "/data/update/" + folders[0] + "/" + filename).value_or(""),
                content);
      EXPECT_EQ(u.sequence(), 7u);
      continue;
    }
    // Compares the whole body with its final line break, so an added field or a changed message is
    // noticed too.
    EXPECT_EQ(w.Body, R"({"code":")" + c.code + R"(","message":")" + c.message + R"(","retryable":false})" "\n");
    EXPECT_THAT(stagedFolders(u), ::testing::IsEmpty());
    // This holds for the cases with a valid manifest and a bad file as well: a verified signature
    // alone confirms no sequence, only a fully staged release does.
    EXPECT_EQ(u.sequence(), 0u);
  }
}

// An imported release is the importer's, and only while no newer sequence has been confirmed.
TEST(OfflineImport, TheStageBelongsToItsOwnerAndItsSequence) {
  // Uses the server edition, whose download route hands the file back and so shows whether a stage
  // can still be used.
  publishedRelease pub("server");
  auto u = pub.serverFor("server");
  const std::string filename = pub.channel.m.Artifacts[0].Filename;
  auto w = postForm(*u, {{"manifest", "", pub.channel.signedDocument()}, {"artifact", filename, pub.content}});
  ASSERT_EQ(w.Code, 201) << w.Body;
  const std::string id = w.Body.substr(w.Body.find(R"("stageId":")") + 11, 32);
  EXPECT_EQ(u->call("GET", "/api/v1/updates/download/" + id).Body, pub.content);

  // A stage of another owner is not found for this caller.
  job j{u->s.get(), "no-such-task", "another-account", ""};
  // Stages the same release a second time. Its sequence 7 equals the confirmed one, which is
  // accepted, so both stages exist side by side.
  auto theirs = u->s->downloadUpdate(platform::Context::Background(), j);
  ASSERT_FALSE(theirs.error) << theirs.error->message();
  // The stage exists and has not expired; only its owner differs from the caller.
  EXPECT_EQ(errorCodeOf(u->call("GET", "/api/v1/updates/download/" + stageID(theirs))), "UPDATE_MISSING");

  // A check that confirms a higher sequence makes the stage unusable.
  pub.channel.m.Sequence = 9;
  pub.channel.m.Version = "1.2.0";
  update::Artifact& a = pub.channel.m.Artifacts[0];
  a.Filename = *update::artifactFilename("Vorn2", "1.2.0", "server", "linux", "amd64");
  a.Path = update::ReleasePathForChannel("stable", "1.2.0", a.Filename);
  testsupport::Script doc;
  // Signed again after the edits, since the document published earlier still describes 1.1.0 with
  // sequence 7.
  doc.Body = pub.channel.signedDocument();
  pub.server.On("/vorn2/channels/stable.json", doc);
  // The check confirms 9 without downloading anything, and that alone is enough to retire the
  // older stage.
  ASSERT_EQ(u->call("GET", "/api/v1/updates?check=1").Code, 200);
  EXPECT_EQ(u->sequence(), 9u);
  w = u->call("GET", "/api/v1/updates/download/" + id);
  // 7 is below the confirmed 9, so the stage is refused although its two hours have not passed.
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(errorCodeOf(w), "UPDATE_MISSING");
}

// Follows the switch through its states and changes task states in between, to show that readiness
// is worked out anew on each request.
TEST(UpdateEndpoints, DrainSwitchStates) {
  updateServer u("server", kKey);
  // There are no tasks at all, yet ready is false because the switch is off.
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body,
              HasSubstr(R"({"draining":false,"ready":false,"active":0,"verificationRequired":0})"));
  // With nothing to wait for, the same request that turns the switch on already reports ready.
  EXPECT_THAT(u.call("POST", "/api/v1/updates/drain").Body, HasSubstr(R"("draining":true,"ready":true)"));
  u.task("t1", "running");
  u.task("t2", "verification_required");
  u.task("t3", "succeeded");
  // The running task counts as active, the second only as waiting for verification, and the
  // succeeded one not at all.
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body,
              HasSubstr(R"({"draining":true,"ready":false,"active":1,"verificationRequired":1})"));
  u.task("t1", "failed");
  // No task is active any more, but the one waiting for verification still keeps the server from
  // being ready.
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body, HasSubstr(R"("ready":false,"active":0,"verificationRequired":1)"));
  u.task("t2", "succeeded");
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body, HasSubstr(R"("draining":true,"ready":true)"));
  // Turning the switch off takes readiness away at once, although all tasks are finished.
  EXPECT_THAT(u.call("DELETE", "/api/v1/updates/drain").Body, HasSubstr(R"("draining":false,"ready":false)"));
  auto w = u.call("PUT", "/api/v1/updates/drain");
  EXPECT_EQ(w.Code, 405);
  EXPECT_EQ(w.SentHeader.Get("Allow"), "GET, POST, DELETE");
  EXPECT_THAT(w.Body, HasSubstr(R"("code":"METHOD_NOT_ALLOWED")"));
  // The refused PUT must not have touched the switch, which the DELETE before it turned off.
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body, HasSubstr(R"("draining":false)"));
}

}  // namespace
}  // namespace vorn::workbench
