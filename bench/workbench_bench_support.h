#pragma once
// What the benchmarks that drive the workbench in-process share: a workbench on a data
// directory of its own, and one API call answered through its handler.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/recorder.h"
#include "workbench/server.h"

namespace vorn::bench {

// The workbench on `dataDir`; null (with the reason on standard error) when it cannot start.
inline std::unique_ptr<workbench::Server> startWorkbench(const std::string& dataDir) {
  workbench::Options o;
  o.DataDir = dataDir;
  o.Version = "1.0.5";
  o.Assets.add("index.html", "<html><head></head><body></body></html>");
  auto made = workbench::New(std::move(o));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return nullptr;
  }
  return std::move(*made);
}

// One request to "/api/v1/" + `path`.
inline platform::http::ResponseRecorder call(workbench::Server& srv, std::string_view method, std::string_view path,
                                             std::string body = {}) {
  auto req = platform::http::NewTestRequest(method, "/api/v1/" + std::string(path), std::move(body));
  platform::http::ResponseRecorder w;
  srv.ServeHTTP(w, req);
  return w;
}

}  // namespace vorn::bench
