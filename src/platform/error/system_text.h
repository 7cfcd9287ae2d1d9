#pragma once
// The system's own text of a Windows error code, in UTF-8.
#include <string>

namespace vorn::platform {

#ifdef _WIN32
std::string SystemErrorText(unsigned long code);
#endif

}  // namespace vorn::platform
