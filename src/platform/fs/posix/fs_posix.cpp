// POSIX half of platform/fs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/text/format.h"

namespace vorn::platform::fs {

namespace {

using text::ErrnoText;

// Ties an errno value to the error callers test with Is(), while the text stays as given. Other
// codes yield a plain Error: ENOTDIR from opening "plain/child" is therefore not ErrNotExist.
Error osError(std::string text, int err) {
  if (err == ENOENT) return Error::Wrap(std::move(text), ErrNotExist);
  if (err == EEXIST) return Error::Wrap(std::move(text), ErrExist);
  if (err == ELOOP) return Error::Wrap(std::move(text), ErrSymlink);
  return Error(std::move(text));
}

// "op path: reason", as Go's *PathError.
Error pathError(std::string_view op, const std::string& path, int err) {
  return osError(std::string(op) + " " + path + ": " + ErrnoText(err), err);
}

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

// Returns success only when the whole view is written. On failure the part already written stays
// in the file: 100000 bytes under a 4096-byte size limit leave 4096 behind, then the next round
// fails. Discarding that file is up to the caller. The large-write hint starts at 262144 bytes, so
// 200000 bytes go without it.
Status File::Write(std::string_view data) {
  if (!IsOpen()) return Fail(pathError("write", path_, EBADF));
#ifdef __linux__
  // A large file is written in large pieces: each one starts its way to the disk at once, so
  // that the flush before the file is closed has little left to wait for.
  const bool large = data.size() >= (std::size_t{256} << 10);
#endif
  while (!data.empty()) {
    ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return Fail(pathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
#ifdef __linux__
  // Only a hint: the flush still decides, so its failure is not this write's.
  if (large) (void)::sync_file_range(fdOf(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return {};
}

// Flushes the file itself; the folder entry that names it needs SyncDir.
Status File::Sync() {
  if (!IsOpen()) return Fail(pathError("sync", path_, EBADF));
  while (::fsync(fdOf(handle_)) != 0) {
    if (errno != EINTR) return Fail(pathError("sync", path_, errno));
  }
  return {};
}

Status File::Close() {
  if (!IsOpen()) return Fail(pathError("close", path_, EBADF));
  int fd = fdOf(handle_);
  // Cleared before the descriptor is closed, so even after a failure a second Close gets EBADF and
  // cannot hit another file that has since received the same number.
  handle_ = kNoHandle;
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return Fail(pathError("close", path_, errno));
  return {};
}

namespace {

Result<File> createExclusive(const std::string& path, mode_t mode) {
  int fd;
  do {
    // O_EXCL makes the test for an existing name and the creation one step, so of two racing
    // callers one gets EEXIST. The umask can still take bits from mode: 0700 under umask 0100
    // comes out as 0600, hence the fchmod below.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(pathError("open", path, errno));
  // A program file must be runnable whatever the umask took away.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) {
    // Saved first, as close and unlink may overwrite errno. The unlink removes the file this very
    // call created, so the name is free for another try.
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(pathError("chmod", path, err));
  }
  return File(fd, path);
}

}  // namespace

Result<File> CreateExclusive(const std::string& path) { return createExclusive(path, 0600); }
Result<File> CreateExclusiveExecutable(const std::string& path) { return createExclusive(path, 0700); }

Result<InputFile> OpenForReading(const std::string& path) {
  int fd;
  do {
    // Follows links. A folder opens without complaint too; the error then comes from the first
    // read.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(pathError("open", path, errno));
  return InputFile(fd, path);
}


Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(pathError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is just a reservation. A failed fstat or a size of 0, as files under /proc report,
  // costs some regrowth, and a file that grows meanwhile is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  // On one file system the switch is atomic: whoever opens `to` gets the old file or the new one.
  // Across file systems rename fails, and nothing is copied instead.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Copied before the message is built, since the allocations in between may change errno.
    int err = errno;
    return Fail(osError("rename " + from + " " + to + ": " + ErrnoText(err), err));
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(pathError("remove", path, errno));
  return {};
}

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.Regular = S_ISREG(st.st_mode);
  info.Symlink = S_ISLNK(st.st_mode);
  info.Size = static_cast<std::int64_t>(st.st_size);
  // The cast is needed where system_clock ticks more coarsely than nanoseconds; with microseconds,
  // 999999999 ns becomes 999999 us.
  info.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(pathError("lstat", path, errno));
  return infoOf(st);
}

Result<InputFile> OpenNoFollow(const std::string& path) {
  int fd;
  do {
    // O_NOFOLLOW refuses a link as the last part of the path, with ELOOP and so ErrSymlink; links
    // among the parent folders are still followed. O_NONBLOCK lets the open of a pipe without a
    // writer return at once. Pipes and folders do open, so callers have to look at Stat's Regular.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(pathError("open", path, errno));
  return InputFile(fd, path);
}

// Continues at the descriptor's own position and may deliver fewer bytes than asked; 0 means the
// end of the file.
Result<std::size_t> InputFile::Read(char* into, std::size_t size) {
  if (!IsOpen()) return Fail(pathError("read", path_, EBADF));
  for (;;) {
    ssize_t n = ::read(fdOf(handle_), into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(pathError("read", path_, errno));
  }
}

Result<std::size_t> InputFile::ReadAt(char* into, std::size_t size, std::int64_t offset) {
  if (!IsOpen()) return Fail(pathError("read", path_, EBADF));
  for (;;) {
    // pread leaves the descriptor's position alone, so calls to Read and ReadAt can be mixed.
    ssize_t n = ::pread(fdOf(handle_), into, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(pathError("read", path_, errno));
  }
}

Result<FileInfo> InputFile::Stat() {
  struct stat st {};
  if (!IsOpen()) return Fail(pathError("stat", path_, EBADF));
  // Asks the descriptor, not the name, so the answer fits what was opened even if the path has
  // since been replaced.
  if (::fstat(fdOf(handle_), &st) != 0) return Fail(pathError("stat", path_, errno));
  return infoOf(st);
}

Status InputFile::Close() {
  if (!IsOpen()) return Fail(pathError("close", path_, EBADF));
  int fd = fdOf(handle_);
  handle_ = kNoHandle;
  if (::close(fd) != 0 && errno != EINTR) return Fail(pathError("close", path_, errno));
  return {};
}

// Makes one level and reports an existing name as ErrExist, where MakeDirs accepts an existing
// folder.
Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return Fail(pathError("mkdir", path, errno));
  return {};
}

Status RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return Fail(pathError("remove", path, errno));
  return {};
}

Status MakeDirs(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, ENOTDIR));
  }
  // Parents first, as Go's os.MkdirAll.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "a/b/c/" the trailing slash is skipped, end is 5 and slash is 3, so the parent is "a/b".
  // The recursion stops at the first level that exists, at a name without a slash, or below the
  // root.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    Status parent = MakeDirs(path.substr(0, slash));
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, err));
  }
  return {};
}

Status SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved before close can change it. After a successful fsync the value is stale, which is why rc
  // is tested first.
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; that is no failure of the write.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(pathError("sync", path, err));
  return {};
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  int fd;
  do {
    // No O_EXCL: a lock file left by an earlier holder is normal, since the flock counts and not
    // the file's existence.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(pathError("open", path, errno));
  // flock locks belong to the open file, so a second FileLock in this process is refused too,
  // and the lock goes with the descriptor if the process dies.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    // Handled here because osError does not know this code; it is how callers tell a lock held
    // elsewhere from a real failure.
    if (err == EWOULDBLOCK) return Fail(Error::Wrap("lock " + path + ": " + ErrnoText(err), ErrLocked));
    return Fail(pathError("lock", path, err));
  }
  return FileLock(fd, path);
}

void FileLock::Release() {
  // Makes repeated calls do nothing. Below, the explicit LOCK_UN frees the lock even if a forked
  // child still has a copy of the descriptor, which close alone would not. The file stays: were it
  // unlinked, one process could hold the old file while another locks a new one of the same name.
  if (handle_ == kNoHandle) return;
  ::flock(fdOf(handle_), LOCK_UN);
  ::close(fdOf(handle_));
  handle_ = kNoHandle;
}

}  // namespace vorn::platform::fs
