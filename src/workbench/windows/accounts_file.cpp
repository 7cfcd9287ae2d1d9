/*
 * Checks type and size on the same handle it then reads, so the path cannot be swapped in between;
 * only a failed open returns an error, later refusals are outcomes.
 */
#include <windows.h>

#include "platform/error/system_text.h"

#include "workbench/accounts_file.h"

namespace vorn::workbench::detail {

platform::Result<smallFile> readSmallRegularFile(const std::string& path, std::size_t limit) {
  // Backup semantics lets a folder open, so it reaches the check below instead of failing here.
  HANDLE h = CreateFileW(platform::Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return platform::Fail("open " + path + ": " + platform::SystemErrorText(GetLastError()));
  smallFile out;
  BY_HANDLE_FILE_INFORMATION info{};
  bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                 !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (!regular || size > limit) {
    CloseHandle(h);
    out.result = smallFile::outcome::notSmallRegular;
    return out;
  }
  // The spare byte exposes growth after the size check: with limit 64, a 65th byte ends as
  // unreadable.
  out.data.resize(limit + 1);
  std::size_t got = 0;
  while (got < out.data.size()) {
    DWORD n = 0;
    if (!ReadFile(h, out.data.data() + got, static_cast<DWORD>(out.data.size() - got), &n, nullptr)) {
      CloseHandle(h);
      out.data.clear();
      out.result = smallFile::outcome::unreadable;
      return out;
    }
    // End of file; a file that shrank just yields fewer bytes.
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  out.data.resize(got);
  if (got > limit) out.result = smallFile::outcome::unreadable;
  return out;
}

}  // namespace vorn::workbench::detail
