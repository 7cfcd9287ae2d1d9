#pragma once
// Test support for the task runner and the event stream: a workbench server behind a real
// listener on 127.0.0.1:0, test bodies for every kind chosen by the request's "name", a
// document writer that fails on demand, and a client for replies and event streams.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/hash.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/test_client_test.h"
#include "workbench/reply.h"
#include "workbench/server.h"

namespace vorn::workbench::testing {

using namespace std::chrono_literals;
using RawClient = platform::http::testing::RawClient;

// A gate bodies wait on until the test opens it.
class gate {
 public:
  gate() : gate(platform::Context::WithCancel(platform::Context::Background())) {}
  void open() { open_(); }
  const platform::Context& context() const { return ctx_; }
  // Until the gate opens or `ctx` ends; true when the gate opened.
  bool wait(const platform::Context& ctx) const {
    while (!ctx_.waitFor(2ms))
      if (ctx.done()) return false;
    return true;
  }

 private:
  explicit gate(std::pair<platform::Context, platform::Context::CancelFunc> made)
      : ctx_(std::move(made.first)), open_(std::move(made.second)) {}
  platform::Context ctx_;
  platform::Context::CancelFunc open_;
};

struct reply {
  int status = 0;
  std::string body;
  std::string code() const {
    auto p = platform::json::Unmarshal<problemBody>(body);
    return p ? p->Code : std::string();
  }
  std::string message() const {
    auto p = platform::json::Unmarshal<problemBody>(body);
    return p ? p->Message : std::string();
  }
  Task task() const {
    auto t = platform::json::Unmarshal<Task>(body);
    return t ? *t : Task{};
  }
};

// One event as the stream sent it.
struct sent {
  uint64_t id = 0;  // 0 when the event had no id line
  std::string name;
  std::string data;
};

// Reads an event stream: the response header, then chunks, split into events.
class streamClient {
 public:
  streamClient(const std::string& addr, const std::string& request, int rcvbuf = 0) : raw_(addr, rcvbuf) {
    raw_.Send(request);
  }
  RawClient& raw() { return raw_; }

  // The status and header lines; 0 when none arrived.
  int open(std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(until)) return 0;
    }
    std::size_t end = buf_.find("\r\n\r\n");
    header_ = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    return std::stoi(header_.substr(header_.find(' ') + 1, 3));
  }
  const std::string& header() const { return header_; }

  // The next event; nullopt when the stream ended or `wait` passed.
  std::optional<sent> next(std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      dechunk();
      if (auto at = body_.find("\n\n"); at != std::string::npos) {
        std::string text = body_.substr(0, at + 1);
        body_.erase(0, at + 2);
        sent ev;
        std::size_t pos = 0;
        while (pos < text.size()) {
          std::size_t nl = text.find('\n', pos);
          std::string line = text.substr(pos, nl - pos);
          pos = nl + 1;
          if (line.starts_with("id: ")) ev.id = std::stoull(line.substr(4));
          if (line.starts_with("event: ")) ev.name = line.substr(7);
          if (line.starts_with("data: ")) ev.data = line.substr(6);
        }
        return ev;
      }
      if (ended_ || !fill(until)) return std::nullopt;
    }
  }
  // The next event other than a heartbeat.
  std::optional<sent> nextTaskEvent(std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto ev = next(left);
      if (!ev || ev->name != "heartbeat") return ev;
    }
  }
  // The response's last chunk arrived or the connection closed.
  bool ended(std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!ended_) {
      dechunk();
      if (ended_) break;
      if (!fill(until)) return ended_;
    }
    return true;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto got = raw_.ReadSome(left);
    if (!got) {
      ended_ = true;
      return false;
    }
    if (got->empty()) return std::chrono::steady_clock::now() < until;
    buf_ += *got;
    return true;
  }
  void dechunk() {
    if (header_.empty()) return;
    for (;;) {
      std::size_t le = buf_.find("\r\n");
      if (le == std::string::npos) return;
      std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
      if (buf_.size() < le + 2 + size + 2) return;
      body_ += buf_.substr(le + 2, size);
      buf_.erase(0, le + 2 + size + 2);
      if (size == 0) {
        ended_ = true;
        return;
      }
    }
  }

  RawClient raw_;
  std::string buf_, header_, body_;
  bool ended_ = false;
};

// The workbench with test bodies. A body's behaviour is the request's "name":
//   "" or "result": answers {"ok":true};       "error": fails with "boom";
//   "block": waits for `release` or its context, then answers its context's error;
//   "ignore-stop": waits for `release` only and answers {"ok":true};
//   "cancel": answers an error that wraps the cancellation;
//   "pending", "pending-error": records a recovery intent, then answers nothing or "boom";
//   "history:<status>": answers a history record of that status;  "bad-result": a result that
//   cannot be encoded;  "fail-final-twice": makes the next two saves fail, then answers.
class taskServer : public ::testing::Test {
 protected:
  void start(std::function<void(Options&)> configure = {}, bool testBodies = true) {
    dir_ = std::make_unique<platform::fs::testing::TempDir>("vorn-tasks-test");
    Options o;
    o.DataDir = dir_->path() + "/data";
    o.Version = "1.0.5";
    o.Assets.add("index.html", "<html><head></head><body></body></html>");
    o.StoreWriter = [this](platform::fs::Sink& sink, std::string_view data) -> platform::Status {
      if (failSaves > 0) {
        --failSaves;
        return platform::Fail("disk full");
      }
      return sink.Write(data);
    };
    if (configure) configure(o);
    auto s = New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    taskSettings settings;
    settings.firstSaveRetry = 20ms;
    settings.maxSaveRetry = 80ms;
    settings.taskLimit = taskLimit;
    settings.eventTick = eventTick;
    settings.eventWriteDeadline = writeDeadline;
    settings.beforeRun = [this](const std::string& id) {
      if (beforeRun) beforeRun(id);
    };
    server_->setTaskSettings(std::move(settings));
    if (testBodies) {
      taskBodies bodies;
      for (const char* kind : {"compare_structure", "compare_data", "apply_plan", "verify_plan", "export_package",
                               "validate_package", "download_update"})
        bodies[kind] = [this](const platform::Context& ctx, const job& j, const taskRequest& r) {
          ++bodyRuns;
          return body(ctx, j, r);
        };
      server_->setTaskBodies(std::move(bodies));
    }
    auto l = platform::http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    addr_ = (*l)->Addr();
    platform::http::ServerOptions opts;
    opts.handler = [this](platform::http::ResponseWriter& w, platform::http::Request& r) { server_->ServeHTTP(w, r); };
    http_ = std::make_unique<platform::http::Server>(std::move(opts));
    serving_ = std::thread([this, l = std::move(*l)]() mutable { (void)http_->Serve(std::move(l)); });
  }

  void stopHTTP() {
    if (!http_) return;
    http_->Close();
    serving_.join();
    http_.reset();
  }
  void TearDown() override {
    release.open();
    stopHTTP();
    server_.reset();
  }

  taskOutcome body(const platform::Context& ctx, const job& j, const taskRequest& r) {
    const std::string& how = r.Name;
    auto ok = [] { return taskResult::of(platform::json::RawJSON{R"({"ok":true})"}); };
    if (how.empty() || how == "result") return {ok(), std::nullopt};
    if (how == "error") return {{}, platform::Error("boom")};
    if (how == "block") {
      if (release.wait(ctx)) return {ok(), std::nullopt};
      sawCancel = true;
      return {{}, ctx.err()};
    }
    if (how == "ignore-stop") {
      release.wait(platform::Context::Background());
      return {ok(), std::nullopt};
    }
    if (how == "cancel") return {{}, platform::Error::Wrap("读取中断: context canceled", platform::ErrCanceled)};
    if (how == "pending" || how == "pending-error") {
      auto saved = j.update([](storedTask& t) { t.Pending = R"({"table":"t"})"; });
      EXPECT_TRUE(saved);
      if (how == "pending") return {};
      return {{}, platform::Error("boom")};
    }
    if (how.starts_with("history:")) {
      domain::SyncRecord record;
      record.ID = "h1";
      record.Status = how.substr(8);
      return {taskResult::of(record), std::nullopt};
    }
    if (how == "bad-result") return {taskResult::of(platform::json::Value::Number("not a number")), std::nullopt};
    if (how == "fail-final-twice") {
      failSaves = 2;
      return {ok(), std::nullopt};
    }
    ADD_FAILURE() << "unknown test body " << how;
    return {};
  }

  std::string request(std::string_view method, std::string_view path, std::string_view body = {},
                      const std::string& cookie = {}, const std::string& extra = {}) const {
    std::string text = std::string(method) + " /api/v1/" + std::string(path) + " HTTP/1.1\r\nHost: " + addr_ +
                       "\r\nConnection: close\r\n" + extra;
    if (!cookie.empty()) text += "Cookie: vorn_session=" + cookie + "\r\n";
    if (!body.empty() || method == "POST")
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
  }

  reply call(std::string_view method, std::string_view path, std::string_view body = {},
             const std::string& cookie = {}) const {
    RawClient c(addr_);
    c.Send(request(method, path, body, cookie));
    auto r = c.Read();
    if (!r) return {};
    return reply{r->status, r->body};
  }

  // The session of an account of the accounts mode.
  std::string login(const std::string& name, const std::string& token) const {
    RawClient c(addr_);
    c.Send(request("POST", "session", R"({"username":")" + name + R"(","token":")" + token + R"("})"));
    auto r = c.Read();
    if (!r) return {};
    const std::string& set = r->headers["set-cookie"];
    auto at = set.find("vorn_session=");
    if (at == std::string::npos) return {};
    at += 13;
    return set.substr(at, set.find(';', at) - at);
  }

  // The task once it is terminal (or as it stands after `wait`).
  Task finished(const std::string& id, const std::string& cookie = {}, std::chrono::milliseconds wait = 5s) const {
    auto until = std::chrono::steady_clock::now() + wait;
    Task t;
    do {
      t = call("GET", "tasks/" + id, {}, cookie).task();
      if (terminal(t.Status)) return t;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return t;
  }
  Task waitStatus(const std::string& id, std::string_view status, const std::string& cookie = {}) const {
    auto until = std::chrono::steady_clock::now() + 5s;
    Task t;
    do {
      t = call("GET", "tasks/" + id, {}, cookie).task();
      if (t.Status == status) return t;
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < until);
    return t;
  }

  std::string addr_;
  std::unique_ptr<platform::fs::testing::TempDir> dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<platform::http::Server> http_;
  std::thread serving_;
  std::atomic<int> failSaves{0};
  std::atomic<int> bodyRuns{0};
  std::function<void(const std::string&)> beforeRun;
  std::chrono::milliseconds taskLimit = 2700s;
  std::chrono::milliseconds eventTick = 10s;
  std::chrono::milliseconds writeDeadline = 8s;
  gate release;
  std::atomic<bool> sawCancel{false};
};

}  // namespace vorn::workbench::testing
