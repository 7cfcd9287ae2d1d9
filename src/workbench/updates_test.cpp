#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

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

struct updateServer {
  platform::fs::testing::TempDir dir{"vorn-updates-test"};
  std::unique_ptr<Server> s;

  explicit updateServer(std::string kind, std::string key = "", std::string url = "", std::string version = "1.0.5") {
    Options o;
    o.DataDir = dir.path() + "/data";
    o.Version = std::move(version);
    o.Kind = std::move(kind);
    o.UpdatePublicKey = std::move(key);
    o.ManifestURL = std::move(url);
    o.Assets.add("index.html", "<html><head></head></html>");
    auto made = New(std::move(o));
    EXPECT_TRUE(made) << made.error().message();
    s = std::move(*made);
  }
  http::ResponseRecorder call(const std::string& method, const std::string& path) {
    auto req = http::NewTestRequest(method, path);
    http::ResponseRecorder w;
    s->ServeHTTP(w, req);
    return w;
  }
  void task(const std::string& id, const std::string& status) {
    std::lock_guard lock(s->workspaceStore().mu);
    s->workspaceStore().state.Tasks[id].Status = status;
  }
  std::uint64_t sequence() {
    std::lock_guard lock(s->workspaceStore().mu);
    return s->workspaceStore().state.UpdateSequence;
  }
};

const std::string kKey(64, 'a');
// Refused before any request: plain HTTP is only for the build's own manifest host.
const std::string kUnreachable = "http://127.0.0.1:9/vorn2/channels/stable.json";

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updateServer u(c.kind, c.key, c.url);
    auto w = u.call(c.method, c.path);
    EXPECT_EQ(w.Code, c.status) << w.Body;
    EXPECT_THAT(w.Body, HasSubstr(c.want));
    if (!c.absent.empty()) {
      EXPECT_THAT(w.Body, Not(HasSubstr(c.absent)));
    }
    EXPECT_EQ(u.sequence(), 0u);
  }
}

TEST(UpdateEndpoints, CheckConfirmsANewerSequenceBeforeAnswering) {
  ChannelServer server(true);
  Channel channel(platform::time::Now());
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
  client.Settings.CAFile = server.CAFile();
  const std::string key = platform::text::HexEncode(channel.key.PublicKey());
  const std::string url = server.Origin() + "/vorn2/channels/stable.json";

  updateServer older("server", key, url);
  older.s->setUpdateClient(client);
  auto w = older.call("GET", "/api/v1/updates?check=1");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_THAT(w.Body, HasSubstr(R"("available":{"version":"1.1.0","sequence":7,"artifact":{"kind":"server",)"));
  EXPECT_EQ(older.sequence(), 7u);
  auto saved = platform::fs::ReadFile(older.dir.path() + "/data/workspace.json");
  ASSERT_TRUE(saved);
  EXPECT_THAT(*saved, HasSubstr(R"("updateSequence":7)"));

  // The running version is the release's: null, and nothing confirmed.
  updateServer current("server", key, url, "1.1.0");
  current.s->setUpdateClient(client);
  w = current.call("GET", "/api/v1/updates?check=1");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_THAT(w.Body, HasSubstr(R"("available":null)"));
  EXPECT_EQ(current.sequence(), 0u);
}

TEST(UpdateEndpoints, DrainSwitchStates) {
  updateServer u("server", kKey);
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body,
              HasSubstr(R"({"draining":false,"ready":false,"active":0,"verificationRequired":0})"));
  EXPECT_THAT(u.call("POST", "/api/v1/updates/drain").Body, HasSubstr(R"("draining":true,"ready":true)"));
  u.task("t1", "running");
  u.task("t2", "verification_required");
  u.task("t3", "succeeded");
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body,
              HasSubstr(R"({"draining":true,"ready":false,"active":1,"verificationRequired":1})"));
  u.task("t1", "failed");
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body, HasSubstr(R"("ready":false,"active":0,"verificationRequired":1)"));
  u.task("t2", "succeeded");
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body, HasSubstr(R"("draining":true,"ready":true)"));
  EXPECT_THAT(u.call("DELETE", "/api/v1/updates/drain").Body, HasSubstr(R"("draining":false,"ready":false)"));
  auto w = u.call("PUT", "/api/v1/updates/drain");
  EXPECT_EQ(w.Code, 405);
  EXPECT_EQ(w.SentHeader.Get("Allow"), "GET, POST, DELETE");
  EXPECT_THAT(w.Body, HasSubstr(R"("code":"METHOD_NOT_ALLOWED")"));
  EXPECT_THAT(u.call("GET", "/api/v1/updates/drain").Body, HasSubstr(R"("draining":false)"));
}

}  // namespace
}  // namespace vorn::workbench
