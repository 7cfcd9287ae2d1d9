#pragma once
// The workspace store: every persistent fact of the workbench is one JSON document,
// "workspace.json" in the data directory, held in memory under one mutex and rewritten whole and
// atomically after every change. Beside it the store keeps what must never reach the disk
// (database passwords) or only matters while the process runs (active uploads, maintenance
// flags), and it wakes the task-event streams after every successful save.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/context/jobs.h"
#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "platform/json/record.h"
#include "workbench/task_record.h"

namespace vorn::workbench {

// One recorded change of a task, kept in its owner's workspace.
struct event {
  uint64_t ID = 0;  // counted per workspace
  std::string Owner;
  workbench::Task Task;  // as recorded; Result is always empty
};

// A task as the document keeps it under "tasks": the Task members, then the store's three.
struct storedTask : Task {
  std::string Owner;
  std::string TargetKey;  // the target scope an apply task reserves; omitted when empty
  std::string Pending;    // JSON text of an unfinished table write's intent; omitted when empty
};

// The task a submission created and the fingerprint of that submission.
struct requestState {
  std::string TaskID;
  std::string Fingerprint;
};

// A downloadable file: the name offered to the browser and its owner.
struct artifact {
  std::string Name;
  std::string Owner;
};

// One owner's workspace. "local" and "operator" share the document's top-level one.
struct workspace {
  std::map<std::string, domain::Connection> Connections;
  std::map<std::string, domain::RuleSet> Rules;
  std::vector<domain::SyncRecord> History;  // newest first
  // Oldest first, at most maxWorkspaceEvents. A workspace that never had an event writes null.
  std::optional<std::vector<event>> Events;
  uint64_t EventID = 0;  // the identifier of the last event; 0 when none
};

// The workspace document. Its first five members are the shared top-level workspace.
struct diskState : workspace {
  std::map<std::string, workspace> Users;  // "account:" owners; omitted when empty
  std::map<std::string, artifact> Artifacts;
  std::map<std::string, storedTask> Tasks;               // every task of every owner
  std::map<std::string, requestState> Requests;          // owner "/" request identifier
  std::map<std::string, requestState> AcceptedPlans;     // owner "/" plan identifier
  uint64_t UpdateSequence = 0;                           // omitted when 0
  bool PlainRuleNames = false;                           // the rule-name migration has run

  // The one-time removal of the version suffix from stored rule names; does nothing once
  // PlainRuleNames is set. Runs before the store is shared, so it takes no lock.
  void normalizeRuleNames();
};

inline constexpr std::size_t maxWorkspaceEvents = 256;

// The rule-name migration's parts, exposed for the few callers that need them.
void normalizeWorkspaceRuleNames(workspace& ws);
bool normalizeTaskRuleName(Task& task);
// `name` without a trailing "（v" digits "）".
std::string stripRuleNameVersion(std::string_view name);

// 32 lower-case hex digits from 16 random bytes; a failing random source ends the process.
std::string newID();
// Exactly 32 hex digits of either case.
bool validID(std::string_view id);
// The form the system writes identifiers in: lower case when `id` is a valid identifier, else
// `id` unchanged. Look-ups and file names go through it, so an upper-cased identifier never
// names the same file under a second key (file names ignore letter case on some systems).
std::string canonicalID(std::string_view id);
// The current UTC time as RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string now();

// Puts all of `data` into `sink`. The seam through which tests make a write fail half-way.
using fileWriter = std::function<platform::Status(platform::fs::Sink& sink, std::string_view data)>;

// Writes `data` atomically at `path`: a temporary ".vorn-"<decimal digits>".tmp" beside it,
// created exclusively with mode 0600, written (through `writer` when given), flushed, closed and
// renamed over `path`. On failure the temporary file is removed and `path` is unchanged.
platform::Status writeFileAtomic(const std::string& path, std::string_view data,
                                 const fileWriter& writer = {});

// The stored-document form of a value: one line, "<", ">" and "&" escaped, then a line end.
template <class T>
platform::Result<std::string> storedJSON(const T& value) {
  platform::json::WriteOptions options;
  options.escapeHTML = true;
  auto text = platform::json::Marshal(value, options);
  if (!text) return platform::Fail(text.error());
  text->push_back('\n');
  return text;
}

// Writes `value` as a stored document at `path`, atomically (see writeFileAtomic). Without a
// `writer` the text goes to the file in pieces as it is made, so a plan of 100,000 rows is never
// held whole in memory besides its records.
template <class T>
platform::Status writeJSONFile(const std::string& path, const T& value, const fileWriter& writer = {}) {
  if (!writer) {
    return platform::fs::WriteFileAtomic(path, [&](platform::fs::Sink& sink) -> platform::Status {
      constexpr std::size_t piece = std::size_t{1} << 20;
      std::string text;
      text.reserve(piece + piece / 4);
      platform::json::Writer w(text, platform::json::WriteOptions{.escapeHTML = true});
      w.flushTo([&sink](std::string_view data) { return sink.Write(data); }, piece);
      // A plan's row lists are encoded on a few threads while the file takes the text.
      w.encodeInParallel(platform::WorkersPerCore(8));
      platform::json::Encode(w, value);
      text.push_back('\n');
      return w.flush();
    });
  }
  auto text = storedJSON(value);
  if (!text) return platform::Fail(text.error());
  return writeFileAtomic(path, *text, writer);
}

// The event streams' wake-up: a generation counter raised by every successful save. A reader
// takes the generation while it holds the store mutex, releases the mutex and waits until the
// generation moves on.
class updateSignal {
 public:
  enum class wake { updated, timeout, done };

  updateSignal();
  uint64_t generation() const;
  void fire();
  // Until the generation differs from `seen`, `until` passes, or `ctx` ends.
  wake wait(const platform::Context& ctx, uint64_t seen,
            std::chrono::steady_clock::time_point until) const;

  struct state;  // shared with the context callbacks of waiters

 private:
  std::shared_ptr<state> state_;
};

class repository {
 public:
  struct options {
    fileWriter writer;  // replaces the write of the document's bytes; tests make it fail
  };

  repository(std::string dir, options opts);
  repository(const repository&) = delete;
  repository& operator=(const repository&) = delete;

  // Guards every member below except `dir`. Held across a whole save.
  mutable std::mutex mu;
  diskState state;
  const std::string dir;
  updateSignal updates;
  std::map<std::string, std::string> credentials;  // owner "/" connection identifier → password
  std::set<std::string> activeUploads;             // uploads being received
  bool maintenance = false;                        // an update install is being prepared
  bool draining = false;                           // the server edition drains before an update

  // Caller holds mu. Writes the document; on success wakes the event streams. On failure the
  // file is unchanged and the caller restores what it changed.
  platform::Status saveLocked();

  // Caller holds mu. Raises the version, renews "updatedAt", stores the task and appends its
  // event to the owner's workspace (the oldest dropped beyond maxWorkspaceEvents).
  void recordTask(const std::string& id, storedTask task);

  // Applies `change` to the stored task, records and saves it; after an error nothing has
  // changed. `change` runs under mu: it must not block or take other locks. An unknown task is
  // refused, so no task without an owner is ever made.
  platform::Status taskUpdate(std::string_view id, const std::function<void(storedTask&)>& change);
  // Caller holds mu. taskUpdate within a longer hold of the mutex.
  platform::Status taskUpdateLocked(std::string_view id, const std::function<void(storedTask&)>& change);

  // The owner's connection, the password held for it (empty when none) and whether it exists.
  // Both look `id` up in its canonical form, as taskUpdate does.
  std::tuple<domain::Connection, std::string, bool> connection(std::string_view owner,
                                                               std::string_view id);
  // The owner's rule set and whether it exists.
  std::pair<domain::RuleSet, bool> rule(std::string_view owner, std::string_view id);

  // Caller holds mu. The owner's workspace; an "account:" owner's is made empty on demand and
  // reaches the disk with the next save.
  workspace& workspaceLocked(std::string_view owner);

  // Marks an upload as being received, or no longer. Takes mu.
  void markActiveUpload(const std::string& id, bool active);

  // Caller holds mu. The wake-up generation to wait on after reading the document.
  uint64_t updatesLocked() const { return updates.generation(); }
  // Waits without mu for a save after `seen` (see updateSignal::wait).
  updateSignal::wake waitForUpdate(const platform::Context& ctx, uint64_t seen,
                                   std::chrono::steady_clock::time_point until) const {
    return updates.wait(ctx, seen, until);
  }

  std::string documentPath() const;

 private:
  options options_;
};

// Opens the store of the data directory: makes the folders, reads "workspace.json" (a damaged
// one stops the start and is left as it is), migrates rule names, recovers the tasks a restart
// interrupted and saves the document.
platform::Result<std::unique_ptr<repository>> openRepository(const std::string& dir,
                                                             repository::options opts = {});

// Shared owners: "local" and "operator" use the top-level workspace.
bool sharedOwner(std::string_view owner);

}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::event> {
  static constexpr std::string_view name = "event";
  static constexpr auto fields = std::make_tuple(Field("id", &vorn::workbench::event::ID),
                                                 Field("owner", &vorn::workbench::event::Owner),
                                                 Field("task", &vorn::workbench::event::Task));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::storedTask> {
  using T = vorn::workbench::storedTask;
  static constexpr std::string_view name = "storedTask";
  static constexpr auto fields =
      std::tuple_cat(vorn::workbench::detail::taskFields<T>(),
                     std::make_tuple(Field("owner", &T::Owner), Field("targetKey", &T::TargetKey, OmitEmpty),
                                     Field("pending", &T::Pending, OmitEmpty)));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::requestState> {
  using T = vorn::workbench::requestState;
  static constexpr std::string_view name = "requestState";
  static constexpr auto fields =
      std::make_tuple(Field("taskId", &T::TaskID), Field("fingerprint", &T::Fingerprint));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::artifact> {
  using T = vorn::workbench::artifact;
  static constexpr std::string_view name = "artifact";
  static constexpr auto fields = std::make_tuple(Field("name", &T::Name), Field("owner", &T::Owner));
};

namespace vorn::workbench::detail {
template <class T>
constexpr auto workspaceFields() {
  using platform::json::Field;
  return std::make_tuple(Field("connections", member<T>(&workspace::Connections)),
                         Field("rules", member<T>(&workspace::Rules)),
                         Field("history", member<T>(&workspace::History)),
                         Field("events", member<T>(&workspace::Events)),
                         Field("eventId", member<T>(&workspace::EventID)));
}
}  // namespace vorn::workbench::detail

template <>
struct vorn::platform::json::Record<vorn::workbench::workspace> {
  static constexpr std::string_view name = "workspace";
  static constexpr auto fields = vorn::workbench::detail::workspaceFields<vorn::workbench::workspace>();
};

template <>
struct vorn::platform::json::Record<vorn::workbench::diskState> {
  using T = vorn::workbench::diskState;
  static constexpr std::string_view name = "diskState";
  static constexpr auto fields = std::tuple_cat(
      vorn::workbench::detail::workspaceFields<T>(),
      std::make_tuple(Field("users", &T::Users, OmitEmpty), Field("artifacts", &T::Artifacts),
                      Field("tasks", &T::Tasks), Field("requests", &T::Requests),
                      Field("acceptedPlans", &T::AcceptedPlans),
                      Field("updateSequence", &T::UpdateSequence, OmitEmpty),
                      Field("plainRuleNames", &T::PlainRuleNames)));
};
