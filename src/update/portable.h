#pragma once
// Replacing the running executable with a verified release: the running program (the parent)
// prepares a work directory beside its executable and starts a copy of itself as the helper;
// the helper waits for the parent to end, backs the old file up, moves the new one into place,
// starts it and waits for its ready mark, and puts the old program back on every failure.
// The three processes meet only through the helper's command line, the work directory's
// files, the target lock and the ready variable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/process/process.h"
#include "update/manifest.h"

namespace vorn::update {

inline constexpr std::string_view HelperMarker = "--vorn-update-helper";
inline constexpr std::string_view WorkDirPrefix = ".vorn-apply-";
inline constexpr std::string_view ReadyVariable = "VORN_UPDATE_READY_FILE";
inline constexpr std::string_view InstalledText = "更新已安装并通过启动检查";

// "plan.json": what the parent hands the helper.
struct portablePlan {
  std::string Target;  // the running executable, links resolved
  std::int64_t ParentPID = 0;
  std::string Kind;
  std::string Channel;  // left out when empty
  std::string PreviousVersion;
  std::string PreviousSHA256;  // of the target as the parent ran it
};
Status decodeJSON(std::string_view bytes, portablePlan& out);

// The waits of the three processes, one seam so tests can shorten them.
struct portableWaits {
  std::chrono::milliseconds Accept{12000}, AcceptTick{80};  // parent, for "accepted"
  std::chrono::milliseconds Parent{60000};                   // helper, for the parent to end
  std::chrono::milliseconds Ready{45000}, ReadyTick{100};    // helper, for "ready"
};
portableWaits currentPortableWaits();
void setPortableWaits(const portableWaits& waits);  // for tests

// The helper's entry: `args` are those after the program path, `buildKey` the build's update
// key as 64 hex digits (the helper's key argument must be that key). False when the first
// argument is not the marker; otherwise the job's outcome, also written to "result".
Result<bool> HandlePortableUpdate(const std::vector<std::string>& args, std::string_view buildKey);
// In a program started by the helper: creates the ready file the ready variable names.
Status MarkReady();

// The helper's job in the cleaned work directory, with the key bytes and the start-up arguments.
Status applyPortable(const std::string& workDir, const std::string& key, const std::vector<std::string>& args);

Result<platform::process::Process> startInstalled(const std::string& exe, const std::vector<std::string>& args,
                                                  const std::string& readyFile);
Status restartInstalled(const std::string& exe, const std::vector<std::string>& args);
bool waitForReady(platform::process::Process& proc, const std::string& readyFile);
Result<std::string> executablePath();
Result<std::string> fileSHA(const std::string& path);
// Copies `source` to a new file `destination`, checked against `artifact` when one is given,
// flushed to the disk. `executable`: the copy is to be run.
Status copyLocal(const std::string& source, const std::string& destination, const Artifact* artifact,
                 bool executable);
// An atomic, durable rename within one folder tree.
Status replaceOnSameVolume(const std::string& source, const std::string& destination);
// The one-helper-per-target lock for `target`; holding the returned value holds it.
class TargetLock;
Result<std::shared_ptr<TargetLock>> lockTarget(const std::string& target);

}  // namespace vorn::update

namespace vorn::platform::json {

template <>
struct Record<update::portablePlan> {
  static constexpr std::string_view name = "portablePlan";
  static constexpr auto fields = std::make_tuple(
      Field("target", &update::portablePlan::Target), Field("parentPID", &update::portablePlan::ParentPID),
      Field("kind", &update::portablePlan::Kind), Field("channel", &update::portablePlan::Channel, OmitEmpty),
      Field("previousVersion", &update::portablePlan::PreviousVersion),
      Field("previousSHA256", &update::portablePlan::PreviousSHA256));
};

}  // namespace vorn::platform::json
