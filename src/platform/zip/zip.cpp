/*
 * Reads and writes ZIP archives by handing libzip callback sources in place of files. For reading,
 * Archive::Open wraps the caller's ReaderAt, lists the entries once, and opened entries then pull
 * their bytes through that same source. For writing, Writer::Add only registers a producer;
 * Writer::Close makes libzip pull the producers, collects the archive in memory, clears its dates
 * and only then feeds the sink. libzip holds raw pointers to the source structs, so these stay at
 * a fixed heap address until the zip handle is closed or discarded.
 */
#include "platform/zip/zip.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace vorn::platform::zip {

namespace {

// Entry attributes of a file of the Unix creator system: type "regular", rw-r--r--.
constexpr zip_uint32_t regularFileAttributes = 0100644u << 16;
constexpr zip_uint32_t unixTypeMask = 0170000u;
constexpr zip_uint32_t unixRegularType = 0100000u;
constexpr zip_uint32_t dosDirectoryAttribute = 0x10u;

std::string libzipText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return "zip: " + text;
}

std::string libzipText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text is copied out before zip_error_fini, because the string libzip returns belongs to the
  // error object.
  std::string text = libzipText(&error);
  zip_error_fini(&error);
  return text;
}

// Answers libzip's stat command of a source; `size` is left out when unknown.
zip_int64_t answerStat(void* data, zip_uint64_t len, zip_error_t* error,
                       std::optional<zip_uint64_t> size) {
  if (len < sizeof(zip_stat_t)) {
    zip_error_set(error, ZIP_ER_INVAL, 0);
    return -1;
  }
  auto* st = static_cast<zip_stat_t*>(data);
  zip_stat_init(st);
  if (size) {
    st->size = *size;
    st->valid |= ZIP_STAT_SIZE;
  }
  // libzip stamps entries without a time with the clock; the dates are cleared at the end.
  st->mtime = 0;
  st->valid |= ZIP_STAT_MTIME;
  return sizeof(zip_stat_t);
}

// The name is tested first, so a trailing slash means a directory on any creator system. Unix
// keeps the mode in the upper 16 bits: 0100644 masks to 0100000 and passes, while a symbolic
// link's 0120777 masks to 0120000 and fails. For creators not listed, only the name decides.
bool storedAsRegularFile(std::string_view name, zip_uint8_t opsys, zip_uint32_t attributes) {
  if (!name.empty() && name.back() == '/') return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX: {
      zip_uint32_t type = (attributes >> 16) & unixTypeMask;
      return type == 0 || type == unixRegularType;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
      return (attributes & dosDirectoryAttribute) == 0;
    default:
      return true;
  }
}

// The archive's bytes as libzip reads them: a seekable, read-only source over a ReaderAt.
struct readSource {
  // Borrowed from the caller of Archive::Open; it is used again whenever an opened entry is read.
  ReaderAt* reader = nullptr;
  std::int64_t size = 0;
  // Stays within 0 and size: seeks are range-checked and reads are cut to what is left, so size -
  // position cannot go negative.
  std::int64_t position = 0;
  zip_error_t error;

  readSource() { zip_error_init(&error); }
  ~readSource() { zip_error_fini(&error); }

  // libzip is a C library and calls a plain function, so the object travels as the untyped first
  // argument.
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<readSource*>(self)->command(data, len, cmd);
  }

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        std::uint64_t left = static_cast<std::uint64_t>(size - position);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
        if (n == 0) return 0;
        Result<std::size_t> got = reader->ReadAt(static_cast<char*>(data), n, position);
        // A count above n would claim more bytes than the buffer holds, so it is handled as a read
        // error. libzip sees only the general read code; the reader's own error text is not
        // carried along.
        if (!got || *got > n) {
          zip_error_set(&error, ZIP_ER_READ, 0);
          return -1;
        }
        position += static_cast<std::int64_t>(*got);
        return static_cast<zip_int64_t>(*got);
      }
      // Nothing is released here, because the archive object owns this struct and not libzip.
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT:
        return answerStat(data, len, &error, static_cast<zip_uint64_t>(size));
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_SEEK: {
        zip_int64_t next = zip_source_seek_compute_offset(
            static_cast<zip_uint64_t>(position), static_cast<zip_uint64_t>(size), data, len, &error);
        if (next < 0) return -1;
        position = next;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return position;
      case ZIP_SOURCE_SUPPORTS:
        // libzip learns from this bitmap what the source can do, and seek and tell are what make
        // it usable as an archive. A command added to the switch must be listed here too; -1 ends
        // the list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// Owns the libzip file handle, but its bytes come through the archive's readSource, so it can be
// read only while the archive lives.
class entryReader final : public EntryReader {
 public:
  entryReader(zip_file_t* file, std::uint64_t limit) : file_(file), limit_(limit) {}
  ~entryReader() override { zip_fclose(file_); }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // With a limit of 10 and 8 bytes delivered, a request for 4096 becomes 2, and the next call
    // returns 0. The caller cannot tell a reached limit from the entry's real end.
    std::uint64_t left = limit_ - delivered_;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    if (n == 0) return 0;
    zip_int64_t got = zip_fread(file_, buf, n);
    if (got < 0) return Fail(libzipText(zip_file_get_error(file_)));
    delivered_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

 private:
  zip_file_t* file_;
  std::uint64_t limit_;
  std::uint64_t delivered_ = 0;
};

class archive final : public Archive {
 public:
  ~archive() override {
    // The destructor body runs before the members are destroyed, so source_ is still there for the
    // calls libzip makes while discarding. The handle is null when opening failed.
    if (zip_ != nullptr) zip_discard(zip_);
  }

  const std::vector<Entry>& Entries() const override { return entries_; }

  Result<std::unique_ptr<EntryReader>> OpenEntry(std::size_t index, std::uint64_t limit) override {
    // Open stores one Entry per libzip index without skipping, so a position in entries_ is also
    // the index libzip expects.
    if (index >= entries_.size()) return Fail("zip: no such entry");
    const Entry& e = entries_[index];
    if (e.Encrypted) return Fail("zip: encrypted entry");
    // libzip may be built with further methods, so the restriction is made here before it is asked
    // to open the entry.
    if (e.Method != MethodStore && e.Method != MethodDeflate) {
      return Fail("zip: unsupported compression method " + std::to_string(e.Method));
    }
    zip_file_t* file = zip_fopen_index(zip_, index, 0);
    if (file == nullptr) return Fail(libzipText(zip_get_error(zip_)));
    return std::unique_ptr<EntryReader>(std::make_unique<entryReader>(file, limit));
  }

  readSource source_;
  zip_t* zip_ = nullptr;
  std::vector<Entry> entries_;
};

}  // namespace

Result<std::size_t> BytesReaderAt::ReadAt(char* buf, std::size_t n, std::int64_t offset) {
  // An offset equal to the size is allowed and reads 0 bytes. With 10 bytes held, offset 8 and n 4
  // give 2 bytes.
  if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes_.size()) {
    return Fail("zip: read outside the source");
  }
  std::size_t got = std::min(n, bytes_.size() - static_cast<std::size_t>(offset));
  std::memcpy(buf, bytes_.data() + offset, got);
  return got;
}

Result<std::unique_ptr<Archive>> Archive::Open(ReaderAt& source, std::int64_t size) {
  // The size is later cast to unsigned, where a negative value would turn into a huge length.
  if (size < 0) return Fail("zip: negative archive size");
  // Created on the heap before the address of source_ is given to libzip; moving the unique_ptr
  // later does not move the object.
  auto a = std::make_unique<archive>();
  a->source_.reader = &source;
  a->source_.size = size;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(&readSource::callback, &a->source_, &error);
  if (src == nullptr) {
    std::string text = libzipText(&error);
    zip_error_fini(&error);
    return Fail(text);
  }
  a->zip_ = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (a->zip_ == nullptr) {
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open it belongs to the zip handle and must not be freed separately.
    zip_source_free(src);
    std::string text = libzipText(&error);
    zip_error_fini(&error);
    return Fail(text);
  }
  zip_error_fini(&error);

  zip_int64_t count = zip_get_num_entries(a->zip_, 0);
  // From here on an early return destroys the archive object, whose destructor discards the
  // handle.
  if (count < 0) return Fail("zip: cannot count entries");
  a->entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    // ZIP_FL_ENC_RAW asks for the name's stored bytes; without it libzip may convert them to
    // UTF-8.
    if (zip_stat_index(a->zip_, index, ZIP_FL_ENC_RAW, &st) != 0) {
      return Fail(libzipText(zip_get_error(a->zip_)));
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(a->zip_, index, 0, &opsys, &attributes) != 0) {
      return Fail(libzipText(zip_get_error(a->zip_)));
    }
    Entry e;
    // libzip marks which fields it filled in; one that is not marked leaves the Entry's default in
    // place. The name is copied because st.name points into libzip's memory.
    if (st.valid & ZIP_STAT_NAME) e.Name = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.Size = st.size;
    if (st.valid & ZIP_STAT_COMP_METHOD) e.Method = st.comp_method;
    e.Encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    // Needs e.Name to be set already, since the trailing slash is part of the test.
    e.Regular = storedAsRegularFile(e.Name, opsys, attributes);
    a->entries_.push_back(std::move(e));
  }
  return std::unique_ptr<Archive>(std::move(a));
}

// ---- Writing ----

namespace {

// The archive being built, as libzip's seekable output: a memory buffer with a size limit.
struct outputSource {
  std::size_t maxSize = 0;
  std::string committed;  // the archive after a finished write
  std::string staged;     // the archive while libzip writes it
  // Reading and writing have separate positions because they work on different buffers: reads see
  // committed, writes go to staged.
  std::uint64_t position = 0;
  std::uint64_t writePosition = 0;
  // Lets Writer::Close tell the size limit from other write errors, which look alike to libzip.
  bool overflowed = false;
  zip_error_t error;

  outputSource() { zip_error_init(&error); }
  ~outputSource() { zip_error_fini(&error); }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<outputSource*>(self)->command(data, len, cmd);
  }

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // The inner min counts a position past the end as nothing left, so the unsigned
        // subtraction cannot wrap.
        std::uint64_t left = committed.size() - std::min<std::uint64_t>(position, committed.size());
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
        std::memcpy(data, committed.data() + position, n);
        position += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_REMOVE:
        return 0;
      case ZIP_SOURCE_STAT:
        return answerStat(data, len, &error, committed.size());
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_SEEK: {
        zip_int64_t next =
            zip_source_seek_compute_offset(position, committed.size(), data, len, &error);
        if (next < 0) return -1;
        position = static_cast<std::uint64_t>(next);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(position);
      case ZIP_SOURCE_BEGIN_WRITE:
        // Each write starts from an empty buffer; committed is untouched until the commit.
        staged.clear();
        writePosition = 0;
        return 0;
      case ZIP_SOURCE_WRITE: {
        // The limit applies to where a write ends, not to the sum of bytes written. With a limit
        // of 100, 10 bytes at position 90 fit and 11 do not, while rewriting an earlier header
        // adds nothing.
        if (writePosition + len > maxSize) {
          overflowed = true;
          zip_error_set(&error, ZIP_ER_WRITE, ENOSPC);
          return -1;
        }
        // Grows only when the write passes the current end: 12 bytes at position 14 of a 100-byte
        // buffer overwrite in place and leave it at 100.
        if (staged.size() < writePosition + len) staged.resize(writePosition + len);
        std::memcpy(staged.data() + writePosition, data, len);
        writePosition += len;
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        // libzip moves back to fill in header fields known only after compression. Offsets are
        // checked against the staged size, so a write cannot leave a gap.
        zip_int64_t next =
            zip_source_seek_compute_offset(writePosition, staged.size(), data, len, &error);
        if (next < 0) return -1;
        writePosition = static_cast<std::uint64_t>(next);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(writePosition);
      case ZIP_SOURCE_COMMIT_WRITE:
        committed = std::move(staged);
        // A moved-from string has unspecified contents, so it is emptied explicitly.
        staged.clear();
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        staged.clear();
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE,
            ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// One entry's bytes as libzip pulls them: the producer is asked for pieces on demand.
struct entrySource {
  Producer producer;
  // Points into the Writer's State, so the entries share one slot and the first producer error
  // stays in it.
  std::optional<Error>* failure = nullptr;  // the writer's first failure
  std::string piece;
  std::size_t offset = 0;
  bool done = false;
  zip_error_t error;

  entrySource() { zip_error_init(&error); }
  ~entrySource() { zip_error_fini(&error); }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<entrySource*>(self)->command(data, len, cmd);
  }

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      // Opening does not rewind, because a producer cannot be restarted: an entry's bytes can be
      // read through once.
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_READ: {
        // Returning 0 would mean the end to libzip, so an empty piece with more to follow makes
        // the loop ask again. Pieces "abc" (more), "" (more) and "de" (last) give "abc" and then
        // "de"; the last piece is still delivered after done is set.
        while (offset == piece.size() && !done) {
          piece.clear();
          offset = 0;
          Result<bool> more = producer(piece);
          if (!more) {
            // libzip carries only an error code, so the producer's own error is kept aside for
            // Writer::Close to return.
            if (!failure->has_value()) *failure = more.error();
            zip_error_set(&error, ZIP_ER_READ, 0);
            return -1;
          }
          done = !*more;
        }
        // A piece may be larger than the request: 10000 bytes asked for in 8192s go out as 8192
        // and 1808 before the producer is called again.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, piece.size() - offset));
        std::memcpy(data, piece.data() + offset, n);
        offset += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_STAT:
        // The size is unknown until the producer is done; libzip completes the headers then.
        return answerStat(data, len, &error, std::nullopt);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_SUPPORTS:
        // Seek is left out, which makes libzip treat the entry as a stream read from front to
        // back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};


// libzip turns every date through the local time zone and never writes the zero date, so the
// date and time fields of both headers of every entry are cleared in the finished archive.
// They are outside every checksum.
Status clearDates(std::string& archive) {
  // ZIP fields are little-endian: bytes 0x50 0x4B read as 0x4B50. The casts to unsigned char keep
  // bytes of 0x80 and above from being sign-extended.
  auto get16 = [&](std::size_t at) -> std::uint32_t {
    return static_cast<unsigned char>(archive[at]) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(archive[at + 1])) << 8);
  };
  auto get32 = [&](std::size_t at) { return get16(at) | (get16(at + 2) << 16); };
  auto clear4 = [&](std::size_t at) { std::memset(archive.data() + at, 0, 4); };
  const Error broken("zip: cannot complete the archive's headers");
  // The end record is 22 bytes without a comment, so it must be the archive's last 22 bytes and
  // needs no search.
  if (archive.size() < 22) return Fail(broken);
  std::size_t end = archive.size() - 22;
  if (get32(end) != 0x06054b50) return Fail(broken);  // written without a comment
  std::size_t count = get16(end + 10);
  std::size_t at = get32(end + 16);
  for (std::size_t i = 0; i < count; ++i) {
    // The bounds test comes first in the condition, so the signature is read only when the 46
    // fixed bytes of the directory header lie inside the archive.
    if (at + 46 > archive.size() || get32(at) != 0x02014b50) return Fail(broken);
    std::size_t local = get32(at + 42);
    if (local + 30 > archive.size() || get32(local) != 0x04034b50) return Fail(broken);
    // Time and date are two adjacent 16-bit fields, at offset 12 in the directory header and 10 in
    // the local one, so one 4-byte clear covers both.
    clear4(at + 12);
    clear4(local + 10);
    // The fixed part is followed by name, extra field and comment: a 5-byte name with neither of
    // the others moves on by 51.
    at += 46 + get16(at + 28) + get16(at + 30) + get16(at + 32);
  }
  return {};
}

}  // namespace

struct Writer::State {
  WriterOptions options;
  outputSource output;
  // Held by pointer, so growth of the vector does not move the structs libzip points to.
  std::vector<std::unique_ptr<entrySource>> entries;
  std::optional<Error> failure;
  zip_t* zip = nullptr;
  bool closed = false;
};

Writer::Writer(WriterOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->output.maxSize = state_->options.maxSize;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(&outputSource::callback, &state_->output, &error);
  if (src != nullptr) {
    // ZIP_TRUNCATE makes libzip start an empty archive and ignore what the source holds.
    state_->zip = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (state_->zip == nullptr) zip_source_free(src);
  }
  // A constructor cannot return a Status, so the failure is stored and the first Add or Close
  // reports it.
  if (state_->zip == nullptr) state_->failure = Error(libzipText(&error));
  zip_error_fini(&error);
}

Writer::~Writer() {
  // Runs before state_ is destroyed, so the sources are still valid while libzip lets go of them.
  if (state_->zip != nullptr) zip_discard(state_->zip);
}

Status Writer::Add(std::string name, Producer producer) {
  State& s = *state_;
  if (s.closed) return Fail("zip: writer is closed");
  if (s.failure) return Fail(*s.failure);
  // A trailing slash marks a directory in ZIP, and reading would then list the entry as not
  // regular.
  if (name.empty() || name.back() == '/') return Fail("zip: not a file name: " + name);
  auto entry = std::make_unique<entrySource>();
  entry->producer = std::move(producer);
  entry->failure = &s.failure;
  zip_source_t* src = zip_source_function_create(&entrySource::callback, entry.get(), nullptr);
  if (src == nullptr) return Fail(libzipText(ZIP_ER_MEMORY));
  // Without ZIP_FL_OVERWRITE libzip refuses a name already added. On success the archive takes
  // over src, so only the failure branch frees it.
  zip_int64_t index = zip_file_add(s.zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return Fail(libzipText(zip_get_error(s.zip)));
  }
  // Must be kept until the handle is gone, since libzip first reads from the entry inside
  // zip_close.
  s.entries.push_back(std::move(entry));
  zip_uint64_t i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(s.zip, i, ZIP_CM_DEFLATE, s.options.level) != 0 ||
      zip_file_set_dostime(s.zip, i, 0, 0, 0) != 0 ||
      zip_file_set_external_attributes(s.zip, i, 0, ZIP_OPSYS_UNIX, regularFileAttributes) != 0) {
    return Fail(libzipText(zip_get_error(s.zip)));
  }
  return {};
}

Status Writer::Close(Sink& sink) {
  State& s = *state_;
  if (s.closed) return Fail("zip: writer is closed");
  // Set before any work, so a Close that fails cannot be repeated and no entry can be added after
  // it.
  s.closed = true;
  if (s.zip == nullptr) return Fail(*s.failure);
  // The producers run inside this call. On success it frees the handle; on failure the handle
  // stays and has to be discarded below.
  int rc = zip_close(s.zip);
  if (rc != 0) {
    if (!s.failure) {
      // A producer's stored error comes first, then the size limit, then libzip's text, which must
      // be read before the handle is discarded.
      s.failure = s.output.overflowed ? s.options.overflow : Error(libzipText(zip_get_error(s.zip)));
    }
    zip_discard(s.zip);
  }
  // Keeps the destructor from discarding the handle a second time.
  s.zip = nullptr;
  // Releases the producers and what they captured, now that libzip no longer refers to them.
  s.entries.clear();
  if (s.failure) return Fail(*s.failure);
  if (Status cleared = clearDates(s.output.committed); !cleared) return cleared;

  std::string_view bytes = s.output.committed;
  // A block size of 0 would keep the loop from advancing, so it is raised to 1. With blocks of
  // 4096, 10000 bytes go out as 4096, 4096 and 1808.
  std::size_t block = std::max<std::size_t>(s.options.blockSize, 1);
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    Result<std::size_t> n = sink.Write(bytes.substr(at, block));
    // Earlier blocks have already reached the sink at this point, so after an error it may hold
    // the beginning of an archive.
    if (!n) return Fail(n.error());
  }
  return {};
}

}  // namespace vorn::platform::zip
