#include "workbench/tasks.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "platform/crypto/hash.h"
#include "platform/json/writer.h"
#include "platform/os/os.h"
#include "workbench/apply.h"
#include "workbench/compare.h"
#include "workbench/files.h"
#include "workbench/plan_views.h"
#include "workbench/reply.h"
#include "workbench/server.h"
#include "workbench/verify.h"

namespace vorn::workbench {
namespace {

struct taskList {
  std::vector<Task> Tasks;
  uint64_t EventID = 0;
};

}  // namespace
}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::taskList> {
  using T = vorn::workbench::taskList;
  static constexpr std::string_view name = "taskList";
  static constexpr auto fields = std::make_tuple(Field("tasks", &T::Tasks), Field("eventId", &T::EventID));
};

namespace vorn::workbench {
namespace {

namespace http = platform::http;

constexpr std::string_view applyKind = "apply_plan";
constexpr std::string_view verifyKind = "verify_plan";
constexpr std::string_view downloadKind = "download_update";

constexpr std::array<std::string_view, 7> kinds = {
    "compare_structure", "compare_data",     "apply_plan",      "verify_plan",
    "export_package",    "validate_package", "download_update",
};

constexpr std::string_view taskNotFound = "找不到任务。";
constexpr std::string_view taskRouteNotFound = "找不到此任务接口。";

// An answer decided under the store mutex and written after it is released, so that a slow
// client never holds the store.
struct answer {
  int status = 0;
  std::string code;
  std::string message;
  Task task;  // the body when code is empty
};

answer refusal(int status, std::string_view code, std::string_view message) {
  return answer{status, std::string(code), std::string(message), {}};
}

bool compareTask(const Task& task) { return task.Kind == "compare_structure" || task.Kind == "compare_data"; }

// A compare task keeps its plan tables in the plan file only; its answers add them from there,
// whole (detail::respondTask) or in summary form (here).
void withPlanSummary(repository& store, std::string_view owner, Task& task) {
  if (!compareTask(task) || task.Result.text.empty()) return;
  task.Result = planSummaryResult(store, owner, task.Result);
}

// The answer of a task; the whole one reads the plan tables from the plan file.
void answerTask(http::ResponseWriter& w, int status, Task task, repository& store, std::string_view owner,
                bool summary) {
  if (summary) {
    withPlanSummary(store, owner, task);
    return detail::respondTask(w, status, std::move(task));
  }
  detail::respondTask(w, status, std::move(task), &store, owner);
}

void write(http::ResponseWriter& w, const answer& a, repository& store, std::string_view owner, bool summary) {
  if (!a.code.empty()) return problem(w, a.status, a.code, a.message);
  answerTask(w, a.status, a.task, store, owner, summary);
}

// The first change of a run: the task starts unless a stop came first.
void setStatus(storedTask& t, std::string_view status, std::string_view phase) {
  t.Status = std::string(status);
  t.Phase = std::string(phase);
}

// The final change: the status by the outcome, unless the task is terminal already; the
// message and result in every case.
void finalChange(storedTask& t, std::string_view kind, const std::optional<platform::Error>& error,
                 const platform::json::RawJSON& result, const domain::SyncRecord* history) {
  if (!terminal(t.Status)) {
    setStatus(t, "succeeded", "已完成");
    if (!t.Pending.empty()) {
      setStatus(t, "verification_required", "待核验");
    } else if (error) {
      if (error->Is(platform::ErrCanceled)) {
        setStatus(t, "cancelled", "已停止");
      } else {
        setStatus(t, "failed", "执行失败");
      }
    } else if (kind == applyKind && history != nullptr) {
      if (history->Status == "partial") {
        setStatus(t, "partially_applied", "部分完成");
      } else if (history->Status == "cancelled") {
        setStatus(t, "cancelled", "已停止");
      } else if (history->Status == "failed") {
        setStatus(t, "failed", "执行失败");
      }
    }
  }
  if (error) t.Message = error->message();
  t.Result = result;
}

}  // namespace

bool knownTaskKind(std::string_view kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }

bool terminal(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled" || status == "partially_applied" ||
         status == "verification_required";
}

platform::Result<std::string> taskFingerprint(taskRequest request) {
  request.RequestID.clear();
  auto text = platform::json::Marshal(request);
  if (!text) return platform::Fail(text.error());
  return platform::crypto::SHA256Hex(*text);
}

taskBodies builtInTaskBodies() {
  // Each kind's body joins this table when it is part of the program; until then the kind is
  // refused as unsupported.
  taskBodies bodies{{"compare_structure", compare},
                    {"compare_data", compare},
                    {"validate_package", [](const platform::Context&, const job& j,
                                            const taskRequest& request) { return validatePackage(j, request); }},
                    {"export_package", exportPackage},
                    {"apply_plan", apply},
                    {"verify_plan", verify}};
  bodies[std::string(downloadKind)] = [](const platform::Context& ctx, const job& j, const taskRequest&) {
    return j.server->downloadUpdate(ctx, j);
  };
  return bodies;
}

void job::progress(std::string_view phase, std::string_view current, int32_t completed, int32_t total) const {
  (void)update([&](storedTask& t) {
    t.Phase = std::string(phase);
    t.Current = std::string(current);
    t.Completed = completed;
    t.Total = total;
  });
}

platform::Status job::update(const std::function<void(storedTask&)>& change) const {
  return server->store_->taskUpdate(id, change);
}

std::chrono::system_clock::time_point job::clock() const { return server->now(); }

platform::Context job::lifetime() const { return server->tasks_; }

// ---- the server's side ----

void Server::setTaskBodies(taskBodies bodies) {
  std::lock_guard lock(mu_);
  bodies_ = std::move(bodies);
}

void Server::serveTasks(http::ResponseWriter& w, http::Request& r, const workbench::identity& who,
                        const std::vector<std::string>& parts) {
  if (parts.empty()) {
    if (r.Method == "POST") return startTask(w, r, who);
    if (r.Method != "GET") return problem(w, 404, "NOT_FOUND", taskNotFound);
    taskList list;
    {
      std::lock_guard lock(store_->mu);
      for (const auto& [id, task] : store_->state.Tasks) {
        if (task.Owner != who.owner) continue;
        list.Tasks.push_back(static_cast<const Task&>(task));
        list.Tasks.back().Result = {};
      }
      // Read without making a workspace for an owner that has none yet.
      if (sharedOwner(who.owner)) {
        list.EventID = store_->state.EventID;
      } else if (auto it = store_->state.Users.find(who.owner); it != store_->state.Users.end()) {
        list.EventID = it->second.EventID;
      }
    }
    return respond(w, 200, list);
  }
  if (parts.size() > 2 || !validID(parts[0])) return problem(w, 404, "NOT_FOUND", taskNotFound);
  const std::string id = canonicalID(parts[0]);
  std::optional<Task> found;
  {
    std::lock_guard lock(store_->mu);
    auto it = store_->state.Tasks.find(id);
    if (it != store_->state.Tasks.end() && it->second.Owner == who.owner) found = static_cast<const Task&>(it->second);
  }
  if (!found) return problem(w, 404, "NOT_FOUND", taskNotFound);
  const std::string_view sub = parts.size() == 2 ? std::string_view(parts[1]) : std::string_view();
  if (r.Method == "GET" && (parts.size() == 1 || sub == "result")) {
    const planView view = planViewOf(r.Query());
    if (view.page) {
      auto page = compareTask(*found) ? planPageAnswer(*store_, who.owner, found->Result, *view.page) : std::nullopt;
      if (!page) return problem(w, 404, "NOT_FOUND", taskRouteNotFound);
      return detail::writeReply(w, 200, std::move(*page));
    }
    return answerTask(w, 200, std::move(*found), *store_, who.owner, view.summary);
  }
  if (r.Method == "POST" && sub == "stop") return stopTask(w, id);
  problem(w, 404, "NOT_FOUND", taskRouteNotFound);
}

void Server::startTask(http::ResponseWriter& w, http::Request& r, const workbench::identity& who) {
  taskRequest request;
  if (!decode(w, r, request)) return;
  taskBody body;
  if (knownTaskKind(request.Kind)) {
    std::lock_guard lock(mu_);
    if (auto it = bodies_.find(request.Kind); it != bodies_.end()) body = it->second;
  }
  if (!body) return problem(w, 400, "INVALID_TASK", "任务类型不受支持。");
  const bool publishes = request.Kind == applyKind || request.Kind == verifyKind;
  if (publishes && !who.canPublish()) return problem(w, 403, "FORBIDDEN_PUBLISH", "当前账号没有执行同步的权限。");
  if (!request.StructureColumns.empty() && request.Kind != applyKind)
    return problem(w, 400, "INVALID_STRUCTURE_SELECTION", "只有执行结构同步时才能指定选中的字段。");
  if (request.Kind == downloadKind && !who.isAdmin())
    return problem(w, 403, "FORBIDDEN_UPDATE", "软件更新由服务器管理员处理。");
  if (request.RequestID.size() < 8 || request.RequestID.size() > 128)
    return problem(w, 400, "INVALID_REQUEST_ID", "缺少有效的任务提交标识。");
  // Outside the store mutex: hashing a request with a large rule set takes a while.
  auto fingerprint = taskFingerprint(request);
  if (!fingerprint) return detail::invalidRequest(w);

  answer reply;
  storedTask accepted;
  {
    std::lock_guard lock(store_->mu);
    diskState& state = store_->state;
    auto original = state.Tasks.find(canonicalID(request.OriginalTaskID));
    const bool ownVerification = request.Kind == verifyKind && original != state.Tasks.end() &&
                                 original->second.Owner == who.owner &&
                                 original->second.Status == "verification_required";
    // The answer of an earlier acceptance: its task as it now stands, or the conflict.
    auto earlier = [&](const requestState& entry, std::string_view code, std::string_view message) {
      if (entry.Fingerprint != *fingerprint) return refusal(409, code, message);
      answer a{202, {}, {}, {}};
      if (auto t = state.Tasks.find(entry.TaskID); t != state.Tasks.end()) a.task = static_cast<const Task&>(t->second);
      return a;
    };
    const std::string requestKey = who.owner + "/" + request.RequestID;
    const std::string planKey = who.owner + "/" + canonicalID(request.PlanID);
    if (store_->maintenance || (store_->draining && !ownVerification)) {
      reply = refusal(503, "MAINTENANCE", "程序正在准备更新，请稍后重试。");
    } else if (auto it = state.Requests.find(requestKey); it != state.Requests.end()) {
      reply = earlier(it->second, "REQUEST_CONFLICT", "同一提交标识对应的参数已变化。");
    } else if (request.Kind == applyKind && !validID(request.PlanID)) {
      reply = refusal(400, "INVALID_PLAN", "缺少执行计划。");
    } else if (auto plan = request.Kind == applyKind ? state.AcceptedPlans.find(planKey) : state.AcceptedPlans.end();
               plan != state.AcceptedPlans.end()) {
      reply = earlier(plan->second, "PLAN_ALREADY_ACCEPTED", "该计划已启动，请生成新的比对计划。");
    } else {
      storedTask task;
      task.ID = newID();
      task.Kind = request.Kind;
      task.Actor = who.Username;
      setStatus(task, "queued", "等待执行");
      task.CreatedAt = workbench::now();
      task.Owner = who.owner;

      // Everything this acceptance adds, so that a failed save leaves no trace.
      const bool hadWorkspace = sharedOwner(who.owner) || state.Users.contains(who.owner);
      workbench::workspace& ws = store_->workspaceLocked(who.owner);
      const std::optional<std::vector<event>> events = ws.Events;
      const uint64_t counter = ws.EventID;

      const std::string id = task.ID;
      store_->recordTask(id, std::move(task));
      state.Requests[requestKey] = requestState{id, *fingerprint};
      if (request.Kind == applyKind) state.AcceptedPlans[planKey] = requestState{id, *fingerprint};
      if (auto saved = store_->saveLocked(); !saved) {
        state.Tasks.erase(id);
        state.Requests.erase(requestKey);
        if (request.Kind == applyKind) state.AcceptedPlans.erase(planKey);
        if (hadWorkspace) {
          ws.Events = events;
          ws.EventID = counter;
        } else {
          state.Users.erase(who.owner);
        }
        reply = refusal(500, "STORE_FAILED", "任务未受理，无法保存工作区。");
      } else {
        accepted = state.Tasks[id];
        reply = answer{202, {}, {}, static_cast<const Task&>(accepted)};
      }
    }
  }
  if (accepted.ID.empty()) return write(w, reply, *store_, who.owner, planViewOf(r.Query()).summary);

  // The task outlives the request: its context derives from the server's, not the request's.
  auto [ctx, cancelFunc] = platform::Context::WithDeadline(
      tasks_, platform::Context::Clock::now() + taskSettings_.taskLimit);
  auto cancel = std::make_shared<platform::Context::CancelFunc>(std::move(cancelFunc));
  job j{this, accepted.ID, accepted.Owner, accepted.Actor};
  std::list<taskThread> finished;
  {
    std::lock_guard lock(mu_);
    jobs_[accepted.ID] = cancel;
    for (auto it = taskThreads_.begin(); it != taskThreads_.end();) {
      auto next = std::next(it);
      if (it->finished->load()) finished.splice(finished.end(), taskThreads_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    taskThreads_.push_back(taskThread{
        done, std::jthread([this, ctx = std::move(ctx), j = std::move(j), request = std::move(request),
                            body = std::move(body), cancel, done]() mutable {
          runTask(std::move(ctx), std::move(j), std::move(request), std::move(body), std::move(cancel));
          // A compare frees hundreds of MiB in this thread's arena: hand it back so that the
          // next task's peak does not stack on this one's.
          platform::os::ReleaseFreedMemory();
          done->store(true);
        })});
  }
  finished.clear();  // joins threads that have ended already
  write(w, reply, *store_, who.owner, false);  // a new task has no result yet
}

void Server::runTask(platform::Context ctx, job j, taskRequest request, taskBody body,
                     std::shared_ptr<platform::Context::CancelFunc> cancel) {
  if (taskSettings_.beforeRun) taskSettings_.beforeRun(j.id);
  bool stopFirst = false;
  auto started = j.update([&](storedTask& t) {
    if (t.Status == "stop_requested") {
      stopFirst = true;
      return;
    }
    setStatus(t, "running", "处理中");
  });
  if (stopFirst) (*cancel)();

  taskOutcome outcome;
  if (!started) {
    // The body never runs on a task whose start was not saved; the task is settled as failed.
    outcome.error = started.error();
  } else if (auto err = ctx.err()) {
    outcome.error = *err;
  } else {
    try {
      outcome = body(ctx, j, request);
    } catch (const std::exception& e) {
      outcome = taskOutcome{{}, platform::Error(e.what())};
    } catch (...) {
      outcome = taskOutcome{{}, platform::Error("task body failed")};
    }
  }

  platform::json::RawJSON result;
  if (outcome.result.present()) {
    // A result that cannot be encoded is dropped; the task still ends.
    if (auto text = outcome.result.encoded()) result.text = std::move(*text);
  }
  const domain::SyncRecord* history = outcome.result.history();
  saveFinal(j.id, [&](storedTask& t) { finalChange(t, request.Kind, outcome.error, result, history); });

  (*cancel)();
  std::lock_guard lock(mu_);
  jobs_.erase(j.id);
}

void Server::saveFinal(const std::string& id, const std::function<void(storedTask&)>& change) {
  // A task left "queued" or "running" blocks retention and updates until a restart, so the final
  // change is tried until it is saved. At shutdown the store's restart recovery settles it.
  auto delay = taskSettings_.firstSaveRetry;
  for (;;) {
    auto saved = store_->taskUpdate(id, change);
    if (saved || saved.error().Is(platform::ErrorKind::NotFound)) return;
    if (tasks_.waitFor(delay)) return;
    delay = std::min(delay * 2, taskSettings_.maxSaveRetry);
  }
}

void Server::stopTask(http::ResponseWriter& w, const std::string& id) {
  auto current = [&]() -> std::optional<Task> {
    std::lock_guard lock(store_->mu);
    auto it = store_->state.Tasks.find(id);
    if (it == store_->state.Tasks.end()) return std::nullopt;
    return static_cast<const Task&>(it->second);
  };
  auto before = current();
  if (!before) return problem(w, 404, "NOT_FOUND", taskNotFound);
  if (terminal(before->Status)) return respond(w, 200, *before);

  auto saved = store_->taskUpdate(id, [](storedTask& t) {
    if (!terminal(t.Status)) t.Status = "stop_requested";
  });
  if (!saved) return problem(w, 500, "STORE_FAILED", "无法保存停止请求。");
  std::shared_ptr<platform::Context::CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) cancel = it->second;
  }
  // Called without the mutex: cancelling runs the body's interrupt callbacks.
  if (cancel) (*cancel)();
  auto after = current();
  if (!after) return problem(w, 404, "NOT_FOUND", taskNotFound);
  respond(w, 200, *after);
}

void Server::endTasks() {
  endTasks_();
  std::list<taskThread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(taskThreads_);
  }
  threads.clear();  // joins every task thread
}

namespace detail {

// The result text is inserted without parsing it again: it is this program's own JSON, stored
// with the task. The plan tables follow it straight from the file.
void respondTask(http::ResponseWriter& w, int status, Task task, repository* store, std::string_view owner,
                 std::size_t piece) {
  if (task.Result.text.empty()) return respond(w, status, task);
  std::string result = std::move(task.Result.text);
  task.Result = {};
  std::unique_ptr<planTablesReader> tables;
  if (store != nullptr && compareTask(task) && result.ends_with('}')) {
    if (auto stored = platform::json::Unmarshal<compareResult>(result))
      tables = planTablesReader::open(*store, owner, stored->PlanID, piece);
  }
  platform::json::WriteOptions options;
  options.escapeHTML = true;
  options.sortKeys = true;
  auto text = platform::json::Marshal(task, options);
  if (!text || !text->ends_with('}')) return writeReply(w, status, std::move(text));
  text->pop_back();
  *text += ",\"result\":";
  if (!tables) {
    platform::json::AppendCompactJSON(*text, result, options.escapeHTML);
    *text += '}';
    return writeReply(w, status, std::move(text));
  }
  result.pop_back();
  platform::json::AppendCompactJSON(*text, result, options.escapeHTML);
  result = {};
  *text += ",\"tables\":";
  startReply(w, status);
  jsonCompactor compact(options.escapeHTML);
  std::string out = std::move(*text);
  // Once the status is out, a failure can only cut the reply: Abort keeps it from reading whole.
  const bool copied = tables->copy([&](std::string_view part) {
    compact.append(out, part);
    const bool sent = w.Write(out).has_value();
    out.clear();
    return sent;
  });
  if (!copied) return w.Abort();
  compact.finish(out);
  out += "}}\n";
  if (!w.Write(out)) w.Abort();
}

}  // namespace detail

}  // namespace vorn::workbench
