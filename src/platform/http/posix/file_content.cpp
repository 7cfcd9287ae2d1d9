/*
 * Gives the size of an open file and reads from it at a given offset, straight from the
 * descriptor; neither call moves the file position, so reads at different offsets don't disturb
 * each other.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/http/serve_content.h"

namespace vorn::platform::http {

Result<std::uint64_t> FileContent::Size() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return Fail(Error(std::string("stat: ") + std::strerror(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> FileContent::ReadAt(std::span<char> into, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    // May be less than asked for, and is 0 at or past the end of the file; only an interrupted
    // read is repeated.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(Error(std::string("read: ") + std::strerror(errno)));
  }
}

}  // namespace vorn::platform::http
