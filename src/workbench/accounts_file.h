#pragma once
// Reading the accounts file: the one place the workbench opens a file named on the command line.
#include <cstddef>
#include <string>

#include "platform/error/error.h"

namespace vorn::workbench::detail {

struct smallFile {
  enum class outcome {
    ok,               // `data` holds the file
    notSmallRegular,  // not a regular file, or larger than the limit
    unreadable,       // a read failed, or the file grew past the limit while it was read
  };
  outcome result = outcome::ok;
  std::string data;
};

// Opens `path` (the open's error is returned unchanged, in the form "open PATH: reason") and,
// when the open file is a regular one of at most `limit` bytes, reads it, never more than
// limit + 1 bytes.
platform::Result<smallFile> readSmallRegularFile(const std::string& path, std::size_t limit);

}  // namespace vorn::workbench::detail
