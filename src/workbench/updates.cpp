// The update API under "updates": the status with an optional online check, the confirmed
// release sequence, and the server edition's drain switch.
#include <optional>

#include "platform/text/encoding.h"
#include "update/manifest.h"
#include "workbench/reply.h"
#include "workbench/server.h"

namespace vorn::workbench {

namespace http = platform::http;
using platform::Fail;
using platform::Status;

namespace {

struct updateStatus {
  bool Configured = false;
  bool Online = false;
  bool CanInstall = false;
  bool ServerMaintenance = false;
  std::string CurrentVersion;
  // Absent without a check; null when the check found nothing newer.
  std::optional<std::optional<update::Available>> Available;
};

struct updateDrainStatus {
  bool Draining = false;
  bool Ready = false;
  std::int64_t Active = 0;
  std::int64_t VerificationRequired = 0;
};

void notConfigured(http::ResponseWriter& w) { problem(w, 409, "UPDATE_NOT_CONFIGURED", "当前构建未配置发行公钥。"); }
void noRoute(http::ResponseWriter& w) { problem(w, 404, "NOT_FOUND", "找不到更新接口。"); }

}  // namespace
}  // namespace vorn::workbench

namespace vorn::platform::json {

template <>
struct Record<workbench::updateStatus> {
  using T = workbench::updateStatus;
  static constexpr std::string_view name = "updateStatus";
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

}  // namespace vorn::platform::json

namespace vorn::workbench {

bool Server::canReplaceExecutable() const { return options_.Kind != "server"; }

update::Config Server::updateConfig() {
  update::Config cfg;
  cfg.ManifestURL = options_.ManifestURL;
  cfg.PublicKey = platform::text::HexDecode(options_.UpdatePublicKey).value_or("");
  cfg.Kind = options_.Kind == "win7-browser" ? "win7" : options_.Kind;
  cfg.CurrentVersion = options_.Version;
  {
    std::lock_guard lock(store_->mu);
    cfg.ConfirmedSequence = store_->state.UpdateSequence;
  }
  cfg.Client = updateClient_;
  return cfg;
}

Status Server::saveUpdateSequence(std::uint64_t sequence) {
  std::lock_guard lock(store_->mu);
  std::uint64_t previous = store_->state.UpdateSequence;
  if (sequence < previous) return Fail(std::string("已有更新的发行清单通过校验，请重新检查更新。"));
  if (sequence == previous) return {};
  store_->state.UpdateSequence = sequence;
  if (Status st = store_->saveLocked(); !st) {
    store_->state.UpdateSequence = previous;
    return st;
  }
  return {};
}

void Server::serveUpdates(http::ResponseWriter& w, http::Request& r, const identity&,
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
    if (status.Online && check == "1") {
      auto found = cfg.Check(r.context());
      if (!found) return problem(w, 502, "UPDATE_CHECK_FAILED", "检查更新失败。请检查网络或使用离线发行文件。");
      if (*found) {
        if (!saveUpdateSequence((*found)->Sequence))
          return problem(w, 500, "STORE_FAILED", "无法保存已验证的更新序号。");
      }
      status.Available = std::move(*found);
    }
    return respond(w, 200, status);
  }
  if (!configured) return notConfigured(w);
  noRoute(w);
}

void Server::serveUpdateDrain(http::ResponseWriter& w, http::Request& r) {
  updateDrainStatus status;
  {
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
  status.Ready = status.Draining && status.Active == 0 && status.VerificationRequired == 0;
  respond(w, 200, status);
}

}  // namespace vorn::workbench
