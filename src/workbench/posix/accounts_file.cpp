/*
 * Reads a whole file into memory if it is a regular one within a size limit, and tells a failed
 * open, a refused type or size, and a failed or overlong read apart.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/format.h"
#include "workbench/accounts_file.h"

namespace vorn::workbench::detail {

using platform::text::ErrnoText;

platform::Result<smallFile> readSmallRegularFile(const std::string& path, std::size_t limit) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO from blocking the open; the type check below refuses it.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return platform::Fail("open " + path + ": " + ErrnoText(errno));
  smallFile out;
  // Asked of the open descriptor, not the path, so the checks and the reads concern the same file
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    out.result = smallFile::outcome::notSmallRegular;
    return out;
  }
  // One byte of room beyond the limit reveals a file that grew after the size check: `got` then
  // reaches limit + 1.
  out.data.resize(limit + 1);
  std::size_t got = 0;
  while (got < out.data.size()) {
    ssize_t n = ::read(fd, out.data.data() + got, out.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out.data.clear();
      out.result = smallFile::outcome::unreadable;
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.data.resize(got);
  if (got > limit) out.result = smallFile::outcome::unreadable;
  return out;
}

}  // namespace vorn::workbench::detail
