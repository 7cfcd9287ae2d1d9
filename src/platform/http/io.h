#pragma once
// Byte streams of the HTTP layer: a request body, a multipart part, a file being served.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/error/error.h"

namespace vorn::platform::http {

// A source of bytes read in pieces. Read returns the number of bytes placed in `into` and 0 only
// at the end of the stream (or when `into` is empty).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<char> into) = 0;
};

// Random access to content of a known size, as file serving needs it.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual Result<std::uint64_t> Size() = 0;
  // Reads up to into.size() bytes at `offset`; 0 means the offset is at or past the end.
  virtual Result<std::size_t> ReadAt(std::span<char> into, std::uint64_t offset) = 0;
};

// Reads the whole rest of `r`; fails once more than `limit` bytes would be held.
Result<std::string> ReadAll(Reader& r, std::size_t limit = SIZE_MAX);

// A connection's own failures are its socket's: net::ErrTimeout past a deadline, net::ErrClosed
// once it is shut down.
extern const Error ErrUnexpectedEOF;      // "unexpected EOF"
extern const Error ErrBodyTooLarge;       // "http: request body too large"
extern const Error ErrNotSupported;       // "feature not supported"
extern const Error ErrServerClosed;       // "http: Server closed"
extern const Error ErrBodyNotAllowed;     // "http: request method or response status code does not allow body"
extern const Error ErrContentLength;      // "http: wrote more than the declared Content-Length"

}  // namespace vorn::platform::http
