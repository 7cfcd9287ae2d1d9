#pragma once
// The task runner's records: the submission of a task, the handle a running body gets, what a
// body answers, and the kind -> body table the runner dispatches through.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/json/record.h"
#include "workbench/store.h"

namespace vorn::workbench {

class Server;

// The body of POST tasks. Keys the record does not know are dropped on decoding, so they never
// reach the fingerprint.
struct taskRequest {
  std::string RequestID{};  // 8 to 128 bytes
  std::string Kind{};
  std::string SyncKind{};  // "structure" or "data"
  std::string Name{};
  std::string Description{};
  std::string UploadID{};
  std::string SnapshotID{};
  std::string PlanID{};
  std::string OriginalTaskID{};
  domain::Scope Source{};
  domain::Scope Target{};
  std::optional<std::vector<std::string>> Tables{};  // null when the body had none
  std::map<std::string, std::string> WriteModes{};
  std::map<std::string, bool> PreserveLocalFields{};
  std::map<std::string, std::vector<std::string>> StructureColumns{};
  std::optional<domain::RuleSet> Rule{};
  std::optional<domain::RuleSet> Fallback{};  // counts in the fingerprint; no body reads it
  // The user has checked the target by hand: a verification that cannot decide may settle the
  // apply task as failed. Left out when false, so that earlier fingerprints stay as they were.
  bool ManuallyChecked = false;
};

// The seven kinds, whether or not their bodies are part of this build.
bool knownTaskKind(std::string_view kind);

// True for the five statuses a task never leaves.
bool terminal(std::string_view status);

// SHA-256 (64 lower-case hex digits) of the request's compact JSON with an empty requestId:
// fields in record order, empty optional fields left out, map keys ascending.
platform::Result<std::string> taskFingerprint(taskRequest request);

// What a body answers besides its error: nothing, or a value the runner stores as the task's
// JSON result. A history record is kept as such too, since the final status of an apply
// follows its status.
class taskResult {
 public:
  taskResult() = default;

  template <class T>
  static taskResult of(T value) {
    taskResult r;
    auto held = std::make_shared<const T>(std::move(value));
    r.encode_ = [held] { return platform::json::Marshal(*held); };
    if constexpr (std::is_same_v<T, domain::SyncRecord>) r.history_ = held;
    return r;
  }

  bool present() const { return static_cast<bool>(encode_); }
  // The JSON text of the result; an error when it cannot be encoded.
  platform::Result<std::string> encoded() const { return encode_(); }
  // The result when it is a history record, else nullptr.
  const domain::SyncRecord* history() const { return history_.get(); }

 private:
  std::function<platform::Result<std::string>()> encode_;
  std::shared_ptr<const domain::SyncRecord> history_;
};

struct taskOutcome {
  taskResult result;
  std::optional<platform::Error> error;
};

// The handle a running body gets: the server, its task and the task's owner and actor.
struct job {
  Server* server = nullptr;
  std::string id;
  std::string owner;
  std::string actor;

  // Records phase, current item and counts on the task. A failed save leaves the task as it
  // was; the body carries on.
  void progress(std::string_view phase, std::string_view current, int32_t completed, int32_t total) const;
  // Applies `change` to the task and saves it (see repository::taskUpdate).
  platform::Status update(const std::function<void(storedTask&)>& change) const;
  // The server's clock, which tests move.
  std::chrono::system_clock::time_point clock() const;
  // The server's lifetime: ends at shutdown only, never at a stop request of the task.
  platform::Context lifetime() const;
};

// A task body: validate_package ignores the context and download_update the request.
using taskBody = std::function<taskOutcome(const platform::Context& ctx, const job& j, const taskRequest& request)>;
// Kind -> body. A known kind without an entry is refused like an unknown one.
using taskBodies = std::map<std::string, taskBody, std::less<>>;

// The bodies that are part of this build.
taskBodies builtInTaskBodies();

// The runner's and the event stream's clocks, which tests shorten, and a test hook.
struct taskSettings {
  std::chrono::milliseconds taskLimit{std::chrono::seconds(2700)};
  // A final (or start) change that could not be saved is tried again after this, then after
  // twice as long each time, up to the maximum, until it is saved or the server ends.
  std::chrono::milliseconds firstSaveRetry{std::chrono::seconds(1)};
  std::chrono::milliseconds maxSaveRetry{std::chrono::seconds(30)};
  std::chrono::milliseconds eventTick{std::chrono::seconds(10)};
  std::chrono::milliseconds eventWriteDeadline{std::chrono::seconds(8)};
  // Called on the task's thread before it starts; tests hold a task "queued" with it.
  std::function<void(const std::string& id)> beforeRun;
};

namespace detail {
// Answers `task` as respond() would, its result text inserted as stored. With `store`, a compare
// task whose plan file is there and `owner`'s gets "tables" added to its result from that file,
// copied `piece` bytes at a time and compacted on the way: the answer never holds the tables.
// A file that fails part way can only end the connection (Abort), the status being sent.
void respondTask(platform::http::ResponseWriter& w, int status, Task task, repository* store = nullptr,
                 std::string_view owner = {}, std::size_t piece = 256 << 10);
}  // namespace detail

}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::taskRequest> {
  using T = vorn::workbench::taskRequest;
  static constexpr std::string_view name = "taskRequest";
  static constexpr auto fields = std::make_tuple(
      Field("requestId", &T::RequestID), Field("kind", &T::Kind), Field("syncKind", &T::SyncKind),
      Field("name", &T::Name, OmitEmpty), Field("description", &T::Description, OmitEmpty),
      Field("uploadId", &T::UploadID, OmitEmpty), Field("snapshotId", &T::SnapshotID, OmitEmpty),
      Field("planId", &T::PlanID, OmitEmpty), Field("originalTaskId", &T::OriginalTaskID, OmitEmpty),
      Field("source", &T::Source), Field("target", &T::Target), Field("tables", &T::Tables),
      Field("writeModes", &T::WriteModes, OmitEmpty),
      Field("preserveLocalFields", &T::PreserveLocalFields, OmitEmpty),
      Field("structureColumns", &T::StructureColumns, OmitEmpty), Field("rule", &T::Rule, OmitEmpty),
      Field("fallback", &T::Fallback, OmitEmpty), Field("manuallyChecked", &T::ManuallyChecked, OmitEmpty));
};
