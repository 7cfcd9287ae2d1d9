/*
 * Runs the file functions against a real temporary folder and compares the outcome with file
 * contents, the folder's listing and exact error texts. The fixture gives each FsTest case a fresh
 * folder that goes away with it, so cases share nothing and may reuse names. The listing is the
 * main witness: it shows that neither success, a failing or throwing writer, nor a refused rename
 * leaves a stray file. Expected messages are built from the same path strings the calls receive,
 * with the reason chosen per system, so one set of cases covers POSIX and Windows. DirNameTest is
 * pure string work and needs no folder.
 */
#include "platform/fs/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <set>

#include "platform/fs/temp_dir_testing.h"
#ifdef _WIN32
#include "platform/error/system_text.h"
#endif

namespace vorn::platform::fs {
namespace {

namespace stdfs = std::filesystem;

// The reason an error gives: POSIX's text, or on Windows the system's own text of the matching
// Windows error code (in the system's language, as users there read every other message).
struct Reason {
  unsigned long windowsCode;
  const char* posix;
};
constexpr Reason kNoSuchFile{2, "no such file or directory"};  // ERROR_FILE_NOT_FOUND
constexpr Reason kNoSuchPath{3, "not a directory"};            // ERROR_PATH_NOT_FOUND
constexpr Reason kFileExists{80, "file exists"};               // ERROR_FILE_EXISTS
// Same POSIX text as kNoSuchPath but another Windows code: opening a path that runs through a
// plain file gives 3 there, while MakeDirs itself reports 267 for a file standing where a folder
// is needed.
constexpr Reason kNoFolder{267, "not a directory"};            // ERROR_DIRECTORY

std::string text(const Reason& r) {
#ifdef _WIN32
  return platform::SystemErrorText(r.windowsCode);
#else
  return r.posix;
#endif
}

// Windows has no mode bits: files and folders are private through the profile folder's ACL.
void expectMode([[maybe_unused]] const std::string& path, [[maybe_unused]] stdfs::perms want) {
#ifndef _WIN32
  // The mask drops the set-id and sticky bits; the nine rwx bits left must match exactly, so 0640
  // fails a wanted 0600.
  EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all, want) << path;
#endif
}

class FsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty dir_, path("doc") would
  // be "/doc", in the root folder.
  void SetUp() override { ASSERT_TRUE(tmp_.created()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Top level only, without contents of subfolders; a set makes the comparison independent of the
  // order in which the system lists names.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  testing::TempDir tmp_{"vorn-fs"};
  // Initialised from tmp_, and members are initialised in order of declaration, so it must stay
  // below tmp_.
  const std::string dir_ = tmp_.path();
};

TEST_F(FsTest, AtomicWriteCreatesAndReplaces) {
  std::string target = path("doc.json");
  ASSERT_TRUE(WriteFileAtomic(target, "first"));
  EXPECT_EQ(ReadFile(target).value(), "first");
  // Larger than the 65536-byte buffer ReadFile uses: three full rounds cover 196608 bytes, so a
  // fourth is needed for the rest.
  ASSERT_TRUE(WriteFileAtomic(target, std::string(200000, 'z')));
  EXPECT_EQ(ReadFile(target).value(), std::string(200000, 'z'));
  EXPECT_EQ(entries(), (std::set<std::string>{"doc.json"}));
  expectMode(target, stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(FsTest, AtomicWriteUsesTheCallersPrefixBesideTheTarget) {
  std::string target = path("plan.json");
  std::set<std::string> during;
  auto st = WriteFileAtomic(
      target,
      [&](Sink& sink) -> Status {
        // The listing is taken from inside the writer, while the data is still on its way, so it
        // shows the temporary and not yet plan.json.
        during = entries();
        return sink.Write("x");
      },
      AtomicOptions{".plan-"});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(during.size(), 1u);
  const std::string& temp = *during.begin();
  EXPECT_EQ(temp.rfind(".plan-", 0), 0u) << temp;
  EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");
  // Between prefix and suffix: a decimal number, the form the retention sweep recognises.
  std::string digits = temp.substr(6, temp.size() - 10);
  // ".plan-" has 6 characters and ".tmp" has 4, hence size() - 10: ".plan-123.tmp" gives "123".
  // Emptiness needs its own check, because find_first_not_of returns npos for an empty string too.
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << temp;
  EXPECT_EQ(entries(), (std::set<std::string>{"plan.json"}));
}

TEST_F(FsTest, WriterFailingHalfWayLeavesTheOldFileAndNoTemporary) {
  std::string target = path("workspace.json");
  ASSERT_TRUE(WriteFileAtomic(target, "old contents"));
  const Error boom("disk on fire");
  // Once over an existing file and once for a new name: the first must keep its contents, the
  // second must not appear in the listing at all.
  for (const std::string& name : {std::string("workspace.json"), std::string("new.json")}) {
    auto st = WriteFileAtomic(path(name), [&](Sink& sink) -> Status {
      Status w = sink.Write("new contents, first half");
      if (!w) return w;
      return Fail(boom);
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(boom));
  }
  EXPECT_EQ(ReadFile(target).value(), "old contents");
  EXPECT_EQ(entries(), (std::set<std::string>{"workspace.json"}));
}

TEST_F(FsTest, WriterThatThrowsLeavesNoTemporary) {
  ASSERT_TRUE(WriteFileAtomic(path("doc"), "old"));
  EXPECT_THROW((void)WriteFileAtomic(path("doc"), [](Sink& s) -> Status {
    (void)s.Write("half");
    throw std::bad_alloc();
  }),
               std::bad_alloc);
  // Here the name is new, so the final listing must not contain "new" either.
  EXPECT_THROW((void)WriteFileExclusive(path("new"), [](Sink&) -> Status { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(ReadFile(path("doc")).value(), "old");
  EXPECT_EQ(entries(), (std::set<std::string>{"doc"}));
}

TEST_F(FsTest, FailedRenameRemovesTheTemporary) {
  // A non-empty folder in the target's place cannot be renamed over.
  std::string target = path("taken");
  ASSERT_TRUE(MakeDirs(target + "/inside"));
  auto st = WriteFileAtomic(target, "data");
  ASSERT_FALSE(st);
  // Just the start is compared, because the rest of the temporary's name varies. The word "rename"
  // shows that writing succeeded and the last step failed.
  EXPECT_EQ(st.error().message().rfind("rename " + dir_ + "/.vorn-", 0), 0u) << st.error().message();
  EXPECT_EQ(entries(), (std::set<std::string>{"taken"}));
}

TEST_F(FsTest, AtomicWriteIntoAMissingFolderFails) {
  auto st = WriteFileAtomic(path("no/such/doc.json"), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotExist));
  // The message names the temporary and not doc.json: it is opened beside the target, so a missing
  // folder already shows at that open.
  EXPECT_EQ(st.error().message().rfind("open " + dir_ + "/no/such/.vorn-", 0), 0u) << st.error().message();
}

TEST_F(FsTest, ExclusiveCreate) {
  std::string p = path("upload.vorn");
  {
    auto f = CreateExclusive(p);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write("abc"));
    ASSERT_TRUE(f->Close());
  }
  expectMode(p, stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto again = CreateExclusive(p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrExist));
  EXPECT_EQ(again.error().message(), "open " + p + ": " + text(kFileExists));
  EXPECT_EQ(ReadFile(p).value(), "abc");

  // A failed exclusive write leaves nothing behind; a taken name is not touched.
  std::string q = path("export.vorn");
  auto st = WriteFileExclusive(q, [](Sink& s) -> Status {
    (void)s.Write("partial");
    return Fail("zip failed");
  });
  ASSERT_FALSE(st);
  // The writer's own error comes back as it was, with no operation or path put in front.
  EXPECT_EQ(st.error().message(), "zip failed");
  EXPECT_FALSE(stdfs::exists(q));
  EXPECT_FALSE(WriteFileExclusive(p, [](Sink& s) { return s.Write("x"); }));
  EXPECT_EQ(ReadFile(p).value(), "abc");
  // Works only because the failed attempt above freed the name again.
  ASSERT_TRUE(WriteFileExclusive(q, [](Sink& s) { return s.Write("whole"); }));
  EXPECT_EQ(ReadFile(q).value(), "whole");
}

TEST_F(FsTest, ErrorsReadLikeGoPathErrors) {
  auto r = ReadFile(path("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + path("missing") + ": " + text(kNoSuchFile));
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));

  ASSERT_TRUE(WriteFileAtomic(path("plain"), "x"));
  auto c = CreateExclusive(path("plain/child"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "open " + path("plain/child") + ": " + text(kNoSuchPath));
#ifdef _WIN32
  EXPECT_TRUE(c.error().Is(ErrNotExist));  // Windows finds no such path through a file
#else
  // ENOTDIR is a different code from ENOENT, and the POSIX osError ties just the latter to
  // ErrNotExist.
  EXPECT_FALSE(c.error().Is(ErrNotExist));
#endif

  auto rm = RemoveFile(path("missing"));
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().Is(ErrNotExist));
  EXPECT_EQ(rm.error().message(), "remove " + path("missing") + ": " + text(kNoSuchFile));
}

TEST_F(FsTest, MakeDirsAndReplaceFile) {
  std::string deep = path("a/b/c");
  ASSERT_TRUE(MakeDirs(deep));
  ASSERT_TRUE(MakeDirs(deep + "/"));  // already there
  for (const std::string& d : {path("a"), path("a/b"), deep}) expectMode(d, stdfs::perms::owner_all);
  ASSERT_TRUE(WriteFileAtomic(path("a/file"), "x"));
  auto st = MakeDirs(path("a/file/d"));
  ASSERT_FALSE(st);
  // The error names a/file, not a/file/d: MakeDirs goes to the parent first, finds a plain file
  // there and passes that error up unchanged.
  EXPECT_EQ(st.error().message(), "mkdir " + path("a/file") + ": " + text(kNoFolder));

  ASSERT_TRUE(WriteFileAtomic(path("from"), "new"));
  ASSERT_TRUE(WriteFileAtomic(path("to"), "old"));
  ASSERT_TRUE(ReplaceFile(path("from"), path("to")));
  EXPECT_EQ(ReadFile(path("to")).value(), "new");
  EXPECT_FALSE(stdfs::exists(path("from")));
  auto missing = ReplaceFile(path("from"), path("to"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "rename " + path("from") + " " + path("to") + ": " + text(kNoSuchFile));
}

TEST_F(FsTest, InputFileReadsAtAnyOffset) {
  ASSERT_TRUE(WriteFileAtomic(path("f"), "0123456789"));
  auto f = OpenForReading(path("f"));
  ASSERT_TRUE(f) << f.error().message();
  auto info = f->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, 10);
  EXPECT_LT(std::chrono::system_clock::now() - info->ModTime, std::chrono::minutes(1));
  auto named = Lstat(path("f"));  // the same file by its name
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->ModTime, info->ModTime);
  char buf[8];
  // With 10 bytes in the file, offset 0 fills the 8-byte buffer and 7 yields the last 3. Offsets
  // 10 and 50 lie at or past the end, which is a success with 0 bytes, not an error.
  struct Case {
    std::int64_t offset;
    std::string want;
  } cases[] = {{0, "01234567"}, {7, "789"}, {10, ""}, {50, ""}};
  for (const auto& c : cases) {
    auto n = f->ReadAt(buf, sizeof buf, c.offset);
    ASSERT_TRUE(n) << c.offset;
    // buf still holds bytes of the previous case, so the string must be cut at *n.
    EXPECT_EQ(std::string(buf, *n), c.want) << c.offset;
  }
  // The handle has to change owner, not be shared: otherwise closing it through one object would
  // leave the other with a dead handle.
  InputFile moved = std::move(*f);
  EXPECT_FALSE(f->IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_TRUE(OpenForReading(path("missing")).error().Is(ErrNotExist));
}

TEST(DirNameTest, AsGoFilepathDir) {
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("b"), ".");
  // The root keeps its slash; cutting at the separator alone would give an empty name.
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(DirName("/a//b"), "/a");
  EXPECT_EQ(DirName("./b"), ".");
}

}  // namespace
}  // namespace vorn::platform::fs
