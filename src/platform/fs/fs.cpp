#include "platform/fs/fs.h"

#include <utility>

#include "platform/crypto/hash.h"
#include "platform/text/encoding.h"

namespace vorn::platform::fs {

namespace {
#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif
// Removes a file unless disarmed, so that no path out of a write (an exception from the
// caller's writer included) leaves a partial file behind.
// The file is closed first: Windows cannot remove a file that is open.
class RemoveUnlessKept {
 public:
  RemoveUnlessKept(File& file, std::string path) : file_(file), path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (file_.IsOpen()) (void)file_.Close();
    if (!kept_) (void)RemoveFile(path_);
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  File& file_;
  std::string path_;
  bool kept_ = false;
};

}  // namespace

const Error ErrNotExist = Error::Sentinel("file does not exist", ErrorKind::NotFound);
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrLocked = Error::Sentinel("file is locked by another process");

ReadOnlyFile::~ReadOnlyFile() { close(); }

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (IsOpen()) (void)Close();
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) (void)Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::string DirName(std::string_view path) {
  size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {
// Temporary names carry a random decimal number, the form the retention sweep recognises.
std::string randomDecimal() {
  std::string bytes = crypto::RandomBytes(8);
  unsigned long long n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return std::to_string(n);
}
}  // namespace

Status WriteFileExclusive(const std::string& path, const Writer& write) {
  auto file = CreateExclusive(path);
  if (!file) return Fail(file.error());
  RemoveUnlessKept guard(*file, path);
  Status st = write(*file);
  if (st) st = file->Sync();
  if (st) st = file->Close();
  if (st) guard.keep();
  return st;
}

Status WriteFileAtomic(const std::string& path, const Writer& write, const AtomicOptions& options) {
  std::string dir = DirName(path);
  // The temporary file goes beside the target, under the same folder spelling.
  std::string prefix = path.substr(0, path.find_last_of(kSeparators) + 1);
  Result<File> file = Fail("no temporary file");
  std::string temp;
  // A clash of 64 random bits means a leftover of our own; a few tries are plenty.
  for (int attempt = 0; attempt < 4; ++attempt) {
    temp = prefix + options.TempPrefix + randomDecimal() + ".tmp";
    file = CreateExclusive(temp);
    if (file || !file.error().Is(ErrExist)) break;
  }
  if (!file) return Fail(file.error());
  RemoveUnlessKept guard(*file, temp);

  Status st = write(*file);
  if (st) st = file->Sync();
  if (st) st = file->Close();
  if (st) st = ReplaceFile(temp, path);
  if (!st) return st;  // the guard closes and removes the temporary file
  guard.keep();
  // The rename is the commit point: the new content is in place and callers must not undo their
  // change, so a folder that cannot be flushed is not reported as a failed write.
  (void)SyncDir(dir);
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& options) {
  return WriteFileAtomic(path, [data](Sink& sink) { return sink.Write(data); }, options);
}

}  // namespace vorn::platform::fs
