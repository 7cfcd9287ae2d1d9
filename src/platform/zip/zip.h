#pragma once
// ZIP archives on libzip, entirely in memory or through caller-supplied byte sources: nothing is
// ever extracted to or written on disk here.
//
// Reading lists every entry from the archive's directory alone (nothing is inflated for that)
// and opens an entry as a stream that stops after a given byte count. Only stored and Deflate
// entries open; other methods and encrypted entries are refused.
//
// Writing compresses every entry with Deflate, writes zero date and time fields and no
// directory entries. libzip pulls an entry's bytes only when the archive is closed, so each
// entry is a producer asked for its next piece on demand, in the order the entries were added.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vorn::platform::zip {

// A random-access byte source of a known size.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Up to n bytes at `offset` into `buf`; fewer only at the end of the source.
  virtual Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) = 0;
};

// A ReaderAt over bytes held by the caller.
class BytesReaderAt final : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) override;

 private:
  std::string_view bytes_;
};

// A byte sink (Go's io.Writer): returns the count written; less than the whole only with an
// error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

// A Sink that keeps what it is given.
class StringSink final : public Sink {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    out.append(bytes);
    return bytes.size();
  }
  std::string out;
};

// Compression methods as the archive records them.
inline constexpr std::uint16_t MethodStore = 0;
inline constexpr std::uint16_t MethodDeflate = 8;

struct Entry {
  std::string Name;          // the stored bytes of the name, unconverted
  std::uint64_t Size = 0;    // declared uncompressed size
  std::uint16_t Method = 0;  // compression method
  bool Encrypted = false;
  // The stored mode is that of a plain file: not a directory (by name or attributes), link,
  // device or other special entry. Unix creators must give the regular type or none; DOS and
  // NTFS creators must not set the directory attribute.
  bool Regular = false;
};

// An opened entry: delivers the uncompressed bytes, at most the limit it was opened with.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to n bytes; 0 at the end (or once the limit is reached).
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class Archive {
 public:
  // Opens the archive through its directory. `source` must outlive the archive.
  static Result<std::unique_ptr<Archive>> Open(ReaderAt& source, std::int64_t size);
  virtual ~Archive() = default;

  virtual const std::vector<Entry>& Entries() const = 0;
  // Opens entry `index` (position in Entries()); reading stops after `limit` bytes. Fails for
  // a method other than stored or Deflate and for an encrypted entry.
  virtual Result<std::unique_ptr<EntryReader>> OpenEntry(std::size_t index,
                                                         std::uint64_t limit) = 0;
};

// Produces an entry's bytes piece by piece: appends the next piece (possibly nothing) to `out`
// and returns whether more follows. An error ends the archive; Writer::Close returns it.
using Producer = std::function<Result<bool>(std::string& out)>;

struct WriterOptions {
  // The archive is built in memory, because libzip seeks back in its output; it may grow to
  // this many bytes. Beyond it writing fails with `overflow`.
  std::size_t maxSize = 30 * 1024 * 1024;
  Error overflow = Error("zip: archive exceeds its size limit");
  // Passed on to the sink in blocks of this size.
  std::size_t blockSize = 4096;
  // Deflate level, 1 to 9. libzip's own default is 9, which costs several times the time of
  // zlib's default for a few per cent of size.
  std::uint32_t level = 6;
};

class Writer {
 public:
  explicit Writer(WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds an entry; its producer is called only during Close.
  Status Add(std::string name, Producer producer);
  // Produces every entry, finishes the archive and passes it to `sink` in blocks. The first
  // failure (a producer's error, the size limit, the sink's error) is returned. Called once;
  // a writer destroyed without Close discards the archive.
  Status Close(Sink& sink);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vorn::platform::zip
