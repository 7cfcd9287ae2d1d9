#include "workbench/events.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workbench/task_server_test.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::sent;
using testing::streamClient;

TEST(ResumePoint, DigitsOnlyAndSaturating) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  struct row {
    const char* text;
    uint64_t want;
  };
  const row rows[] = {
      {"", 0},         {"0", 0},   {"42", 42}, {"007", 7}, {"x", 0}, {"-1", 0}, {"+1", 0}, {" 1", 0}, {"1 ", 0},
      {"18446744073709551615", max}, {"18446744073709551616", max}, {"99999999999999999999999", max},
  };
  for (const row& r : rows) EXPECT_EQ(parseResumePoint(r.text), r.want) << r.text;
}

class eventStream : public testing::taskServer {
 public:
  // Records `n` changes of a fresh task of `owner` (the last one with `status`) and saves once.
  std::string addEvents(int n, std::string_view owner = "local", std::string_view status = "running",
                        std::string current = {}) {
    repository& store = server_->workspaceStore();
    std::lock_guard lock(store.mu);
    storedTask t;
    t.ID = newID();
    t.Kind = "compare_data";
    t.Status = "queued";
    t.Owner = std::string(owner);
    t.Current = std::move(current);
    for (int i = 0; i < n; ++i) {
      if (i == n - 1) t.Status = std::string(status);
      store.recordTask(t.ID, t);
      t = store.state.Tasks.at(t.ID);
    }
    EXPECT_TRUE(store.saveLocked());
    return t.ID;
  }

  std::unique_ptr<streamClient> stream(const std::string& query = {}, const std::string& headers = {},
                                       const std::string& cookie = {}, int rcvbuf = 0) {
    auto c = std::make_unique<streamClient>(addr_, request("GET", "task-events" + query, {}, cookie, headers), rcvbuf);
    return c;
  }

  // Events until the stream ends or `wait` passes without one.
  static std::vector<sent> drain(streamClient& c, std::chrono::milliseconds wait = 1s) {
    std::vector<sent> out;
    while (auto ev = c.next(wait)) out.push_back(*ev);
    return out;
  }
};

TEST_F(eventStream, ResumePointsAndWhatIsSent) {
  // One task per row's workspace state, so each row starts its own server.
  struct row {
    const char* name;
    std::function<void(eventStream&)> setup;
    std::string query, headers;
    std::vector<std::pair<uint64_t, std::string>> want;  // after the heartbeat
    bool ends;
  };
  auto three = [](eventStream& t) {
    t.addEvents(1, "local", "queued");
    t.addEvents(1, "local", "running");
    t.addEvents(1, "local", "succeeded");
  };
  auto many = [](eventStream& t) { t.addEvents(300); };  // ids 45 to 300 kept
  std::vector<std::pair<uint64_t, std::string>> from45;
  for (uint64_t id = 45; id <= 300; ++id) from45.emplace_back(id, "task.updated");
  const std::vector<std::pair<uint64_t, std::string>> all3 = {
      {1, "task.updated"}, {2, "task.updated"}, {3, "task.finished"}};
  const std::vector<row> rows = {
      {"fresh stream", three, "", "", all3, false},
      {"resume 0 after 300", many, "", "", {{300, "snapshot.required"}}, true},
      {"oldest - 1", many, "?after=44", "", from45, false},
      {"oldest - 2", many, "?after=43", "", {{300, "snapshot.required"}}, true},
      {"above the counter", three, "?after=4", "", {{3, "snapshot.required"}}, true},
      {"beyond 64 bits", three, "?after=18446744073709551616", "", {{3, "snapshot.required"}}, true},
      {"largest resume point", many, "?after=18446744073709551615", "", {{300, "snapshot.required"}}, true},
      {"not a number", three, "?after=x", "", all3, false},
      {"Last-Event-ID wins", three, "?after=0", "Last-Event-ID: 2\r\n", {{3, "task.finished"}}, false},
      {"empty Last-Event-ID", three, "?after=2&after=0", "Last-Event-ID: \r\n", {{3, "task.finished"}}, false},
      {"other owner of the workspace",
       [](eventStream& t) {
         t.addEvents(1, "local");
         t.addEvents(1, "operator");
         t.addEvents(1, "local", "failed");
       },
       "", "", {{1, "task.updated"}, {3, "task.finished"}}, false},
      {"counter 0", [](eventStream&) {}, "?after=5", "", {{0, "snapshot.required"}}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start();
    r.setup(*this);
    auto c = stream(r.query, r.headers);
    ASSERT_EQ(c->open(), 200);
    EXPECT_THAT(c->header(), HasSubstr("Content-Type: text/event-stream; charset=utf-8"));
    EXPECT_THAT(c->header(), HasSubstr("Cache-Control: no-store, no-transform"));
    EXPECT_THAT(c->header(), HasSubstr("X-Accel-Buffering: no"));
    EXPECT_THAT(c->header(), HasSubstr("X-Content-Type-Options: nosniff"));
    auto first = c->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "heartbeat");
    EXPECT_EQ(first->id, 0u);
    EXPECT_THAT(first->data, ::testing::StartsWith(R"({"time":")"));
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const sent& ev : drain(*c, r.ends ? 5s : 300ms)) got.emplace_back(ev.id, ev.name);
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(c->ended(0ms), r.ends);
    TearDown();
  }
}

TEST_F(eventStream, SnapshotDataAndTaskEventsCarryTheirRecords) {
  start();
  auto c = stream("?after=7");
  ASSERT_EQ(c->open(), 200);
  ASSERT_TRUE(c->next());
  auto snapshot = c->next();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->data, R"({"eventId":0})");

  // A submitted task arrives at once, without a tick: the save wakes the stream.
  auto live = stream();
  ASSERT_EQ(live->open(), 200);
  ASSERT_TRUE(live->next());
  const std::string id = call("POST", "tasks", R"({"requestId":"req-00001","kind":"compare_data"})").task().ID;
  std::vector<sent> events;
  for (int i = 0; i < 3; ++i) {
    auto ev = live->nextTaskEvent(2s);
    ASSERT_TRUE(ev) << i;
    events.push_back(*ev);
  }
  EXPECT_EQ(events[0].id, 1u);
  EXPECT_EQ(events[0].name, "task.updated");
  EXPECT_THAT(events[0].data, HasSubstr(R"("status":"queued")"));
  EXPECT_THAT(events[0].data, HasSubstr(R"("id":")" + id + R"(")"));
  EXPECT_EQ(events[2].name, "task.finished");
  // The event's task never carries the result.
  EXPECT_THAT(events[2].data, ::testing::Not(HasSubstr("result")));
  EXPECT_EQ(call("GET", "tasks/" + id).task().Result.text, R"({"ok":true})");
}

TEST_F(eventStream, HeartbeatsOnTicksAndALogoutEndsTheStream) {
  eventTick = 100ms;
  start([](Options& o) {
    AccountsConfig c;
    c.Accounts = {{"root", "admin", platform::crypto::SHA256Hex("root-token-1")}};
    o.Accounts = c;
  });
  const std::string session = login("root", "root-token-1");
  ASSERT_FALSE(session.empty());
  auto c = stream({}, {}, session);
  ASSERT_EQ(c->open(), 200);
  for (int i = 0; i < 3; ++i) {
    auto ev = c->next(2s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->name, "heartbeat");
  }
  ASSERT_EQ(call("DELETE", "session", {}, session).status, 200);
  // At the latest at the next tick the stream ends; a heartbeat may already be on its way.
  auto rest = drain(*c, 2s);
  EXPECT_LE(rest.size(), 1u);
  for (const sent& ev : rest) EXPECT_EQ(ev.name, "heartbeat");
  EXPECT_TRUE(c->ended(0ms));

  // Without a session the stream is refused like every other call.
  EXPECT_EQ(call("GET", "task-events").status, 401);
  EXPECT_EQ(call("POST", "task-events", {}, login("root", "root-token-1")).status, 404);
}

TEST_F(eventStream, AClientThatStopsReadingIsDroppedWithoutDelayingSaves) {
  writeDeadline = 300ms;
  start();
  auto c = stream({}, {}, {}, /*rcvbuf=*/4096);
  ASSERT_EQ(c->open(), 200);
  // The client reads nothing more; each save writes a large event to it.
  auto slowest = 0ms;
  for (int i = 0; i < 40; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    addEvents(1, "local", "running", std::string(256 << 10, 'x'));
    slowest = std::max(slowest, platform::http::testing::Since(t0));
  }
  // A save that waited on this client would wait for ever; the bound leaves room for a slow disk
  // and a loaded machine under the sanitizers.
  EXPECT_LT(slowest, 10000ms);
  // The client stays silent for longer than the write deadline (the saves alone may take less),
  // then takes quickly what the server had queued; the end of the stream comes after it.
  std::this_thread::sleep_for(writeDeadline * 3);
  c->raw().SetReceiveBuffer(8 << 20);
  EXPECT_TRUE(c->raw().ClosedWithin(10s));
}

}  // namespace
}  // namespace vorn::workbench
