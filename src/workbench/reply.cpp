/*
 * Writes JSON replies and errors with common headers, and reads request bodies up to a size limit,
 * answering 400 itself when that fails.
 */
#include "workbench/reply.h"

#include "platform/http/io.h"

namespace vorn::workbench {

namespace detail {

void startReply(platform::http::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
}

void writeReply(platform::http::ResponseWriter& w, int status, platform::Result<std::string> json) {
  // The status goes out before the encoding result is looked at, so a failed encoding cannot turn
  // it into another status.
  startReply(w, status);
  // A value that cannot be encoded leaves the reply with its status and no body.
  if (!json) return;
  json->push_back('\n');
  (void)w.Write(*json);
}

std::optional<std::string> readRequestBody(platform::http::ResponseWriter& w, platform::http::Request& r) {
  // Must precede ReadAll, which would otherwise gather a body without this bound.
  r.SetBodyLimit(static_cast<std::int64_t>(maxRequestBody));
  auto body = platform::http::ReadAll(r.Body());
  if (!body) {
    invalidRequest(w);
    return std::nullopt;
  }
  return std::move(*body);
}

void invalidRequest(platform::http::ResponseWriter& w) { problem(w, 400, "INVALID_REQUEST", "请求格式无效。"); }

}  // namespace detail

void problem(platform::http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  // A 503 gives "retryable": true, a 400 gives false.
  respond(w, status, problemBody{std::string(code), std::string(message), status == 503});
}

}  // namespace vorn::workbench
