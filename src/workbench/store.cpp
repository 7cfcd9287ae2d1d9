/*
 * Keeps the workbench's state in memory and puts it on disk as one document. A task change goes
 * through taskUpdateLocked, which edits a copy, has recordTask store it together with an event,
 * and calls saveLocked; if the save fails, the old values go back. The lookups take the
 * repository's mutex themselves, while recordTask and the methods ending in Locked expect it to be
 * held. A successful save fires the update signal, which has a mutex of its own, so streams can
 * wait without blocking the store. openRepository loads, migrates and repairs the document and
 * saves it before handing the repository out.
 */
#include "workbench/store.h"

#include <filesystem>

#include "platform/crypto/hash.h"
#include "platform/fs/fs.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "workbench/fault_point.h"

namespace vorn::workbench {

using platform::Error;
using platform::Fail;
using platform::Status;

namespace {

constexpr std::string_view restartStopped = "服务重启，任务已停止。";
constexpr std::string_view restartUnverified = "服务重启，最后一次数据库变更结果待核验。";

// The statuses a task cannot keep across a restart. The recovered ones, "failed" and
// "verification_required", are not among them, so a second restart leaves a recovered task alone.
bool interrupted(std::string_view status) {
  return status == "queued" || status == "running" || status == "stop_requested";
}

// An absolute `name` would replace `dir` under the path rules; the callers here pass fixed
// relative names.
std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(std::string(name))).string();
}

}  // namespace

bool sharedOwner(std::string_view owner) { return owner == "local" || owner == "operator"; }

// ---- identifiers and time stamps ----

std::string newID() { return platform::crypto::NewID(); }

bool validID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string canonicalID(std::string_view id) {
  std::string out(id);
  if (!validID(id)) return out;
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string now() { return platform::time::FormatRFC3339Nano(platform::time::Now()); }

// ---- stored files ----

Status writeFileAtomic(const std::string& path, std::string_view data, const fileWriter& writer) {
  if (!writer) return platform::fs::WriteFileAtomic(path, data);
  return platform::fs::WriteFileAtomic(path, [&](platform::fs::Sink& sink) { return writer(sink, data); });
}

// ---- the wake-up of event streams ----

struct updateSignal::state {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by this struct's mu, not the store's. Waiters compare it for inequality, so several
  // saves during one wait count as a single update.
  uint64_t generation = 0;
};

updateSignal::updateSignal() : state_(std::make_shared<state>()) {}

uint64_t updateSignal::generation() const {
  std::lock_guard lock(state_->mu);
  return state_->generation;
}

void updateSignal::fire() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
  }
  state_->cv.notify_all();
}

updateSignal::wake updateSignal::wait(const platform::Context& ctx, uint64_t seen,
                                      std::chrono::steady_clock::time_point until) const {
  // The callback may run on the cancelling thread after this call returned, so it holds the
  // signal's state, never anything of this frame.
  std::weak_ptr<state> weak = state_;
  // Registered before the lock below is taken, because the callback locks the same mutex.
  auto registration = ctx.onDone([weak] {
    if (auto s = weak.lock()) {
      { std::lock_guard lock(s->mu); }
      // The empty lock above closes a gap: a waiter that has just seen ctx not done still holds mu
      // until it blocks, so this notification cannot fall between its check and its sleep.
      s->cv.notify_all();
    }
  });
  std::unique_lock lock(state_->mu);
  while (true) {
    if (state_->generation != seen) return wake::updated;
    if (ctx.done()) return wake::done;
    // A wake-up that is not a timeout may be spurious, so the loop tests both conditions again.
    // After a timeout they are tested once more, since either may have changed before the mutex
    // was regained; an update wins over a finished context, and both win over the timeout.
    if (state_->cv.wait_until(lock, until) == std::cv_status::timeout) {
      if (state_->generation != seen) return wake::updated;
      if (ctx.done()) return wake::done;
      return wake::timeout;
    }
  }
}

// ---- the repository ----

repository::repository(std::string directory, options opts)
    : dir(std::move(directory)), options_(std::move(opts)) {}

std::string repository::documentPath() const { return joinPath(dir, "workspace.json"); }

Status repository::saveLocked() {
  fileWriter writer = options_.writer;
  if (!writer && faultPointsArmed()) {
    // A crash test may end the process with half of the temporary file written.
    writer = [](platform::fs::Sink& sink, std::string_view data) -> Status {
      const size_t half = data.size() / 2;
      if (auto st = sink.Write(data.substr(0, half)); !st) return st;
      faultPoint("store-write");
      return sink.Write(data.substr(half));
    };
  }
  // With an empty writer the text is streamed to the file; with one, the whole document is first
  // built as a string and then handed over.
  auto written = writeJSONFile(documentPath(), state, writer);
  if (!written) return written;
  faultPoint("store-renamed");
  updates.fire();
  return {};
}

workspace& repository::workspaceLocked(std::string_view owner) {
  if (sharedOwner(owner)) return state;
  auto it = state.Users.find(std::string(owner));
  if (it == state.Users.end()) {
    // A new owner starts with empty maps, an empty history and no events.
    it = state.Users.emplace(std::string(owner), workspace{}).first;
  }
  return it->second;
}

// Takes the task by value, so a caller may pass a copy of the stored one. Nothing is saved here;
// until saveLocked succeeds the change exists in memory only.
void repository::recordTask(const std::string& id, storedTask task) {
  task.Version++;
  task.UpdatedAt = now();
  workspace& ws = workspaceLocked(task.Owner);
  ws.EventID++;
  event ev;
  ev.ID = ws.EventID;
  ev.Owner = task.Owner;
  // The cast slices off Owner, TargetKey and Pending, so the event's task carries the plain Task
  // members alone.
  ev.Task = static_cast<const Task&>(task);
  ev.Task.Result = {};
  if (!ws.Events) ws.Events.emplace();
  ws.Events->push_back(std::move(ev));
  // With 257 events, 257 - 256 = 1 is erased from the front. EventID is not lowered, so
  // identifiers keep rising after old events are gone.
  if (ws.Events->size() > maxWorkspaceEvents) {
    ws.Events->erase(ws.Events->begin(),
                     ws.Events->begin() + static_cast<std::ptrdiff_t>(ws.Events->size() - maxWorkspaceEvents));
  }
  state.Tasks[id] = std::move(task);
}

Status repository::taskUpdate(std::string_view rawID, const std::function<void(storedTask&)>& change) {
  std::lock_guard lock(mu);
  return taskUpdateLocked(rawID, change);
}

Status repository::taskUpdateLocked(std::string_view rawID, const std::function<void(storedTask&)>& change) {
  const std::string id = canonicalID(rawID);
  auto it = state.Tasks.find(id);
  if (it == state.Tasks.end()) {
    return Fail(Error("找不到任务。", platform::ErrorKind::NotFound));
  }
  const storedTask before = it->second;
  storedTask changed = before;
  change(changed);

  // Everything recordTask touches, so a failed save can be taken back whole.
  const std::string owner = changed.Owner;
  // Must be read before workspaceLocked, which creates a missing workspace and would make this
  // true in every case.
  const bool hadWorkspace = sharedOwner(owner) || state.Users.contains(owner);
  workspace& ws = workspaceLocked(owner);
  // The optional is copied whole, so a list that was null returns to null and not to an empty one.
  const std::optional<std::vector<event>> events = ws.Events;
  const uint64_t counter = ws.EventID;

  recordTask(id, std::move(changed));
  auto saved = saveLocked();
  if (!saved) {
    // `it` is still valid: recordTask assigned to the existing map entry and inserted none.
    it->second = before;
    if (hadWorkspace) {
      ws.Events = events;
      ws.EventID = counter;
    } else {
      // The workspace was made by this call alone, so it is removed again. This leaves `ws`
      // dangling; it must not be used after this line.
      state.Users.erase(owner);
    }
    return saved;
  }
  return {};
}

std::tuple<domain::Connection, std::string, bool> repository::connection(std::string_view owner,
                                                                         std::string_view id) {
  const std::string canonical = canonicalID(id);
  std::lock_guard lock(mu);
  workspace& ws = workspaceLocked(owner);
  auto it = ws.Connections.find(canonical);
  if (it == ws.Connections.end()) return {domain::Connection{}, std::string{}, false};
  std::string password;
  // The owner goes in as given, so "local" and "operator" share a connection but each has its own
  // password entry.
  std::string key = std::string(owner) + "/" + canonical;
  if (auto p = credentials.find(key); p != credentials.end()) password = p->second;
  return {it->second, std::move(password), true};
}

std::pair<domain::RuleSet, bool> repository::rule(std::string_view owner, std::string_view id) {
  const std::string canonical = canonicalID(id);
  std::lock_guard lock(mu);
  workspace& ws = workspaceLocked(owner);
  auto it = ws.Rules.find(canonical);
  if (it == ws.Rules.end()) return {domain::RuleSet{}, false};
  return {it->second, true};
}

void repository::markActiveUpload(const std::string& id, bool active) {
  std::lock_guard lock(mu);
  if (active) {
    activeUploads.insert(id);
  } else {
    activeUploads.erase(id);
  }
}

// ---- opening ----

platform::Result<std::unique_ptr<repository>> openRepository(const std::string& dir, repository::options opts) {
  for (const std::string& folder :
       {dir, joinPath(dir, "files"), joinPath(dir, "plans"), joinPath(dir, "snapshots")}) {
    if (auto made = platform::fs::MakeDirs(folder); !made) return Fail(made.error());
  }

  auto repo = std::make_unique<repository>(dir, std::move(opts));
  auto text = platform::fs::ReadFile(repo->documentPath());
  // A missing document means a new store and keeps the default state; any other read error stops
  // the opening.
  if (!text && !text.error().Is(platform::fs::ErrNotExist)) return Fail(text.error());
  if (text) {
    platform::json::DecodeOptions decode;
    decode.unknown = platform::json::Unknown::Ignore;
    diskState loaded;
    auto read = platform::json::Unmarshal(*text, loaded, decode);
    // Returns before the save below, which is what keeps an unreadable document on disk as it was.
    if (!read) return Fail(platform::Errorf("读取工作区: %w", read.error()));
    repo->state = std::move(loaded);
  }

  // Nobody else sees the store yet; the lock only keeps the "caller holds mu" rule true.
  std::lock_guard lock(repo->mu);
  repo->state.normalizeRuleNames();

  for (auto& [id, task] : repo->state.Tasks) {
    if (!interrupted(task.Status)) continue;
    storedTask recovered = task;
    // A pending intent means a table write may or may not have reached the database, so the task
    // cannot simply be called failed.
    if (!recovered.Pending.empty()) {
      recovered.Status = "verification_required";
      recovered.Message = std::string(restartUnverified);
    } else {
      recovered.Status = "failed";
      recovered.Message = std::string(restartStopped);
    }
    // Assigns to a key that already exists, so the running loop over Tasks stays valid.
    repo->recordTask(id, std::move(recovered));
  }

  // Runs even when nothing was recovered, so a new folder gets its document at once and an
  // unwritable one fails here.
  if (auto saved = repo->saveLocked(); !saved) return Fail(saved.error());
  return repo;
}

}  // namespace vorn::workbench
