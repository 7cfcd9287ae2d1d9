// Windows half of platform/fs: the same contracts on Win32 file handles. Paths are UTF-8 and
// go to the wide-character API.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/error/system_text.h"

#include <utility>
// <windows.h> maps these names to its own A/W functions; ours keep their names.
#undef ReplaceFile

#include "platform/fs/fs.h"

namespace vorn::platform::fs {

namespace {

Error osError(std::string text, DWORD code) {
  // Both codes count as missing, so a path that runs through a plain file is ErrNotExist here,
  // unlike on POSIX.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error::Wrap(std::move(text), ErrNotExist);
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Error::Wrap(std::move(text), ErrExist);
  // The code LockFileEx gives when someone else holds the range; with it mapped here, Acquire can
  // report through plain pathError.
  if (code == ERROR_LOCK_VIOLATION) return Error::Wrap(std::move(text), ErrLocked);
  return Error(std::move(text));
}

Error pathError(std::string_view op, const std::string& path, DWORD code) {
  return osError(std::string(op) + " " + path + ": " + platform::SystemErrorText(code), code);
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so each round is capped at 1 GiB: 5 GiB need at least five
    // rounds. Without the cap, 4 GiB would be cast to 0 and the loop would make no progress.
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(handleOf(handle_), data.data(), chunk, &written, nullptr))
      return Fail(pathError("write", path_, GetLastError()));
    data.remove_prefix(written);
  }
  return {};
}

Status File::Sync() {
  // Needs a handle opened for writing, which CreateExclusive provides.
  if (!FlushFileBuffers(handleOf(handle_))) return Fail(pathError("sync", path_, GetLastError()));
  return {};
}

Status File::Close() {
  HANDLE h = handleOf(handle_);
  // Dropped before CloseHandle, so the old value cannot be closed twice, even when this close
  // fails.
  handle_ = kNoHandle;
  if (!CloseHandle(h)) return Fail(pathError("close", path_, GetLastError()));
  return {};
}

// The share mode of 0 shuts out every other open until the File is closed. A temporary must
// therefore be closed before ReplaceFile can rename it.
Result<File> CreateExclusive(const std::string& path) {
  // Files are private to the user through the profile folder's ACL; CREATE_NEW is the exclusive part.
  HANDLE h = CreateFileW(platform::Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not with null. A taken name gives
  // ERROR_FILE_EXISTS and so ErrExist.
  if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open", path, GetLastError()));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

// Windows has no execute bit to set, so both kinds of file are made alike.
Result<File> CreateExclusiveExecutable(const std::string& path) { return CreateExclusive(path); }

Result<InputFile> OpenForReading(const std::string& path) {
  // Sharing all three kinds of access keeps a reader from getting in others' way: without
  // FILE_SHARE_DELETE, the file could not be renamed or deleted while it is open here.
  HANDLE h = CreateFileW(platform::Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open", path, GetLastError()));
  return InputFile(reinterpret_cast<std::intptr_t>(h), path);
}


Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(platform::Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open", path, GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // The leading :: picks the Win32 function; the bare name would find the function being defined
    // here.
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // Fetched before CloseHandle, which may replace the thread's last error.
      DWORD code = GetLastError();
      CloseHandle(h);
      return Fail(pathError("read", path, code));
    }
    // A successful read of 0 bytes is the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into a
  // copy that could stop half-way.
  if (!MoveFileExW(platform::Utf8ToWide(from).c_str(), platform::Utf8ToWide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    return Fail(osError("rename " + from + " " + to + ": " + platform::SystemErrorText(code), code));
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  // Unlike unlink on POSIX, this also fails for a file marked read-only.
  if (!DeleteFileW(platform::Utf8ToWide(path).c_str())) return Fail(pathError("remove", path, GetLastError()));
  return {};
}

Status MakeDirs(const std::string& path) {
  DWORD attrs = GetFileAttributesW(platform::Utf8ToWide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    // The code is supplied by hand: the attribute query succeeded, so GetLastError would have
    // nothing to say about it.
    return Fail(pathError("mkdir", path, ERROR_DIRECTORY));
  }
  size_t end = path.size();
  while (end > 1 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  // Both separators count. For "C:\a\b\" end is 6 and slash is 4, so the parent is "C:\a"; there
  // the slash follows the colon, the recursion ends and the folder is made directly.
  size_t slash = path.find_last_of("/\\", end - 1);
  // Stop at a drive root such as "C:\".
  if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':') {
    Status parent = MakeDirs(path.substr(0, slash));
    if (!parent) return parent;
  }
  if (!CreateDirectoryW(platform::Utf8ToWide(path).c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS) return {};
    return Fail(pathError("mkdir", path, code));
  }
  return {};
}

namespace {

FileInfo infoOfAttributes(DWORD attrs, std::uint64_t size, FILETIME written) {
  FileInfo info;
  // Every reparse point counts, so a junction is reported as Symlink as well, and the next line
  // then denies it Regular.
  info.Symlink = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.Regular = !info.Symlink && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  info.Size = static_cast<std::int64_t>(size);
  // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
  std::uint64_t ticks = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  // One tick is 100 ns, so the subtraction below stays in whole ticks: 116444736000000000 becomes
  // 0, the Unix epoch, and 10 ticks more become 1 us after it.
  auto since1601 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(static_cast<std::int64_t>(ticks));
  info.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since1601 - std::chrono::seconds(11644473600LL)));
  return info;
}

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Describes a link itself and not what it points to, as lstat does.
  if (!GetFileAttributesExW(platform::Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data))
    return Fail(pathError("lstat", path, GetLastError()));
  // Widened before the shift, as a 32-bit value cannot be shifted by 32. High part 1 and low part
  // 0 make 4294967296 bytes.
  std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return infoOfAttributes(data.dwFileAttributes, size, data.ftLastWriteTime);
}

// A link is no error here, whereas the POSIX half refuses it with ErrSymlink: callers must check
// Stat before they use the contents. Sharing just reads keeps others from writing, renaming or
// deleting the file while it is open. A folder fails to open, because FILE_FLAG_BACKUP_SEMANTICS
// is not given.
Result<InputFile> OpenNoFollow(const std::string& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which Stat then reports as such.
  HANDLE h = CreateFileW(platform::Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open", path, GetLastError()));
  return InputFile(reinterpret_cast<std::intptr_t>(h), path);
}

Result<std::size_t> InputFile::Read(char* into, std::size_t size) {
  // A request above 1 GiB gets at most 1 GiB, so callers must go by the returned count.
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(handleOf(handle_), into, chunk, &n, nullptr)) return Fail(pathError("read", path_, GetLastError()));
  return static_cast<std::size_t>(n);
}

Result<std::size_t> InputFile::ReadAt(char* into, std::size_t size, std::int64_t offset) {
  if (!IsOpen()) return Fail(pathError("read", path_, ERROR_INVALID_HANDLE));
  // Carries the offset into ReadFile; the handle is synchronous, so the call still waits for the
  // data. Unlike pread it also moves the handle's position, so a Read that follows goes on from
  // there.
  OVERLAPPED at{};
  // Split into two 32-bit halves: offset 4294967301 gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size), got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), into, want, &got, &at)) {
    DWORD code = GetLastError();
    // With an OVERLAPPED, a read at or past the end fails with this code. Turned into 0 bytes, it
    // matches what pread returns.
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return Fail(pathError("read", path_, code));
  }
  return static_cast<std::size_t>(got);
}

Result<FileInfo> InputFile::Stat() {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handleOf(handle_), &data)) return Fail(pathError("stat", path_, GetLastError()));
  std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  FileInfo info = infoOfAttributes(data.dwFileAttributes, size, data.ftLastWriteTime);
  // Attributes alone cannot tell a pipe or a console from a file on disk, so the handle's type has
  // the last word.
  if (GetFileType(handleOf(handle_)) != FILE_TYPE_DISK) info.Regular = false;
  return info;
}

Status InputFile::Close() {
  HANDLE h = handleOf(handle_);
  handle_ = kNoHandle;
  if (!CloseHandle(h)) return Fail(pathError("close", path_, GetLastError()));
  return {};
}

Status MakeDir(const std::string& path) {
  if (!CreateDirectoryW(platform::Utf8ToWide(path).c_str(), nullptr)) return Fail(pathError("mkdir", path, GetLastError()));
  return {};
}

Status RemoveDir(const std::string& path) {
  // Removes an empty folder only; contents make it fail, as with rmdir.
  if (!RemoveDirectoryW(platform::Utf8ToWide(path).c_str())) return Fail(pathError("remove", path, GetLastError()));
  return {};
}

// MoveFileEx with MOVEFILE_WRITE_THROUGH already flushed the rename; there is no folder handle
// to flush.
Status SyncDir(const std::string&) { return {}; }

Result<FileLock> FileLock::Acquire(const std::string& path) {
  // Sharing reads and writes lets a rival open the file as well, so that it is turned away by
  // LockFileEx with ErrLocked and not at the open with a sharing error. OPEN_ALWAYS accepts a file
  // left by an earlier holder.
  HANDLE h = CreateFileW(platform::Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(pathError("open", path, GetLastError()));
  OVERLAPPED ov{};
  // Locks one byte at offset 0, which is allowed even in an empty file. Release must name the same
  // range. FAIL_IMMEDIATELY refuses at once where the call would otherwise wait for the holder.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return Fail(pathError("lock", path, code));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h), path);
}

void FileLock::Release() {
  if (handle_ == kNoHandle) return;
  HANDLE h = handleOf(handle_);
  OVERLAPPED ov{};
  // Unlocked explicitly, because after a mere CloseHandle the system frees the lock at a time of
  // its own choosing, and the next Acquire could still be refused.
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
  handle_ = kNoHandle;
}

}  // namespace vorn::platform::fs
