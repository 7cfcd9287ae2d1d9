/*
 * Gives FileContent its size and positioned reads through Win32 calls, looking up the handle
 * behind the descriptor fd_ each time.
 */
#include <windows.h>
#include <io.h>

#include <climits>

#include "platform/error/system_text.h"
#include "platform/http/serve_content.h"

namespace vorn::platform::http {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

Result<std::uint64_t> FileContent::Size() {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(fd_), &size)) return Fail(Error("stat: " + SystemErrorText(::GetLastError())));
  return static_cast<std::uint64_t>(size.QuadPart);
}

// A positioned read, as pread: the offset travels with the call, the file position is not used.
Result<std::size_t> FileContent::ReadAt(std::span<char> into, std::uint64_t offset) {
  OVERLAPPED at{};
  // The 64-bit offset travels in two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  // ReadFile counts in 32 bits, so one call asks for at most 1 GiB; a larger span comes back
  // partly filled.
  DWORD want = into.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(into.size());
  DWORD got = 0;
  if (!::ReadFile(handleOf(fd_), into.data(), want, &got, &at)) {
    DWORD e = ::GetLastError();
    // Reading at or past the end is reported as 0 bytes, not as a failure.
    if (e == ERROR_HANDLE_EOF) return std::size_t{0};
    return Fail(Error("read: " + SystemErrorText(e)));
  }
  return static_cast<std::size_t>(got);
}

}  // namespace vorn::platform::http
