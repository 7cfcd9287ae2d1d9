// The accounts-file reader's Windows half: only a regular disk file within the limit is read;
// a folder, a device or a pipe is refused on its handle, before any read could block.
#include "platform/os/windows/win32.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/system_text.h"
#include "platform/fs/temp_dir_testing.h"
#include "workbench/accounts_file.h"

namespace vorn::workbench::detail {
namespace {

using outcome = smallFile::outcome;

constexpr std::size_t kLimit = 64;

TEST(ReadSmallRegularFile, OnlyARegularFileWithinTheLimitIsRead) {
  platform::fs::testing::TempDir dir("vorn-accounts-file");
  ASSERT_TRUE(dir.created());
  auto file = [&](const std::string& name, std::size_t size) {
    std::string path = dir.path() + "\\" + name;
    std::ofstream(std::filesystem::path(platform::Utf8ToWide(path)), std::ios::binary | std::ios::trunc) << std::string(size, 'a');
    return path;
  };
  ASSERT_TRUE(CreateDirectoryW(platform::Utf8ToWide(dir.path() + "\\账号").c_str(), nullptr));

  // A pipe's server end: a client read would wait for it to write.
  const std::string pipe = "\\\\.\\pipe\\vorn-accounts-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(platform::Utf8ToWide(pipe).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                   4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();

  struct row {
    const char* name;
    std::string path;
    outcome want;
    std::size_t size = 0;  // of the data read
  } rows[] = {
      {"empty", file("empty.json", 0), outcome::ok},
      {"at the limit, under a Chinese name", file("账号.json", kLimit), outcome::ok, kLimit},
      {"a byte over the limit", file("over.json", kLimit + 1), outcome::notSmallRegular},
      {"far over the limit", file("large.json", 1 << 20), outcome::notSmallRegular},
      {"a folder", dir.path(), outcome::notSmallRegular},
      {"a folder under a Chinese name", dir.path() + "\\账号", outcome::notSmallRegular},
      {"the null device", "NUL", outcome::notSmallRegular},
      {"a pipe", pipe, outcome::notSmallRegular},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = readSmallRegularFile(r.path, kLimit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->result, r.want);
    EXPECT_EQ(got->data, std::string(r.size, 'a'));
  }
  CloseHandle(server);

  // A missing file keeps the open's own error, in the system's words.
  const std::string missing = dir.path() + "\\none.json";
  auto got = readSmallRegularFile(missing, kLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + missing + ": " + platform::SystemErrorText(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace vorn::workbench::detail
