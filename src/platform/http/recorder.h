#pragma once
// A ResponseWriter that keeps the reply in memory, for testing handlers without a socket.
#include <string>

#include "platform/http/server.h"

namespace vorn::platform::http {

class ResponseRecorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status SetReadDeadline(Deadline d) override;
  Status SetWriteDeadline(Deadline d) override;
  int StatusCode() const override { return Code; }
  void Abort() override { Aborted = true; }

  int Code = 0;              // the status written; 200 once the body was written without one
  http::Header SentHeader;   // the header as it was when the status went out
  std::string Body;
  int Flushes = 0;
  bool Aborted = false;      // the handler gave the reply up; Body holds what it wrote before
  Deadline ReadDeadline, WriteDeadline;

 private:
  http::Header header_;
  bool wrote_ = false;
};

// A request for a handler test: method, target ("/api/v1/tasks?after=2") and body.
Request NewTestRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace vorn::platform::http
