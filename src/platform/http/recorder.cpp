/*
 * Records what a handler does with its reply in public fields a test can inspect, and builds the
 * request to go with it. The first WriteHeader, Write or Flush fixes the status and header.
 */
#include "platform/http/recorder.h"

namespace vorn::platform::http {

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  Code = status;
  // A copy, so header changes made after this point don't show up in it, just as they would come
  // too late on a real connection.
  SentHeader = header_;
}

Status ResponseRecorder::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  // These statuses have no body, so the data is refused and Body stays as it was.
  if ((Code >= 100 && Code < 200) || Code == 204 || Code == 304) return Fail(ErrBodyNotAllowed);
  if (Aborted) return Fail("http: reply aborted");
  Body.append(data);
  return {};
}

Status ResponseRecorder::Flush() {
  if (!wrote_) WriteHeader(200);
  ++Flushes;
  return {};
}

Status ResponseRecorder::SetReadDeadline(Deadline d) {
  ReadDeadline = d;
  return {};
}

Status ResponseRecorder::SetWriteDeadline(Deadline d) {
  WriteDeadline = d;
  return {};
}

Request NewTestRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.Method = std::string(method);
  r.Host = "127.0.0.1:4281";
  r.RemoteAddr = "127.0.0.1:50000";
  r.Header.Set("Host", r.Host);
  r.SetTarget(target);
  // Taken before the move below, after which the string's length is unspecified.
  auto size = static_cast<std::int64_t>(body.size());
  r.SetBody(StringBody(std::move(body)), size);
  return r;
}

}  // namespace vorn::platform::http
