#pragma once
// Files the way the system stores them: documents replaced atomically, created files exclusive
// with mode 0600, folders 0700, and a lock that one process at a time holds. Failures are Errors
// whose text reads like Go's *PathError ("open /x: permission denied"); a missing file also
// matches ErrNotExist, an existing one ErrExist, a lock held elsewhere ErrLocked.
//
// The operating-system half lives in posix/ and windows/; this header is all callers see.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vorn::platform::fs {

extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrExist;     // "file already exists"
extern const Error ErrLocked;    // "file is locked by another process"
extern const Error ErrSymlink;   // "file is a symbolic link"

// Where a writer puts its bytes; a write can fail (a full disk, a file size limit).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view data) = 0;
};

using Writer = std::function<Status(Sink&)>;

// An open file for writing; closed by its destructor if not closed before.
class File final : public Sink {
 public:
  File() = default;
  ~File() override;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Status Write(std::string_view data) override;  // all of it, or an error
  Status Sync();                                 // flush to the disk
  Status Close();
  bool IsOpen() const { return handle_ != kNoHandle; }
  const std::string& Path() const { return path_; }

  // For the OS half: adopts an open handle (a descriptor on POSIX, a HANDLE on Windows).
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
  std::string path_;
};

// What a file is, as lstat or fstat tells it.
struct FileInfo {
  bool Regular = false;  // a plain file: not a folder, link, device, pipe or socket
  bool Symlink = false;
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
};

// The attributes of `path` itself; a symbolic link is described, not followed.
Result<FileInfo> Lstat(const std::string& path);

// A file opened for reading; closed by its destructor if not closed before.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Up to `size` bytes into `into`; 0 at the end of the file.
  Result<std::size_t> Read(char* into, std::size_t size);
  // Up to `size` bytes at `offset`; 0 at or past the end. A file is read either way, not both.
  Result<std::size_t> ReadAt(char* into, std::size_t size, std::int64_t offset);
  // The attributes of the open file, so that a check and the read meet the same file.
  Result<FileInfo> Stat();
  Status Close();
  bool IsOpen() const { return handle_ != kNoHandle; }

  InputFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
  std::string path_;
};

// Opens `path` for reading without following a symbolic link in its last part (one fails with
// an error matching ErrSymlink) and without waiting on a pipe or device.
Result<InputFile> OpenNoFollow(const std::string& path);
// Opens `path` for reading (links followed).
Result<InputFile> OpenForReading(const std::string& path);

// A new file, opened for writing with mode 0600; fails with ErrExist if the name is taken.
Result<File> CreateExclusive(const std::string& path);
// The same for a program file: mode 0700, so its owner can run it.
Result<File> CreateExclusiveExecutable(const std::string& path);

// Writes a new file exclusively through `write`, flushes it to disk and closes it; on any
// failure the file is removed again.
Status WriteFileExclusive(const std::string& path, const Writer& write);

struct AtomicOptions {
  // Name prefix of the temporary file beside the target; a random part and ".tmp" follow.
  std::string TempPrefix = ".vorn-";
};

// Replaces `path` atomically: a temporary file in the same folder is written through `write`,
// flushed to disk, renamed over the target, and the folder is flushed. Readers see the old
// file or the new one, never a part; on any failure the temporary file is removed and the old
// file is left as it was.
Status WriteFileAtomic(const std::string& path, const Writer& write, const AtomicOptions& options = {});
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& options = {});

Result<std::string> ReadFile(const std::string& path);
// Renames `from` over `to`, replacing a file that is there (MoveFileEx with replace on Windows).
Status ReplaceFile(const std::string& from, const std::string& to);
Status RemoveFile(const std::string& path);  // a missing file is an error matching ErrNotExist
// Creates the one folder `path` with mode 0700; fails with ErrExist when the name is taken.
Status MakeDir(const std::string& path);
// Removes an empty folder.
Status RemoveDir(const std::string& path);
// Creates `path` and its missing parents with mode 0700; an existing folder is fine.
Status MakeDirs(const std::string& path);
// Flushes a folder's entries (after a rename or create) to disk; a no-op where the OS has none.
Status SyncDir(const std::string& path);

// The folder part of a path: "a/b" → "a", "b" → ".", "/b" → "/".
std::string DirName(std::string_view path);

// An exclusive lock on a file, taken without waiting and held until released or destroyed.
// Another process (or another FileLock in this one) cannot take it meanwhile. The file is
// created with mode 0600 if missing and is left in place on release.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Fails at once, with an error matching ErrLocked, when someone else holds the lock.
  static Result<FileLock> Acquire(const std::string& path);
  void Release();
  bool Held() const { return handle_ != kNoHandle; }

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  FileLock(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = kNoHandle;
  std::string path_;
};

}  // namespace vorn::platform::fs
