#pragma once
// Test support for the connections API: a workspace store in a fresh folder whose document
// writes can be made to fail, and calls of the routes as the front door makes them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/temp_dir_testing.h"
#include "platform/http/recorder.h"
#include "workbench/connections.h"
#include "workbench/reply.h"
#include "workbench/store.h"

namespace vorn::workbench::testing {

class connectionsFixture {
 public:
  connectionsFixture() {
    repository::options o;
    o.writer = [this](platform::fs::Sink& sink, std::string_view data) -> platform::Status {
      if (!failWrites.load()) return sink.Write(data);
      return platform::Fail("write: no space left on device");
    };
    auto repo = openRepository(dir_.path() + "/data", std::move(o));
    EXPECT_TRUE(repo) << repo.error().message();
    if (repo) store_ = std::move(*repo);
  }

  repository& store() { return *store_; }

  // One request to "/api/v1/" + `path` (query included) for `owner`.
  platform::http::ResponseRecorder call(std::string_view method, std::string_view path, std::string body = {},
                                        std::string_view owner = "local", const connectionLimits& limits = {},
                                        std::optional<platform::Context> ctx = std::nullopt) {
    auto req = platform::http::NewTestRequest(method, "/api/v1/" + std::string(path), std::move(body));
    if (ctx) req.SetContext(*ctx);
    std::string_view rest = path.substr(0, path.find('?'));
    std::vector<std::string> parts;
    for (;;) {
      std::size_t slash = rest.find('/');
      parts.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    std::string first = std::move(parts.front());
    parts.erase(parts.begin());
    platform::http::ResponseRecorder w;
    serveConnections(w, req, *store_, owner, first, parts, limits);
    return w;
  }

  // The stored password of the owner's connection, nullopt when none is held.
  std::optional<std::string> password(std::string_view id, std::string_view owner = "local") {
    std::lock_guard lock(store_->mu);
    auto it = store_->credentials.find(std::string(owner) + "/" + std::string(id));
    if (it == store_->credentials.end()) return std::nullopt;
    return it->second;
  }

  std::string document() const {
    std::ifstream in(dir_.path() + "/data/workspace.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::atomic<bool> failWrites{false};

 private:
  platform::fs::testing::TempDir dir_{"vorn-connections"};
  std::unique_ptr<repository> store_;
};

// The error body of a reply; empty members when the reply is none.
inline problemBody replyProblem(const platform::http::ResponseRecorder& w) {
  problemBody p;
  (void)platform::json::Unmarshal(w.Body, p);
  return p;
}

}  // namespace vorn::workbench::testing
