#pragma once
// Line-by-line reading of the small settings files, with the 64 KiB line limit they share.
#include <cstddef>
#include <string_view>

#include "platform/error/error.h"

namespace drovik {

inline constexpr std::size_t kMaxLine = 64 * 1024;

// Calls `line` with each line (without "\n" or a "\r" before it), numbered from 1; stops at the
// first error `line` returns. A line longer than 64 KiB stops reading with an error.
template <class F>
vorn::platform::Status forEachLine(std::string_view text, F&& line) {
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (l.size() > kMaxLine) return vorn::platform::Fail("bufio.Scanner: token too long");
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (auto st = line(++number, l); !st) return st;
  }
  return {};
}

}  // namespace drovik
