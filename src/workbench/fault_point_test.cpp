/*
 * Tests the parsing of fault armings, the counting of occurrences and the place of the two store
 * points around the rename of the workspace document. The arming is shared by the whole process,
 * so tests that arm a point hold a guard that disarms on the way out. The store test looks at the
 * files from inside the armed action, in the middle of a save, and compares them with the document
 * before and after it.
 */
#include "workbench/fault_point.h"

#ifdef _WIN32
#include "platform/os/windows/win32.h"

#include "platform/error/system_text.h"
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir_testing.h"
#include "workbench/store.h"

namespace vorn::workbench {
namespace {

namespace fs = std::filesystem;

// The destructor also runs when an ASSERT leaves the test early, so no arming reaches the next
// test.
struct disarmed {
  ~disarmed() { disarmFaultPoints(); }
};

TEST(FaultPoint, ParsesNamesAndOccurrences) {
  // A row that leaves out the occurrence expects 1, the count a bare name stands for.
  const struct {
    std::string text;
    std::string name;  // empty: refused
    uint32_t occurrence = 1;
  } cases[] = {
      {"intent-saved", "intent-saved"},
      {"store-write:2", "store-write", 2},
      {"statement:3", "statement:3"},
      {"statement:3:2", "statement:3", 2},
      {"after-commit:10", "after-commit", 10},
      {"statement", ""},
      {"statement:0", ""},
      {"store-write:0", ""},
      {"store-write:", ""},
      {"store-write:x", ""},
      {"before-commit:-1", ""},
      {"commit", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseFaultArming(c.text);
    if (c.name.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->occurrence, c.occurrence);
  }
}

TEST(FaultPoint, RunsOnlyAtTheArmedOccurrenceOfItsName) {
  disarmed guard;
  EXPECT_FALSE(faultPointsArmed());
  std::vector<int> fired;
  int reached = 0;
  armFaultPoint({"statement:2", 3}, [&] { fired.push_back(reached); });
  EXPECT_TRUE(faultPointsArmed());
  for (reached = 1; reached <= 5; ++reached) {
    // Neighbouring names must not count: if "statement:20" matched as well, the third match would
    // come in turn 2 instead of turn 3.
    faultPoint("statement:1");
    faultPoint("statement:2");
    faultPoint("statement:20");
  }
  EXPECT_EQ(fired, std::vector<int>{3});
  disarmFaultPoints();
  EXPECT_FALSE(faultPointsArmed());
  faultPoint("statement:2");
  EXPECT_EQ(fired.size(), 1u);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a file being written holds so far. Windows keeps others from reading a temporary file
// that its writer holds, so there only its size shows, read on a handle of no data access.
std::string temporaryContent(const fs::path& p) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.wstring().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "(cannot open: " + platform::SystemErrorText(GetLastError()) + ")";
  LARGE_INTEGER size{};
  const bool known = GetFileSizeEx(h, &size);
  CloseHandle(h);
  if (!known) return "(no size)";
  return std::to_string(size.QuadPart) + " bytes";
#else
  return readFile(p);
#endif
}

// Brings the expected content into the form temporaryContent returns, so one comparison serves
// both platforms.
std::string writtenSoFar(const std::string& content) {
#ifdef _WIN32
  return std::to_string(content.size()) + " bytes";
#else
  return content;
#endif
}

// The two store points sit where a crash shows the atomic save: halfway through the temporary
// file the document is still the previous one; after the rename it is the new one.
TEST(FaultPoint, StorePointsBracketTheDocumentRename) {
  disarmed guard;
  platform::fs::testing::TempDir dir;
  ASSERT_TRUE(dir.created());
  auto repo = openRepository(dir.path());
  ASSERT_TRUE(repo) << repo.error().message();
  const fs::path document = (*repo)->documentPath();

  for (const std::string point : {"store-write", "store-renamed"}) {
    SCOPED_TRACE(point);
    const std::string before = readFile(document);
    std::string seenDocument, seenTemporary;
    // Runs inside saveLocked on this thread, which holds the store's lock, so it only reads files
    // and leaves the checks for after the save.
    armFaultPoint({point, 1}, [&] {
      seenDocument = readFile(document);
      for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with(".vorn-")) seenTemporary = temporaryContent(entry.path());
    });
    std::lock_guard lock((*repo)->mu);
    (*repo)->state.UpdateSequence++;
    ASSERT_TRUE((*repo)->saveLocked());
    const std::string after = readFile(document);
    // Were both contents equal, the checks below could not tell the old document from the new one.
    ASSERT_NE(after, before);
    if (point == "store-write") {
      EXPECT_EQ(seenDocument, before);
      // The half is rounded down: of 101 bytes, 50 are written at this point.
      EXPECT_EQ(seenTemporary, writtenSoFar(after.substr(0, after.size() / 2)));
    } else {
      EXPECT_EQ(seenDocument, after);
      // The rename took the temporary name away, so the scan found no ".vorn-" file.
      EXPECT_EQ(seenTemporary, "");
    }
  }
}

}  // namespace
}  // namespace vorn::workbench
