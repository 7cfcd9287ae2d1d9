/*
 * Round-trips archives through Writer and Archive and checks headers, error paths and read limits.
 * writeArchive feeds in-memory texts to a Writer through pieces and collects the result in a
 * stringSink; Archive::Open then lists such bytes and readAll pulls a single entry back out. The
 * writer tests judge Writer's own output, while the reader tests use BuildArchive, where header
 * fields can be set by hand, even to a false size. A producer's failure surfaces from Close and
 * not from Add, so whatever a producer refers to has to last until Close returns.
 */
#include "platform/zip/zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/zip/archive_builder_testing.h"

namespace vorn::platform::zip {
namespace {

using testing::BuildArchive;
using testing::BuilderEntry;

// Accepts each write whole and reports the full count, so the writer meets no short writes here.
// The sizes are kept beside the bytes because writeArchive checks how the output was cut up as
// well as what it holds.
class stringSink final : public Sink {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    writes.push_back(bytes.size());
    out.append(bytes);
    return bytes.size();
  }
  std::string out;
  std::vector<std::size_t> writes;
};

// A producer that hands out `text` in pieces of `piece` bytes.
Producer pieces(std::string text, std::size_t piece) {
  // The lambda is not mutable, so its position lives behind a shared pointer, and copies of the
  // producer advance the same position.
  auto at = std::make_shared<std::size_t>(0);
  return [text = std::move(text), piece, at](std::string& out) -> Result<bool> {
    // With 1500 bytes in pieces of 700, the calls append 700, 700 and 100 bytes and return true,
    // true, false. Empty text appends nothing and returns false at once; substr accepts a start
    // equal to the length.
    out.append(text.substr(*at, piece));
    *at = std::min(text.size(), *at + piece);
    return *at < text.size();
  };
}

// Reads until Read reports zero bytes. After a read error the text gathered so far is returned,
// with the failure already recorded.
std::string readAll(Archive& a, std::size_t index, std::uint64_t limit) {
  Result<std::unique_ptr<EntryReader>> r = a.OpenEntry(index, limit);
  // ASSERT macros need a function returning void, so the failure is recorded with EXPECT and the
  // function leaves by hand; going on would dereference a failed result.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return {};
  std::string out;
  char buf[1000];
  for (;;) {
    Result<std::size_t> n = (*r)->Read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<std::string> writeArchive(const std::vector<std::pair<std::string, std::string>>& files,
                                 WriterOptions options = {}) {
  Writer w(std::move(options));
  for (const auto& [name, text] : files) {
    // A large entry arrives in many pieces this way: 100000 bytes take 143 calls. The producer
    // owns its copy of the text.
    Status s = w.Add(name, pieces(text, 700));
    if (!s) return Fail(s.error());
  }
  stringSink sink;
  Status s = w.Close(sink);
  if (!s) return Fail(s.error());
  // The sink has to receive the archive in chunks of at most 4096 bytes, however large an entry
  // is.
  for (std::size_t n : sink.writes) EXPECT_LE(n, 4096u);
  return sink.out;
}

TEST(ZipWriter, DeflatesEveryEntryWithZeroTimesAndReadsBack) {
  std::string big(100000, 'x');
  // The changing letters make a lost or misplaced piece visible: offsets 0 and 700 hold 'a' and
  // 'y', since 700 % 26 is 24.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::pair<std::string, std::string>> files = {
      {"data/1.ndjson", big}, {"data/2.ndjson", ""}, {"schema.json", "{}\n"}};
  Result<std::string> archive = writeArchive(files);
  ASSERT_TRUE(archive) << archive.error().message();

  // A zip stores method and time twice, in the central directory and in the local header, so both
  // copies are compared.
  std::vector<testing::RawHeader> headers = testing::ReadHeaders(*archive);
  ASSERT_EQ(headers.size(), 3u);
  for (const testing::RawHeader& h : headers) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(h.method, MethodDeflate);
    EXPECT_EQ(h.localMethod, MethodDeflate);
    EXPECT_EQ(h.time, 0);
    EXPECT_EQ(h.date, 0);
    EXPECT_EQ(h.localTime, 0);
    EXPECT_EQ(h.localDate, 0);
  }

  BytesReaderAt source(*archive);
  Result<std::unique_ptr<Archive>> a = Archive::Open(source, static_cast<std::int64_t>(archive->size()));
  ASSERT_TRUE(a) << a.error().message();
  const std::vector<Entry>& entries = (*a)->Entries();
  ASSERT_EQ(entries.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(entries[i].Name, files[i].first);
    EXPECT_EQ(entries[i].Size, files[i].second.size());
    EXPECT_EQ(entries[i].Method, MethodDeflate);
    EXPECT_FALSE(entries[i].Encrypted);
    EXPECT_TRUE(entries[i].Regular);
    // A limit one above the declared size would expose an entry that holds more than it declares.
    EXPECT_EQ(readAll(**a, i, entries[i].Size + 1), files[i].second);
  }

  // The same entries give the same bytes, whatever the clock or time zone says.
  Result<std::string> again = writeArchive(files);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *archive);
}

TEST(ZipWriter, ReturnsTheFirstFailure) {
  // The size limit, with the caller's error.
  std::string noise;
  // A fixed seed repeats the same noise on each run. The top byte of the state hardly compresses,
  // so 200000 bytes stay well above the limit of 50000.
  std::uint32_t seed = 1;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(seed >> 24));
  }
  Result<std::string> tooBig =
      writeArchive({{"a", noise}}, WriterOptions{.maxSize = 50000, .overflow = Error("too big")});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "too big");

  // A producer's error ends the archive, and no later producer runs.
  Writer w;
  bool laterRan = false;
  ASSERT_TRUE(w.Add("a", [](std::string&) -> Result<bool> { return Fail("producer failed"); }));
  ASSERT_TRUE(w.Add("b", [&](std::string&) -> Result<bool> {
    laterRan = true;
    return false;
  }));
  stringSink sink;
  Status s = w.Close(sink);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "producer failed");
  EXPECT_FALSE(laterRan);
  // The failed Close leaves no partial archive in the sink.
  EXPECT_TRUE(sink.out.empty());
}

TEST(ZipReader, ListsModesMethodsAndEncryptionFromTheDirectory) {
  struct Case {
    const char* what;
    BuilderEntry entry;
    bool regular;
  };
  // Unix rows put the file mode into the upper 16 bits of the external attributes: 0120777 is a
  // symbolic link, 040755 a directory, 020644 a character device. A mode without type bits, such
  // as 0644, counts as regular. The DOS and NTFS rows use the low attribute byte, where 0x10 marks
  // a directory. The last row sets no attribute, so the trailing slash alone decides.
  const Case cases[] = {
      {"unix regular", {.name = "f"}, true},
      {"unix without type bits", {.name = "f", .external = 0644u << 16}, true},
      {"unix symbolic link", {.name = "f", .external = 0120777u << 16}, false},
      {"unix directory", {.name = "f", .external = 040755u << 16}, false},
      {"unix device", {.name = "f", .external = 020644u << 16}, false},
      {"dos file", {.name = "f", .creator = 0, .external = 0x20}, true},
      {"dos directory", {.name = "f", .creator = 0, .external = 0x10}, false},
      {"ntfs directory", {.name = "f", .creator = 10, .external = 0x10}, false},
      {"name ending in a slash", {.name = "d/", .creator = 0, .external = 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second, ordinary entry shows that an irregular one is still listed and does not end the
    // walk through the directory.
    std::string archive = BuildArchive({c.entry, {.name = "g", .data = "x"}});
    BytesReaderAt source(archive);
    Result<std::unique_ptr<Archive>> a = Archive::Open(source, static_cast<std::int64_t>(archive.size()));
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_EQ((*a)->Entries().size(), 2u);
    EXPECT_EQ((*a)->Entries()[0].Name, c.entry.name);
    EXPECT_EQ((*a)->Entries()[0].Regular, c.regular);
  }
}

TEST(ZipReader, OpensOnlyStoredAndDeflateEntriesAndStopsAtTheLimit) {
  // Method 12 is bzip2, flag bit 0 marks encryption, and the last entry declares 4 bytes for its
  // 10 bytes of data.
  std::string archive = BuildArchive({
      {.name = "stored", .data = "0123456789"},
      {.name = "bzip2", .data = "BZh9", .method = 12},
      {.name = "encrypted", .data = "0123456789", .flags = 1},
      {.name = "lying", .data = "0123456789", .size = 4},
  });
  BytesReaderAt source(archive);
  Result<std::unique_ptr<Archive>> a = Archive::Open(source, static_cast<std::int64_t>(archive.size()));
  ASSERT_TRUE(a) << a.error().message();
  const std::vector<Entry>& e = (*a)->Entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].Method, 12);
  EXPECT_TRUE(e[2].Encrypted);
  EXPECT_EQ(e[3].Size, 4u);

  // A limit of 11 lies above the 10 bytes and returns them all; a limit of 3 cuts the text without
  // an error.
  EXPECT_EQ(readAll(**a, 0, 11), "0123456789");
  EXPECT_EQ(readAll(**a, 0, 3), "012");
  // Entries of these two sorts appear in the listing and are refused on opening, before any Read.
  EXPECT_FALSE((*a)->OpenEntry(1, 100));
  EXPECT_FALSE((*a)->OpenEntry(2, 100));
  // A size declared below the data: reading stops at the limit the caller gives.
  EXPECT_EQ(readAll(**a, 3, e[3].Size + 1), "01234");
}

TEST(ZipReader, RefusesWhatIsNoArchive) {
  std::string archive = BuildArchive({{.name = "a", .data = "abc"}, {.name = "b", .data = "d"}});
  // The directory and its end record sit at the tail of a zip, so half an archive has lost them,
  // and dropping a single byte already cuts the end record short.
  const std::string inputs[] = {"not a zip archive", archive.substr(0, archive.size() / 2),
                                archive.substr(0, archive.size() - 1)};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    BytesReaderAt source(input);
    EXPECT_FALSE(Archive::Open(source, static_cast<std::int64_t>(input.size())));
  }
}

}  // namespace
}  // namespace vorn::platform::zip
