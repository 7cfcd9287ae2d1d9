#pragma once
// The workbench's HTTP handler: the single-page user interface with its page flags, and the
// JSON API under "/api/v1/" behind the origin check, the TLS rule of the accounts mode and the
// caller's session.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/http_time.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "update/manifest.h"
#include "workbench/access.h"
#include "workbench/embedded.h"
#include "workbench/files.h"
#include "workbench/retention.h"
#include "workbench/rules.h"
#include "workbench/store.h"
#include "workbench/tasks.h"

namespace vorn::workbench {

// What the host gives the server; copied into it and never changed.
struct Options {
  std::string DataDir;
  FileTree Assets;          // the user interface files, "index.html" at the root
  std::string AccessToken;  // empty when none is configured
  std::optional<AccountsConfig> Accounts;
  std::string Version;  // three parts, "1.0.5"
  std::string Kind;     // "win7-browser" or "server"
  std::string ManifestURL;
  std::string UpdatePublicKey;  // 64 hex characters
  std::vector<std::string> Args;  // the command line after the program path
  fileWriter StoreWriter;         // replaces the workspace document's write; tests make it fail
};

// An open session, in memory only.
struct session {
  workbench::identity identity;
  platform::http::SysTime expires;
};

inline constexpr std::chrono::hours sessionLifetime{12};

// A verified release file staged for its owner; usable for two hours.
struct stagedUpdate {
  std::string Owner;
  std::string Path;
  std::shared_ptr<const update::Available> Release;
  platform::http::SysTime Expires;
};

// The answer of a download task or an offline import.
struct stageAnswer {
  std::string StageID;
  std::string Version;
  std::string Filename;
  bool CanInstall = false;
};

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Ends once, when an update install has started the helper; the host waits on it.
  platform::Context Closed() const { return closed_; }

  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);

  // Tests move time; the server reads the clock only through this.
  void setClock(std::function<platform::http::SysTime()> clock) { clock_ = std::move(clock); }

  // Task runner seams for tests, set before the first request: the kind -> body table and the
  // runner's and event stream's clocks and hook. The store is reached for the maintenance flags.
  void setTaskBodies(taskBodies bodies);
  void setTaskSettings(taskSettings settings) { taskSettings_ = std::move(settings); }
  // The server edition's retention loop: a pass at once, then one per interval, until `ctx` ends.
  void MaintainTemporaryFiles(const platform::Context& ctx);
  void setRetentionSettings(retentionSettings settings) { retention_ = std::move(settings); }
  // The rolling deadline of uploads and downloads; tests shorten it.
  void setTransferTimes(transferTimes times) { transferTimes_ = times; }
  repository& workspaceStore() { return *store_; }
  // The settings (CA file, connect-to, time-outs) of every update request; tests point it at
  // their own channel.
  void setUpdateClient(std::optional<platform::http::Client> client) { updateClient_ = std::move(client); }
  // The system and architecture releases are chosen for, in place of this build's; tests publish
  // releases of one platform whatever they run on.
  void setUpdatePlatform(std::string os, std::string arch) { updatePlatform_ = {std::move(os), std::move(arch)}; }
  // Replaces the start of the update helper; tests make it fail or succeed at once.
  using updateStarter = std::function<platform::Status(const update::Available& release, const std::string& staged,
                                                       const std::vector<std::string>& args)>;
  void setUpdateStarter(updateStarter start) { startUpdate_ = std::move(start); }

  // The body of "download_update": checks the channel, downloads and stages the release.
  taskOutcome downloadUpdate(const platform::Context& ctx, const job& j);
  // The transfer engine's entry points behind the rule tools; tests give fixture inventories.
  void setRuleEngine(ruleEngine engine) { ruleEngine_ = std::move(engine); }

 private:
  friend platform::Result<std::unique_ptr<Server>> New(Options options);
  Server() = default;

  // The handler of one first path part. `parts` are the parts after the first.
  using handler = void (Server::*)(platform::http::ResponseWriter&, platform::http::Request&,
                                   const workbench::identity&, const std::vector<std::string>& parts);
  void route(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
             std::string_view rest);

  void serveIndex(platform::http::ResponseWriter& w);
  void serveAsset(platform::http::ResponseWriter& w, platform::http::Request& r);
  void workspace(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
                 const std::vector<std::string>& parts);
  // The connections API (connections.h) under its two first parts.
  void connectionTests(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
                       const std::vector<std::string>& parts);
  void connections(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
                   const std::vector<std::string>& parts);

  // Rule sets and the rule tools (rules.h).
  void rules(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
             const std::vector<std::string>& parts);

  // Package uploads and file downloads (files.h).
  void upload(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
              const std::vector<std::string>& parts);
  void serveArtifact(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
                     const std::vector<std::string>& parts);
  // The update API (updates.cpp).
  void serveUpdates(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
                    const std::vector<std::string>& parts);
  void serveUpdateDrain(platform::http::ResponseWriter& w, platform::http::Request& r);
  update::Config updateConfig();
  platform::Status saveUpdateSequence(std::uint64_t sequence);
  bool canReplaceExecutable() const;
  platform::Result<stageAnswer> stageResult(const std::string& owner, const std::string& path,
                                            const update::Available& release);
  platform::Result<std::string> stagingDir() const;
  void installUpdate(platform::http::ResponseWriter& w, const stagedUpdate& staged);
  void importUpdate(platform::http::ResponseWriter& w, platform::http::Request& r, const std::string& owner,
                    const update::Config& cfg);

  // Access control and sessions.
  bool needsSession() const { return !options_.AccessToken.empty() || !accounts_.empty(); }
  bool allowedOrigin(const platform::http::Request& r) const;
  workbench::identity requestIdentity(const platform::http::Request& r);
  void login(platform::http::ResponseWriter& w, platform::http::Request& r);
  void logout(platform::http::ResponseWriter& w, platform::http::Request& r);
  platform::http::SysTime now() const { return clock_(); }

  // The task runner and the task-event stream.
  friend struct job;
  void serveTasks(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
                  const std::vector<std::string>& parts);
  void startTask(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who);
  void stopTask(platform::http::ResponseWriter& w, const std::string& id);
  void runTask(platform::Context ctx, job j, taskRequest request, taskBody body,
               std::shared_ptr<platform::Context::CancelFunc> cancel);
  void saveFinal(const std::string& id, const std::function<void(storedTask&)>& change);
  void events(platform::http::ResponseWriter& w, platform::http::Request& r, const workbench::identity& who,
              const std::vector<std::string>& parts);
  void endTasks();

  std::unique_ptr<repository> store_;
  Options options_;
  ruleEngine ruleEngine_ = builtInRuleEngine();
  std::string index_;  // the index page with its flags

  loginTable accounts_;  // read-only after New; empty without accounts
  std::mutex mu_;        // guards the maps below; never held together with the store's mutex
  std::map<std::string, session, std::less<>> sessions_;

  platform::Context closed_ = platform::Context::Background();
  platform::Context::CancelFunc close_;
  std::once_flag closeOnce_;

  // Tasks: every task context derives from tasks_, which the server ends when it is destroyed.
  struct taskThread {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  taskBodies bodies_ = builtInTaskBodies();  // guarded by mu_
  taskSettings taskSettings_;
  transferTimes transferTimes_;
  retentionSettings retention_;
  platform::Context tasks_ = platform::Context::Background();
  platform::Context::CancelFunc endTasks_;
  // Guarded by mu_: the cancel function of each running task, and the task threads (joined
  // when the next task starts once they have finished, or when the server ends).
  std::map<std::string, std::shared_ptr<platform::Context::CancelFunc>> jobs_;
  std::list<taskThread> taskThreads_;
  std::optional<platform::http::Client> updateClient_;
  std::pair<std::string, std::string> updatePlatform_;  // empty: this build's
  std::map<std::string, stagedUpdate> stagedUpdates_;  // guarded by mu_
  updateStarter startUpdate_ = [](const update::Available& release, const std::string& staged,
                                  const std::vector<std::string>& args) {
    return release.StartPortableUpdate(staged, args);
  };
  std::function<platform::http::SysTime()> clock_ = [] { return std::chrono::system_clock::now(); };
};

// Builds the server: validates the login configuration, opens the workspace store of DataDir
// and prepares the index page.
platform::Result<std::unique_ptr<Server>> New(Options options);

// The host part of "host:port"; a text without a port loses its surrounding brackets.
std::string hostOnly(std::string_view hostport);
// "localhost" in any case, or an address in 127.0.0.0/8 or ::1 (IPv4-mapped forms included).
bool loopback(std::string_view hostport);

// The index page with the page flags inserted before the first "</head>".
std::string prepareIndex(std::string_view page, bool accountLogin);

}  // namespace vorn::workbench
