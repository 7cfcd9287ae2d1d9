/*
 * Checks the task runner: two tests call its fingerprint and status functions directly, and the
 * rest send requests through the fixture's call() and wait with finished() or waitStatus() for the
 * task's own thread. The test bodies take their behaviour from the request's name, such as "block"
 * or "pending". Fixture members steer a run: beforeRun holds a task back before its start,
 * failSaves counts the coming saves that fail, and bodyRuns tells how many bodies were entered.
 * Since tasks run beside the test, a test waits for a status before it relies on what the body did
 * or sets up the next failure.
 */
#include "workbench/tasks.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/unicode.h"
#include "workbench/task_server_test.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::gate;
using testing::taskServer;

// Builds the JSON by joining text, with nothing escaped, so ids and kinds must not hold quotes or
// backslashes. `extra` is one or more ready-made members without a leading comma: ("req-0001",
// "compare_structure", "tables":["t"]) gives
// {"requestId":"req-0001","kind":"compare_structure","tables":["t"]}. A key left out stays out of
// the body, which is how a test sends null tables.
std::string submission(std::string_view requestId, std::string_view kind, std::string_view extra = {}) {
  std::string body = R"({"requestId":")" + std::string(requestId) + R"(","kind":")" + std::string(kind) + R"(")";
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}";
}

// root is the administrator who keeps the shared workspace ("operator"); ann and vic have
// workspaces of their own.
void threeAccounts(Options& o) {
  AccountsConfig c;
  // The configuration holds the SHA-256 of each token, while login() is given the token itself.
  // The second value is the role: the submission tests rely on ann being allowed to apply plans
  // but not to download updates, and on vic being allowed neither.
  c.Accounts = {{"root", "admin", platform::crypto::SHA256Hex("root-token-1")},
                {"ann", "operator", platform::crypto::SHA256Hex("ann-token-1")},
                {"vic", "viewer", platform::crypto::SHA256Hex("vic-token-1")}};
  c.LegacyOwner = "root";
  o.Accounts = c;
}

// Returns the file's bytes unchanged, line breaks included. A file that cannot be opened gives an
// empty string and no error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each case starts from a copy of `a` and changes one field, so a differing fingerprint can only
// come from that field.
TEST(TaskFingerprint, CoversEveryFieldButTheRequestId) {
  taskRequest a;
  a.RequestID = "req-0001";
  a.Kind = "compare_data";
  a.Tables = std::vector<std::string>{"t"};
  a.WriteModes = {{"b", "insert"}, {"a", "upsert"}};
  taskRequest b = a;
  b.RequestID = "req-0002";
  EXPECT_EQ(taskFingerprint(a), taskFingerprint(b));
  // Two failed results might also compare equal, so this looks at a real value as well: 32 digest
  // bytes written as 64 hex digits.
  EXPECT_EQ(taskFingerprint(a)->size(), 64u);
  // null and [] tables are different submissions.
  taskRequest noTables = a, emptyTables = a;
  noTables.Tables.reset();
  // emplace() makes the optional hold an empty list, encoded as [], while reset() makes it encode
  // as null. The tables field has no OmitEmpty, so both forms reach the hashed JSON.
  emptyTables.Tables.emplace();
  EXPECT_NE(taskFingerprint(noTables), taskFingerprint(emptyTables));
  taskRequest fallback = a;
  // An unset fallback is left out of the JSON, so setting it adds a whole key to the hashed text.
  fallback.Fallback = domain::RuleSet{.ID = "built-in-OceanBase-KingbaseES"};
  EXPECT_NE(taskFingerprint(a), taskFingerprint(fallback));
  // Left out while false, so submissions made before it existed keep their fingerprints.
  EXPECT_THAT(platform::json::Marshal(a).value_or(""), ::testing::Not(HasSubstr("manuallyChecked")));
  taskRequest checked = a;
  checked.ManuallyChecked = true;
  EXPECT_NE(taskFingerprint(a), taskFingerprint(checked));
}

TEST(TerminalStatus, ExactlyTheFiveFinalStatuses) {
  for (const char* s : {"succeeded", "failed", "cancelled", "partially_applied", "verification_required"})
    EXPECT_TRUE(terminal(s)) << s;
  // stop_requested is not final because the body may still end in another status, even succeeded.
  // The match is exact, so neither the empty string nor a capital letter passes.
  for (const char* s : {"queued", "running", "stop_requested", "", "Succeeded"}) EXPECT_FALSE(terminal(s)) << s;
}

// The rows run in order against one server, and later rows depend on what earlier ones left
// behind: the accepted request ids, the accepted plan and the tasks noted in taskOf. Moving or
// removing a row can change what the following ones expect.
TEST_F(taskServer, SubmissionsAreIdempotentPerOwnerAndRefusedInOrder) {
  start(threeAccounts);
  const std::string ann = login("ann", "ann-token-1"), vic = login("vic", "vic-token-1");
  ASSERT_FALSE(ann.empty());
  ASSERT_FALSE(vic.empty());
  const std::string plan = newID();
  const std::string first = submission("req-0001", "compare_structure", R"("tables":["t"])");
  const std::string apply = submission("apply-001", "apply_plan", R"("planId":")" + plan + R"(")");

  struct row {
    const char* name;
    // A reference, so the session strings `ann` and `vic` must outlive the table.
    const std::string& who;
    std::string body;
    int status;
    std::string code;
    std::string sameAs;  // the task must be the one of that earlier row ("" = a new task)
  };
  // A request id is bound to its owner and fingerprint: the same content again answers the same
  // task, other content is a conflict, and another owner may use the same id. A plan is bound in
  // the same way whatever the request id. In the upper-case row the plan id still names the
  // accepted plan, but its changed text gives another fingerprint, so the answer is a conflict and
  // not the earlier task. The ids of 7, 8, 128 and 129 bytes test both ends of the permitted
  // length.
  const std::vector<row> rows = {
      {"first", ann, first, 202, "", ""},
      {"repeated", ann, first, 202, "", "first"},
      {"unknown keys", ann, submission("req-0001", "compare_structure", R"("tables":["t"],"zzz":1)"), 202, "",
       "first"},
      {"another kind", ann, submission("req-0001", "compare_data", R"("tables":["t"])"), 409, "REQUEST_CONFLICT", ""},
      {"another table", ann, submission("req-0001", "compare_structure", R"("tables":["u"])"), 409,
       "REQUEST_CONFLICT", ""},
      {"tables left out", ann, submission("req-0001", "compare_structure"), 409, "REQUEST_CONFLICT", ""},
      {"another owner", vic, first, 202, "", ""},
      {"id of 7 bytes", ann, submission("1234567", "compare_data"), 400, "INVALID_REQUEST_ID", ""},
      {"id of 8 bytes", ann, submission("12345678", "compare_data"), 202, "", ""},
      {"id of 128 bytes", ann, submission(std::string(128, 'x'), "compare_data"), 202, "", ""},
      {"id of 129 bytes", ann, submission(std::string(129, 'x'), "compare_data"), 400, "INVALID_REQUEST_ID", ""},
      {"apply", ann, apply, 202, "", ""},
      {"same plan, new id", ann, submission("apply-002", "apply_plan", R"("planId":")" + plan + R"(")"), 202, "",
       "apply"},
      {"same plan, upper-case id", ann,
       submission("apply-003", "apply_plan", R"("planId":")" + platform::text::ASCIIUpper(plan) + R"(")"), 409,
       "PLAN_ALREADY_ACCEPTED", ""},
      {"same plan, other tables", ann,
       submission("apply-004", "apply_plan", R"("planId":")" + plan + R"(","tables":["x"])"), 409,
       "PLAN_ALREADY_ACCEPTED", ""},
      {"apply without plan", ann, submission("apply-005", "apply_plan", R"("planId":"p1")"), 400, "INVALID_PLAN",
       ""},
      {"viewer applies", vic, submission("apply-006", "apply_plan", R"("planId":")" + newID() + R"(")"), 403,
       "FORBIDDEN_PUBLISH", ""},
      {"viewer verifies", vic, submission("verify-01", "verify_plan"), 403, "FORBIDDEN_PUBLISH", ""},
      {"operator downloads", ann, submission("update-01", "download_update"), 403, "FORBIDDEN_UPDATE", ""},
      {"columns on a compare", ann, submission("cols-0001", "compare_structure", R"("structureColumns":{"t":["c"]})"),
       400, "INVALID_STRUCTURE_SELECTION", ""},
      // The kind is checked before the role, the role before the request identifier.
      {"unknown kind", vic, submission("1", "drop_database"), 400, "INVALID_TASK", ""},
      {"role before id", vic, submission("1", "apply_plan"), 403, "FORBIDDEN_PUBLISH", ""},
      {"not JSON", ann, "{", 400, "INVALID_REQUEST", ""},
  };
  std::map<std::string, std::string> taskOf;
  for (const row& r : rows) {
    auto got = call("POST", "tasks", r.body, r.who);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    EXPECT_EQ(got.code(), r.code) << r.name;
    // A refusal carries no task, so there is nothing to compare or to note for later rows.
    if (r.status != 202) continue;
    const Task t = got.task();
    if (!r.sameAs.empty()) {
      EXPECT_EQ(t.ID, taskOf[r.sameAs]) << r.name;
    } else {
      // The answer shows the task as accepted, even if its thread has begun to run by the time the
      // check is made.
      EXPECT_EQ(t.Status, "queued") << r.name;
      EXPECT_EQ(t.Phase, "等待执行") << r.name;
      EXPECT_EQ(t.Version, 1u) << r.name;
      // Compares with the tasks of all earlier accepted rows, including those of the other owner,
      // so a task shared between ann and vic would show up here.
      for (const auto& [name, id] : taskOf) EXPECT_NE(t.ID, id) << r.name << " reuses the task of " << name;
    }
    taskOf[r.name] = t.ID;
  }
  // Once finished, a repeat answers the task as it now stands, result included.
  EXPECT_EQ(finished(taskOf["first"], ann).Status, "succeeded");
  // A repeat is answered with 202 even when the task has long finished; only the task inside the
  // answer tells the difference.
  auto again = call("POST", "tasks", first, ann);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.task().Status, "succeeded");
  EXPECT_EQ(again.task().Result.text, R"({"ok":true})");
  EXPECT_EQ(again.task().Actor, "ann");
}

TEST_F(taskServer, KindsWithoutABodyAreRefusedAndNeverRun) {
  start({}, /*testBodies=*/false);
  // Empties the table, so these kinds pass knownTaskKind() but find no body. The plan id is well
  // formed, which keeps the refusal from being about the plan.
  server_->setTaskBodies({});
  for (const char* kind : {"compare_data", "apply_plan", "verify_plan", "download_update"}) {
    auto got = call("POST", "tasks", submission("req-0001", kind, R"("planId":")" + newID() + R"(")"));
    EXPECT_EQ(got.status, 400) << kind;
    EXPECT_EQ(got.code(), "INVALID_TASK") << kind;
    EXPECT_EQ(got.message(), "任务类型不受支持。") << kind;
  }
  // No task in the list and an eventId of 0 show that the four refusals recorded neither a task
  // nor an event.
  EXPECT_EQ(call("GET", "tasks").body, "{\"tasks\":[],\"eventId\":0}\n");
}

// Needs two settled tasks beforehand, one left at verification_required and one succeeded, because
// draining tells them apart when a verification names them as its original.
TEST_F(taskServer, MaintenanceRefusesAllAndDrainingAllButAnOwnVerification) {
  start();
  const std::string pendingApply = submission("apply-001", "apply_plan",
                                              R"("name":"pending","planId":")" + newID() + R"(")");
  const std::string unverified = call("POST", "tasks", pendingApply).task().ID;
  ASSERT_EQ(finished(unverified).Status, "verification_required");
  const std::string done = call("POST", "tasks", submission("cmp-00001", "compare_data")).task().ID;
  ASSERT_EQ(finished(done).Status, "succeeded");

  repository& store = server_->workspaceStore();
  auto flags = [&](bool maintenance, bool draining) {
    // The server's threads use the same store, so both flags change together under its mutex and
    // no request can see one new and one old value.
    std::lock_guard lock(store.mu);
    store.maintenance = maintenance;
    store.draining = draining;
  };
  auto verify = [](std::string_view requestId, const std::string& original) {
    return submission(requestId, "verify_plan", R"("originalTaskId":")" + original + R"(")");
  };
  struct row {
    const char* name;
    bool maintenance, draining;
    std::string body;
    int status;
  };
  // Maintenance comes before the idempotency lookup: even a submission accepted earlier is
  // answered with 503 and not with its task. Draining lets through a verification whose original
  // task still awaits one; the compare task has already succeeded, so verifying it is refused like
  // other new work.
  const std::vector<row> rows = {
      {"maintenance, own verification", true, false, verify("verify-01", unverified), 503},
      {"maintenance, compare", true, false, submission("cmp-00002", "compare_data"), 503},
      {"maintenance, a repeat", true, false, pendingApply, 503},
      {"draining, compare", false, true, submission("cmp-00003", "compare_data"), 503},
      {"draining, verification of a settled task", false, true, verify("verify-02", done), 503},
      {"draining, own verification", false, true, verify("verify-03", unverified), 202},
  };
  for (const row& r : rows) {
    flags(r.maintenance, r.draining);
    auto got = call("POST", "tasks", r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    if (r.status == 503) {
      // The whole body is compared, final line break included, so the code, the message, the
      // retryable flag and their order are all fixed.
      EXPECT_EQ(got.body,
                R"({"code":"MAINTENANCE","message":"程序正在准备更新，请稍后重试。","retryable":true})"
                "\n")
          << r.name;
    }
  }
  flags(false, false);
}

TEST_F(taskServer, FinalStatusFollowsTheOutcome) {
  start();
  struct row {
    std::string how, kind;
    std::string status, phase, message, result;
  };
  // Encodes the expected record with the same Marshal the runner uses, so the rows compare the
  // stored result as exact text without spelling out each field.
  auto history = [](std::string status) {
    domain::SyncRecord record;
    record.ID = "h1";
    record.Status = std::move(status);
    return *platform::json::Marshal(record);
  };
  // An error that wraps a cancellation ends the task as cancelled, though no stop was requested
  // here. A task awaiting verification keeps that status even when its body also answers an error,
  // which then only supplies the message. The history record's status decides for apply_plan
  // alone: "partial" gives partially_applied there but succeeded for verify_plan. A result that
  // cannot be encoded is dropped and the task still succeeds.
  const std::vector<row> rows = {
      {"result", "compare_data", "succeeded", "已完成", "", R"({"ok":true})"},
      {"error", "compare_data", "failed", "执行失败", "boom", ""},
      {"cancel", "export_package", "cancelled", "已停止", "读取中断: context canceled", ""},
      {"pending", "apply_plan", "verification_required", "待核验", "", ""},
      {"pending-error", "apply_plan", "verification_required", "待核验", "boom", ""},
      {"history:partial", "apply_plan", "partially_applied", "部分完成", "", history("partial")},
      {"history:cancelled", "apply_plan", "cancelled", "已停止", "", history("cancelled")},
      {"history:failed", "apply_plan", "failed", "执行失败", "", history("failed")},
      {"history:success", "apply_plan", "succeeded", "已完成", "", history("success")},
      {"history:partial", "verify_plan", "succeeded", "已完成", "", history("partial")},
      {"bad-result", "compare_data", "succeeded", "已完成", "", ""},
  };
  int n = 0;
  for (const row& r : rows) {
    const std::string name = r.how + " " + r.kind;
    // Each row needs its own request id and plan id, or it would be answered with an earlier row's
    // task or refused. Counting from 10000 gives "req-10000" and so on, 9 bytes and thus above the
    // minimum of 8.
    auto got = call("POST", "tasks",
                    submission("req-" + std::to_string(10000 + n++), r.kind,
                               R"("name":")" + r.how + R"(","planId":")" + newID() + R"(")"));
    ASSERT_EQ(got.status, 202) << name << ": " << got.body;
    const Task t = finished(got.task().ID);
    EXPECT_EQ(t.Status, r.status) << name;
    EXPECT_EQ(t.Phase, r.phase) << name;
    EXPECT_EQ(t.Message, r.message) << name;
    EXPECT_EQ(t.Result.text, r.result) << name;
  }
}

TEST_F(taskServer, StopRequests) {
  start();
  // Held before its start: stopped while still queued.
  gate started;
  // Runs on the task's thread and blocks it there, so the stop below is certain to arrive before
  // the start. The lambda refers to the local gate, which therefore has to be opened and the task
  // finished before the test returns.
  beforeRun = [&](const std::string&) { started.wait(platform::Context::Background()); };
  const std::string queued = call("POST", "tasks", submission("req-00001", "compare_data", R"("name":"block")")).task().ID;
  auto stop = call("POST", "tasks/" + queued + "/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.task().Status, "stop_requested");
  // A stop request changes the status only; the phase still tells how far the task had come.
  EXPECT_EQ(stop.task().Phase, "等待执行");
  started.open();
  Task t = finished(queued);
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_EQ(t.Phase, "已停止");
  EXPECT_EQ(t.Message, "context canceled");
  // The cancelled context is noticed before the body is called, so a task stopped while queued
  // does no work at all.
  EXPECT_EQ(bodyRuns, 0);
  beforeRun = nullptr;

  // A running body that honours its context ends cancelled; one that ignores it succeeds.
  struct row {
    const char* how;
    const char* status;
  };
  for (const row& r : {row{"block", "cancelled"}, row{"ignore-stop", "succeeded"}}) {
    const std::string id =
        call("POST", "tasks", submission(std::string("req-") + r.how, "compare_data", R"("name":")" + std::string(r.how) + R"(")"))
            .task()
            .ID;
    // The stop must find the body running. Sent earlier, it would cancel the task before its
    // start, and "ignore-stop" would end cancelled instead of succeeded.
    ASSERT_EQ(waitStatus(id, "running").Status, "running") << r.how;
    stop = call("POST", "tasks/" + id + "/stop");
    EXPECT_EQ(stop.status, 200) << r.how;
    EXPECT_EQ(stop.task().Status, "stop_requested") << r.how;
    EXPECT_EQ(stop.task().Phase, "处理中") << r.how;
    // Opened only after the stop was answered, so this body returns its result with a stop request
    // already on the task. A stop is a request: a body that completes anyway keeps its success.
    if (std::string_view(r.how) == "ignore-stop") release.open();
    EXPECT_EQ(finished(id).Status, r.status) << r.how;
  }

  // A terminal task stays as it is, and nothing is recorded.
  const auto before = call("GET", "tasks");
  const Task done = finished(queued);
  stop = call("POST", "tasks/" + queued + "/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.task().Version, done.Version);
  EXPECT_EQ(stop.task().Status, "cancelled");
  EXPECT_EQ(call("GET", "tasks").body, before.body);
}

TEST_F(taskServer, TheTimeLimitEndsATaskAsFailedNotCancelled) {
  // Set before start(), while the server's settings can still take it.
  taskLimit = 50ms;
  start();
  // Past the limit before it starts: the body never runs.
  beforeRun = [](const std::string&) { std::this_thread::sleep_for(100ms); };
  Task t = finished(call("POST", "tasks", submission("req-00001", "compare_data")).task().ID);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Message, "context deadline exceeded");
  EXPECT_EQ(bodyRuns, 0);
  // A body that sees the limit and answers its context's error fails the same way.
  beforeRun = nullptr;
  // The blocking body ends only with its context, here through the deadline. Both ways end a
  // context, but a deadline gives failed and a stop gives cancelled.
  t = finished(call("POST", "tasks", submission("req-00002", "compare_data", R"("name":"block")")).task().ID);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Message, "context deadline exceeded");
}

TEST_F(taskServer, FailedSavesOnAcceptanceLeaveNoTrace) {
  start();
  const std::string plan = newID();
  const std::string body = submission("apply-001", "apply_plan", R"("planId":")" + plan + R"(")");
  // One earlier task, so that there are events to keep.
  ASSERT_EQ(finished(call("POST", "tasks", submission("req-00001", "compare_data")).task().ID).Status, "succeeded");
  // Taken once the first task is final, when no more saves of its own can change the document or
  // the list.
  const std::string document = readFile(server_->workspaceStore().documentPath());
  const auto list = call("GET", "tasks");

  // Only the next save fails, and that is the one made while accepting the submission.
  failSaves = 1;
  auto refused = call("POST", "tasks", body);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.code(), "STORE_FAILED");
  EXPECT_EQ(refused.message(), "任务未受理，无法保存工作区。");
  EXPECT_EQ(call("GET", "tasks").body, list.body);
  // The list shows the state in memory and this the document on disk; both have to be as they were
  // before the refusal.
  EXPECT_EQ(readFile(server_->workspaceStore().documentPath()), document);
  {
    // The state is read directly here, so the store's mutex is held as it is for the flags in the
    // maintenance test.
    repository& store = server_->workspaceStore();
    std::lock_guard lock(store.mu);
    EXPECT_EQ(store.state.Requests.size(), 1u);
    EXPECT_TRUE(store.state.AcceptedPlans.empty());
    EXPECT_EQ(store.state.Events->size(), 3u);  // queued, running, succeeded of the first task
  }

  // The same submission then counts as new, and so does its plan.
  auto accepted = call("POST", "tasks", body);
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  // Version 1 marks a newly made task. A request id or plan left behind by the failed attempt
  // would have led to the duplicate checks instead.
  EXPECT_EQ(accepted.task().Version, 1u);
  EXPECT_EQ(finished(accepted.task().ID).Status, "succeeded");
}

TEST_F(taskServer, UnsavedFinalAndStartChangesAreRetriedUntilSaved) {
  start();
  // The final change fails twice, then is saved.
  const std::string id =
      call("POST", "tasks", submission("req-00001", "compare_data", R"("name":"fail-final-twice")")).task().ID;
  Task t = finished(id);
  EXPECT_EQ(t.Status, "succeeded");
  EXPECT_EQ(t.Result.text, R"({"ok":true})");
  // Shows that both failures were used up, so success was reached through retries and not by a
  // save that never failed.
  EXPECT_EQ(failSaves, 0);

  // The start is not saved: the body never runs and the task fails with the save's error.
  beforeRun = [this](const std::string&) { failSaves = 2; };
  const std::string unstarted = call("POST", "tasks", submission("req-00002", "compare_data")).task().ID;
  t = finished(unstarted);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_THAT(t.Message, HasSubstr("disk full"));
  // The one run is that of the first task; the count covers the whole test.
  EXPECT_EQ(bodyRuns, 1);
  EXPECT_EQ(t.Version, 2u);  // accepted, then settled; the failed start left nothing

  // A stop that cannot be saved is refused and changes nothing.
  beforeRun = nullptr;
  const std::string blocked = call("POST", "tasks", submission("req-00003", "compare_data", R"("name":"block")")).task().ID;
  // Waiting for "running" makes sure the start has been saved, so the single failure set next
  // falls on the stop request.
  ASSERT_EQ(waitStatus(blocked, "running").Status, "running");
  failSaves = 1;
  auto stop = call("POST", "tasks/" + blocked + "/stop");
  EXPECT_EQ(stop.status, 500);
  EXPECT_EQ(stop.message(), "无法保存停止请求。");
  // The body is still blocked and its context untouched: a stop takes effect only once it is
  // saved.
  EXPECT_EQ(call("GET", "tasks/" + blocked).task().Status, "running");
}

TEST_F(taskServer, LookupsServeOnlyTheOwnersTasks) {
  start(threeAccounts);
  const std::string ann = login("ann", "ann-token-1"), vic = login("vic", "vic-token-1");
  EXPECT_EQ(call("GET", "tasks", {}, vic).body, "{\"tasks\":[],\"eventId\":0}\n");

  const std::string id = call("POST", "tasks", submission("req-00001", "compare_data"), ann).task().ID;
  ASSERT_EQ(finished(id, ann).Status, "succeeded");
  const std::string list = call("GET", "tasks", {}, ann).body;
  EXPECT_THAT(list, HasSubstr(R"("id":")" + id + R"(")"));
  // The list leaves results out; they are served by the lookups of a single task below.
  EXPECT_THAT(list, ::testing::Not(HasSubstr("result")));
  // Three events came from the one task: queued, running and succeeded.
  EXPECT_THAT(list, ::testing::EndsWith(",\"eventId\":3}\n"));

  struct row {
    std::string method, path;
    const std::string& who;
    int status;
    // One field serves both kinds of row, and the loop picks its meaning by the status.
    std::string message;  // of the 404, or the task's result
  };
  const std::string upper = platform::text::ASCIIUpper(id);
  // Another owner's task gets the same answer as an id that does not exist, so the answer does not
  // tell that the task is there. The second message appears only when the owner's task was found
  // but the method or the last path part does not fit. An id in upper case finds the same task.
  const std::vector<row> rows = {
      {"GET", "tasks/" + id, ann, 200, R"({"ok":true})"},
      {"GET", "tasks/" + upper, ann, 200, R"({"ok":true})"},
      {"GET", "tasks/" + id + "/result", ann, 200, R"({"ok":true})"},
      {"GET", "tasks/" + id, vic, 404, "找不到任务。"},
      {"POST", "tasks/" + id + "/stop", vic, 404, "找不到任务。"},
      {"GET", "tasks/" + newID(), ann, 404, "找不到任务。"},
      {"GET", "tasks/not-an-id", ann, 404, "找不到任务。"},
      {"GET", "tasks/" + id + "/result/x", ann, 404, "找不到任务。"},
      {"DELETE", "tasks", ann, 404, "找不到任务。"},
      {"GET", "tasks/" + id + "/nope", ann, 404, "找不到此任务接口。"},
      {"GET", "tasks/" + id + "/stop", ann, 404, "找不到此任务接口。"},
      {"POST", "tasks/" + id, ann, 404, "找不到此任务接口。"},
      {"DELETE", "tasks/" + id, ann, 404, "找不到此任务接口。"},
  };
  for (const row& r : rows) {
    auto got = call(r.method, r.path, {}, r.who);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.path;
    if (r.status == 200) {
      // Both the plain lookup and the /result path answer the whole task, so one check serves for
      // either.
      EXPECT_EQ(got.task().Result.text, r.message) << r.path;
    } else {
      EXPECT_EQ(got.code(), "NOT_FOUND") << r.path;
      EXPECT_EQ(got.message(), r.message) << r.method << " " << r.path;
    }
  }
}

TEST_F(taskServer, DestroyingTheServerCancelsAndJoinsRunningTasks) {
  start();
  const std::string id = call("POST", "tasks", submission("req-00001", "compare_data", R"("name":"block")")).task().ID;
  // The body has to be inside its wait, or the server could end before there was a running task to
  // cancel.
  ASSERT_EQ(waitStatus(id, "running").Status, "running");
  stopHTTP();
  server_.reset();  // returns once the body has seen the cancellation and its thread ended
  EXPECT_TRUE(sawCancel);

  // Opens the data directory afresh, so what is checked comes from disk: the final status was
  // saved before the server's destruction completed, although its lifetime had already ended.
  auto reopened = openRepository(dir_->path() + "/data");
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->state.Tasks.at(id).Status, "cancelled");
}

}  // namespace
}  // namespace vorn::workbench
