#pragma once
// Windows text: the Windows API speaks UTF-16, the system UTF-8. These are the one place that
// converts between them, and the system's own text of a Windows error code, in UTF-8.
#include <string>
#include <string_view>

namespace vorn::platform {

#ifdef _WIN32
// Invalid input becomes U+FFFD, as the system does it; nothing fails.
std::wstring Utf8ToWide(std::string_view s);
std::string WideToUtf8(std::wstring_view w);

std::string SystemErrorText(unsigned long code);
#endif

}  // namespace vorn::platform
