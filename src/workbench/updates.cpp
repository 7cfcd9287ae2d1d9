// The update API under "updates": the status with an optional online check, the confirmed
// release sequence, and the server edition's drain switch.
#include <filesystem>
#include <optional>
#include <tuple>

#include "platform/fs/fs.h"
#include "platform/http/mime.h"
#include "platform/http/multipart.h"
#include "platform/http/serve_content.h"

#include "platform/text/encoding.h"
#include "update/manifest.h"
#include "workbench/reply.h"
#include "workbench/files.h"
#include "workbench/server.h"

namespace vorn::workbench {

namespace http = platform::http;
using platform::Fail;
using platform::Status;

namespace {

// The answer to a plain GET on "updates". Online says that a usable key and a manifest URL are
// set; it does not say that a check was made or succeeded.
struct updateStatus {
  bool Configured = false;
  bool Online = false;
  bool CanInstall = false;
  bool ServerMaintenance = false;
  std::string CurrentVersion;
  // Absent without a check; null when the check found nothing newer.
  std::optional<std::optional<update::Available>> Available;
};

// The two counts are disjoint, and Ready needs the switch on and both of them at zero.
struct updateDrainStatus {
  bool Draining = false;
  bool Ready = false;
  std::int64_t Active = 0;
  std::int64_t VerificationRequired = 0;
};

struct installAnswer {
  bool Restarting = true;
};

// Counted from the moment a file is staged. Expired entries leave the map when the next file is
// staged; until then serveUpdates refuses them by the clock.
constexpr auto stageLifetime = std::chrono::hours(2);
// The largest release (4 GiB) plus room for the manifest and the form around it.
constexpr std::int64_t importBodyLimit = 4'296'278'016;
// 256 KiB. importBodyLimit exceeds 4 GiB by 1,310,720 bytes: these 262,144 plus 1 MiB for the
// form's headers and boundaries.
constexpr std::size_t manifestPartLimit = 262'144;

// Removes a staged file and its private folder; what cannot be removed stays.
void removeStaged(const std::string& path) {
  (void)platform::fs::RemoveFile(path);
  (void)platform::fs::RemoveDir(platform::fs::DirName(path));
}

void notConfigured(http::ResponseWriter& w) { problem(w, 409, "UPDATE_NOT_CONFIGURED", "当前构建未配置发行公钥。"); }
void noRoute(http::ResponseWriter& w) { problem(w, 404, "NOT_FOUND", "找不到更新接口。"); }

}  // namespace
}  // namespace vorn::workbench

namespace vorn::platform::json {

template <>
struct Record<workbench::updateStatus> {
  using T = workbench::updateStatus;
  static constexpr std::string_view name = "updateStatus";
  // With the nested optional, OmitEmpty drops "available" when the outer value is absent; an
  // engaged outer value with an empty inner one is written as null.
  static constexpr auto fields = std::make_tuple(
      Field("configured", &T::Configured), Field("online", &T::Online), Field("canInstall", &T::CanInstall),
      Field("serverMaintenance", &T::ServerMaintenance), Field("currentVersion", &T::CurrentVersion),
      Field("available", &T::Available, OmitEmpty));
};

template <>
struct Record<workbench::updateDrainStatus> {
  using T = workbench::updateDrainStatus;
  static constexpr std::string_view name = "updateDrainStatus";
  static constexpr auto fields =
      std::make_tuple(Field("draining", &T::Draining), Field("ready", &T::Ready), Field("active", &T::Active),
                      Field("verificationRequired", &T::VerificationRequired));
};

template <>
struct Record<workbench::stageAnswer> {
  using T = workbench::stageAnswer;
  static constexpr std::string_view name = "stageAnswer";
  static constexpr auto fields = std::make_tuple(Field("stageId", &T::StageID), Field("version", &T::Version),
                                                 Field("filename", &T::Filename), Field("canInstall", &T::CanInstall));
};

template <>
struct Record<workbench::installAnswer> {
  using T = workbench::installAnswer;
  static constexpr std::string_view name = "installAnswer";
  static constexpr auto fields = std::make_tuple(Field("restarting", &T::Restarting));
};

}  // namespace vorn::platform::json

namespace vorn::workbench {

// Each kind but exactly "server" counts as able to replace its own program file.
bool Server::canReplaceExecutable() const { return options_.Kind != "server"; }

// Builds a new configuration on each call. ConfirmedSequence is a snapshot, so a release confirmed
// later by another request does not show in it; installUpdate therefore compares with the store
// again.
update::Config Server::updateConfig() {
  update::Config cfg;
  cfg.ManifestURL = options_.ManifestURL;
  // Text that is not hex becomes an empty key, which fails the 32-byte test in serveUpdates and so
  // reads as not configured instead of as an error.
  cfg.PublicKey = platform::text::HexDecode(options_.UpdatePublicKey).value_or("");
  cfg.Kind = options_.Kind == "win7-browser" ? "win7" : options_.Kind;
  cfg.CurrentVersion = options_.Version;
  {
    std::lock_guard lock(store_->mu);
    cfg.ConfirmedSequence = store_->state.UpdateSequence;
  }
  cfg.Client = updateClient_;
  std::tie(cfg.OS, cfg.Arch) = updatePlatform_;
  return cfg;
}

// Moves the confirmed sequence forward only. With 7 stored, 6 is refused, 7 succeeds without a
// write and 9 is saved. Comparison, change and save share one lock, so two callers cannot overtake
// each other.
Status Server::saveUpdateSequence(std::uint64_t sequence) {
  std::lock_guard lock(store_->mu);
  std::uint64_t previous = store_->state.UpdateSequence;
  if (sequence < previous) return Fail(std::string("已有更新的发行清单通过校验，请重新检查更新。"));
  if (sequence == previous) return {};
  store_->state.UpdateSequence = sequence;
  if (Status st = store_->saveLocked(); !st) {
    // Memory must not run ahead of the disk: if the new value stayed, a retry with the same
    // sequence would take the equal branch and report success though nothing was written.
    store_->state.UpdateSequence = previous;
    return st;
  }
  return {};
}

// Absolute, so that the paths kept in stagedUpdates_ stay valid if the working directory changes.
// The error_code overload reports a failure instead of throwing it.
platform::Result<std::string> Server::stagingDir() const {
  std::error_code ec;
  auto dir = std::filesystem::absolute(std::filesystem::path(options_.DataDir) / "update", ec);
  if (ec) return Fail(ec.message());
  return dir.string();
}

// Takes over the file at path: it is either registered under a new ID for the owner or removed.
// Callers have nothing to clean up when this fails.
platform::Result<stageAnswer> Server::stageResult(const std::string& owner, const std::string& path,
                                                  const update::Available& release) {
  // A file nothing registers would stay on the disk for good, up to 4 GiB.
  if (Status st = saveUpdateSequence(release.Sequence); !st) {
    removeStaged(path);
    return Fail(st.error());
  }
  std::string id = newID();
  // Paths are collected under mu_ and deleted after it is released, so slow disk work does not
  // hold up requests that look up a stage.
  std::vector<std::string> expired;
  {
    std::lock_guard lock(mu_);
    const auto t = now();
    for (auto it = stagedUpdates_.begin(); it != stagedUpdates_.end();) {
      if (it->second.Expires < t) {
        expired.push_back(it->second.Path);
        it = stagedUpdates_.erase(it);
      } else {
        ++it;
      }
    }
    // The release is copied because the caller's reference points into its own local result, while
    // the stage lives on for up to two hours.
    stagedUpdates_[id] = stagedUpdate{owner, path, std::make_shared<const update::Available>(release), t + stageLifetime};
  }
  for (const auto& old : expired) removeStaged(old);
  return stageAnswer{id, release.Version, release.Artifact.Filename, canReplaceExecutable()};
}

// Reads the form as a stream, so the order of the parts matters: the manifest must come first,
// since the verified release in it gives the file name, size and digest that the artifact is held
// to.
void Server::importUpdate(http::ResponseWriter& w, http::Request& r, const std::string& owner,
                          const update::Config& cfg) {
  r.SetBodyLimit(importBodyLimit);
  auto boundary = http::MultipartBoundary(r.Header.Get("Content-Type"));
  if (!boundary) return problem(w, 400, "UPDATE_FORMAT", "请选择签名清单和对应发行文件。");
  http::MultipartReader form(r.Body(), *boundary);
  auto part = form.NextPart();
  if (!part || *part == nullptr || (*part)->FormName() != "manifest")
    return problem(w, 400, "UPDATE_FORMAT", "找不到已签名的更新清单。");
  // One byte past the limit tells a document that is too large from one that just fits.
  std::string document(manifestPartLimit + 1, '\0');
  std::size_t have = 0;
  // A read may deliver fewer bytes than asked for, so the loop goes on until the part ends or the
  // buffer is full.
  while (have < document.size()) {
    auto n = (*part)->Read(std::span<char>(document.data() + have, document.size() - have));
    if (!n) return problem(w, 400, "UPDATE_FORMAT", "更新清单无法读取或超出大小限制。");
    if (*n == 0) break;
    have += *n;
  }
  if (have > manifestPartLimit) return problem(w, 400, "UPDATE_FORMAT", "更新清单无法读取或超出大小限制。");
  // Cuts the unused zero bytes off, so that exactly the bytes received are verified.
  document.resize(have);

  // An error and an empty result (nothing newer) get the same answer here, whereas downloadUpdate
  // tells them apart.
  auto verified = cfg.VerifyManifest(document);
  if (!verified || !*verified)
    return problem(w, 400, "UPDATE_UNTRUSTED", "无法验证清单签名、发行序号或平台，或者该版本不高于当前版本。");
  const update::Available& release = **verified;

  part = form.NextPart();
  if (!part || *part == nullptr || (*part)->FormName() != "artifact" ||
      (*part)->FileName() != release.Artifact.Filename)
    return problem(w, 400, "UPDATE_FORMAT", "请选择清单中适用于当前平台的完整发行文件。");
  auto dir = stagingDir();
  if (!dir) return problem(w, 500, "STORE_FAILED", "更新暂存目录不可用。");
  auto path = release.StageOfflineReader(**part, *dir);
  if (!path) return problem(w, 400, "UPDATE_UNTRUSTED", "离线更新文件的大小或 SHA-256 与清单不符。");
  auto answer = stageResult(owner, *path, release);
  if (!answer) return problem(w, 500, "STORE_FAILED", "无法保存已校验的更新文件。");
  respond(w, 201, *answer);
}

// The body of the download task: check, download, stage. It uses one configuration throughout, and
// its progress runs from 0 to 2 of 2 steps.
taskOutcome Server::downloadUpdate(const platform::Context& ctx, const job& j) {
  auto fail = [](std::string message) { return taskOutcome{{}, platform::Error(std::move(message))}; };
  update::Config cfg = updateConfig();
  j.progress("检查发行清单", "", 0, 2);
  auto found = cfg.Check(ctx);
  if (!found) return fail("无法验证更新清单，请检查网络。");
  if (!*found) return fail("当前版本已是最新。");
  const update::Available& release = **found;
  j.progress("下载并校验更新文件", release.Artifact.Filename, 1, 2);
  auto dir = stagingDir();
  if (!dir) return taskOutcome{{}, dir.error()};
  auto path = release.Download(ctx, *dir);
  if (!path) return fail("更新文件下载或 SHA-256 校验失败。");
  auto answer = stageResult(j.owner, *path, release);
  // Passes the message of stageResult on unchanged, so a failed save or a superseded sequence is
  // visible in the task's error.
  if (!answer) return taskOutcome{{}, answer.error()};
  j.progress("更新文件已校验", "", 2, 2);
  return taskOutcome{taskResult::of(*answer), std::nullopt};
}

// Starts the update helper and then closes this server. The maintenance flag stays set after a
// successful start, which turns away a second install.
void Server::installUpdate(http::ResponseWriter& w, const stagedUpdate& staged) {
  if (!canReplaceExecutable())
    return problem(w, 409, "SYSTEM_INSTALL_REQUIRED", "请在安装主机上使用相应发行文件更新。");
  {
    // The check and the flag in one hold, so no task can start between the scan and the flag.
    std::lock_guard lock(store_->mu);
    // The sequence is compared again under the lock, because serveUpdates compared it with an
    // older snapshot. An equal sequence passes: staging the release has itself confirmed that
    // number.
    if (store_->maintenance || staged.Release->Sequence < store_->state.UpdateSequence)
      return problem(w, 409, "MAINTENANCE", "已有更新正在处理，请重新检查更新。");
    for (const auto& [id, task] : store_->state.Tasks) {
      // Only these four states let an install through; "verification_required" holds it back just
      // like a running task.
      if (task.Status != "failed" && task.Status != "cancelled" && task.Status != "succeeded" &&
          task.Status != "partially_applied")
        return problem(w, 409, "TASK_RUNNING", "请在所有任务结束并核验完成后安装更新。");
    }
    store_->maintenance = true;
  }
  if (Status st = startUpdate_(*staged.Release, staged.Path, options_.Args); !st) {
    {
      std::lock_guard lock(store_->mu);
      // Without this reset a failed start would leave each later install answered with
      // MAINTENANCE.
      store_->maintenance = false;
    }
    return problem(w, 500, "UPDATE_START_FAILED", "更新助手启动失败，当前版本继续运行。");
  }
  // The answer is flushed before close_ runs, so that the client hears of the restart before the
  // server goes down.
  respond(w, 202, installAnswer{});
  (void)w.Flush();
  std::call_once(closeOnce_, [this] { close_(); });
}

// Routes by path and method. The drain switch and the status come before the key test and so work
// without a key; all the other routes need one.
void Server::serveUpdates(http::ResponseWriter& w, http::Request& r, const identity& who,
                          const std::vector<std::string>& parts) {
  if (options_.Kind == "server" && parts.size() == 1 && parts[0] == "drain") return serveUpdateDrain(w, r);
  update::Config cfg = updateConfig();
  const bool configured = cfg.PublicKey.size() == 32;
  if (parts.empty() && r.Method == "GET") {
    updateStatus status;
    status.Configured = configured;
    status.Online = configured && !cfg.ManifestURL.empty();
    status.CanInstall = canReplaceExecutable();
    status.ServerMaintenance = options_.Kind == "server";
    status.CurrentVersion = options_.Version;
    auto check = r.Query().Get("check");
    // A check that was asked for but is not possible is skipped without an error, and "available"
    // stays out of the answer.
    if (status.Online && check == "1") {
      auto found = cfg.Check(r.context());
      if (!found) return problem(w, 502, "UPDATE_CHECK_FAILED", "检查更新失败。请检查网络或使用离线发行文件。");
      if (*found) {
        // The sequence is saved before the release is reported, so a client does not see a release
        // whose number could be lost.
        if (!saveUpdateSequence((*found)->Sequence))
          return problem(w, 500, "STORE_FAILED", "无法保存已验证的更新序号。");
      }
      status.Available = std::move(*found);
    }
    return respond(w, 200, status);
  }
  if (!configured) return notConfigured(w);
  if (parts.size() == 1 && parts[0] == "offline" && r.Method == "POST") return importUpdate(w, r, who.owner, cfg);
  if (parts.size() != 2 || !((parts[0] == "download" && r.Method == "GET") || (parts[0] == "install" && r.Method == "POST")))
    return noRoute(w);
  if (!validID(parts[1])) return noRoute(w);
  // Copied out under the lock, as a stageResult running at the same time may erase the entry.
  std::optional<stagedUpdate> staged;
  {
    std::lock_guard lock(mu_);
    if (auto it = stagedUpdates_.find(parts[1]); it != stagedUpdates_.end()) staged = it->second;
  }
  // Unknown, foreign, expired and superseded stages get one and the same answer, so the caller
  // cannot tell that another owner's stage exists.
  if (!staged || staged->Owner != who.owner || now() > staged->Expires ||
      staged->Release->Sequence < cfg.ConfirmedSequence)
    return problem(w, 404, "UPDATE_MISSING", "已校验的更新文件不可用，请重新获取。");
  if (parts[0] == "install") return installUpdate(w, *staged);
  auto file = platform::fs::OpenForReading(staged->Path);
  if (!file) return problem(w, 404, "UPDATE_MISSING", "已校验的更新文件不可用，请重新获取。");
  auto info = file->Stat();
  if (!info) return problem(w, 404, "UPDATE_MISSING", "已校验的更新文件不可用，请重新获取。");
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition",
                 http::FormatMediaType("attachment", {{"filename", staged->Release->Artifact.Filename}}));
  fileContent content(*file, info->Size);
  http::ServeContent(w, r, staged->Release->Artifact.Filename, info->ModTime, content);
}

void Server::serveUpdateDrain(http::ResponseWriter& w, http::Request& r) {
  updateDrainStatus status;
  {
    // Switching and counting share one hold, so the counts belong to the switch state reported
    // with them.
    std::lock_guard lock(store_->mu);
    if (r.Method == "POST") {
      store_->draining = true;
    } else if (r.Method == "DELETE") {
      store_->draining = false;
    } else if (r.Method != "GET") {
      w.Header().Set("Allow", "GET, POST, DELETE");
      return problem(w, 405, "METHOD_NOT_ALLOWED", "不支持此更新维护操作。");
    }
    for (const auto& [id, task] : store_->state.Tasks) {
      if (task.Status == "verification_required") {
        ++status.VerificationRequired;
      } else if (!terminal(task.Status)) {
        ++status.Active;
      }
    }
    status.Draining = store_->draining;
  }
  // An idle server that is not draining is not ready, since new work could still arrive.
  status.Ready = status.Draining && status.Active == 0 && status.VerificationRequired == 0;
  respond(w, 200, status);
}

}  // namespace vorn::workbench
