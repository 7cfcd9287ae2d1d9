#pragma once
// A streaming reader of multipart bodies ("multipart/form-data"): parts arrive one after the
// other with their header fields, and each part's body is read as a stream.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/header.h"
#include "platform/http/io.h"

namespace vorn::platform::http {

extern const Error ErrMultipartTooLarge;  // "multipart: message too large"

struct MultipartLimits {
  std::size_t MaxHeaderBytes = 16 << 10;   // header block of one part
  std::size_t MaxParts = 1000;
  std::uint64_t MaxTotalBytes = UINT64_MAX;  // everything read from the body
};

class MultipartReader;

class MultipartPart : public Reader {
 public:
  http::Header Header;
  // The "name" parameter of a form-data "Content-Disposition", or "".
  std::string FormName() const;
  // The "filename" parameter without any folder part ("C:\\x\\a.vorn" -> "a.vorn"), or "".
  std::string FileName() const;
  // The part's body; 0 at its end.
  Result<std::size_t> Read(std::span<char> into) override;

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader& r) : r_(r) {}
  MultipartReader& r_;
};

class MultipartReader {
 public:
  MultipartReader(Reader& body, std::string boundary, MultipartLimits limits = {});
  ~MultipartReader();

  // The next part, or nullptr after the closing delimiter. The previous part's unread body is
  // skipped; the returned part stays valid until the next call.
  Result<MultipartPart*> NextPart();

 private:
  friend class MultipartPart;
  Result<std::size_t> readPart(std::span<char> into);
  int matchAfter(std::string_view after) const;
  Result<bool> more();  // reads from the body; false at its end
  Result<std::string_view> line();  // one line without its end, the end consumed

  Reader& body_;
  std::string boundary_;
  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // line end + "--" + boundary
  std::string nl_ = "\r\n";
  MultipartLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t total_ = 0;
  std::size_t parts_ = 0;
  bool started_ = false, finished_ = false, partDone_ = true, eof_ = false;
  std::unique_ptr<MultipartPart> part_;
};

// The boundary of a "multipart/..." Content-Type, or an error for anything else.
Result<std::string> MultipartBoundary(std::string_view contentType);

}  // namespace vorn::platform::http
