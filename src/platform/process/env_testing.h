#pragma once
// Test support: setting and removing environment variables, alike on both systems. On Windows
// both the C runtime's copy (std::getenv) and the system's (LookupEnv) change.
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace vorn::platform::process::testing {

inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
  ::SetEnvironmentVariableA(name, value);  // the runtime removes a variable set to ""
#else
  ::setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
  ::SetEnvironmentVariableA(name, nullptr);
#else
  ::unsetenv(name);
#endif
}

}  // namespace vorn::platform::process::testing
