/*
 * Converts between UTF-8 and UTF-16 and fetches Windows error texts. Both converters call the API
 * twice, first for the length and then to fill a string of that size. NOMINMAX must precede
 * windows.h, whose min macro would break std::min.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/error/system_text.h"

namespace vorn::platform {

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  // Texts beyond an int's reach are cut there: no path or message comes near 2 GiB.
  int n = static_cast<int>(std::min<std::size_t>(s.size(), INT_MAX / 2));
  // The API treats a zero length as an error, so empty text returns early.
  if (n == 0) return out;
  int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), n, nullptr, 0);
  if (len <= 0) return out;
  out.resize(static_cast<std::size_t>(len));
  MultiByteToWideChar(CP_UTF8, 0, s.data(), n, out.data(), len);
  return out;
}

std::string WideToUtf8(std::wstring_view w) {
  std::string out;
  // One UTF-16 unit becomes at most three UTF-8 bytes, so a quarter of INT_MAX keeps the result
  // length within an int.
  int n = static_cast<int>(std::min<std::size_t>(w.size(), INT_MAX / 4));
  if (n == 0) return out;
  int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return out;
  out.resize(static_cast<std::size_t>(len));
  WideCharToMultiByte(CP_UTF8, 0, w.data(), n, out.data(), len, nullptr, nullptr);
  return out;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address into buf, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are given.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out = n > 0 && buf ? WideToUtf8(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

}  // namespace vorn::platform
