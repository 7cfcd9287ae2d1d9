/*
 * Defines the shared errors of the HTTP layer and drains a Reader into a string through a fixed
 * buffer, chunk by chunk until a read returns 0.
 */
#include "platform/http/io.h"

namespace vorn::platform::http {

const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrBodyTooLarge = Error::Sentinel("http: request body too large");
const Error ErrNotSupported = Error::Sentinel("feature not supported");
const Error ErrServerClosed = Error::Sentinel("http: Server closed", ErrorKind::Closed);
const Error ErrBodyNotAllowed =
    Error::Sentinel("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::Sentinel("http: wrote more than the declared Content-Length");

Result<std::string> ReadAll(Reader& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Tested before appending, so the string never outgrows the limit; exactly limit bytes still
    // pass. On failure the bytes read so far are discarded.
    if (out.size() + *n > limit) return Fail(Error("read limit exceeded"));
    out.append(buf, *n);
  }
}

}  // namespace vorn::platform::http
