#pragma once
// Serving stored content with conditional requests and byte ranges.
#include <string_view>

#include "platform/http/http_time.h"
#include "platform/http/io.h"
#include "platform/http/server.h"

namespace vorn::platform::http {

// Answers `r` with `content`: "Last-Modified" from `modtime` (left out when it is the epoch),
// If-Unmodified-Since -> 412, If-Modified-Since -> 304 (GET and HEAD), one "Range" -> 206 with
// "Content-Range" (several ranges are answered whole), a range outside the content -> 416,
// "Accept-Ranges" and "Content-Length". A "Content-Type" already set stays; otherwise it comes
// from the extension of `name`, else "application/octet-stream".
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, SysTime modtime, ContentSource& content);

// Content read from an open file descriptor, which stays the caller's.
class FileContent : public ContentSource {
 public:
  explicit FileContent(int fd) : fd_(fd) {}
  Result<std::uint64_t> Size() override;
  Result<std::size_t> ReadAt(std::span<char> into, std::uint64_t offset) override;

 private:
  int fd_;
};

// Content held in memory.
class StringContent : public ContentSource {
 public:
  explicit StringContent(std::string s) : s_(std::move(s)) {}
  Result<std::uint64_t> Size() override { return s_.size(); }
  Result<std::size_t> ReadAt(std::span<char> into, std::uint64_t offset) override;

 private:
  std::string s_;
};

}  // namespace vorn::platform::http
