// Windows half of the current user: the account name of the process and its profile folder.
#include <windows.h>

#include "platform/error/system_text.h"

#include <string>
#include <vector>

#include "platform/process/user.h"

namespace vorn::platform::process {

Result<User> CurrentUser() {
  wchar_t name[257];
  DWORD n = 257;
  if (!::GetUserNameW(name, &n) || n == 0) return Fail("user: the account name of this process is unknown");
  User u;
  u.Username = platform::WideToUtf8(std::wstring_view(name, n - 1));  // n counts the terminator
  if (auto home = LookupEnv("USERPROFILE"); home && !home->empty()) u.HomeDir = *home;
  return u;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  std::wstring w = platform::Utf8ToWide(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(n);
  DWORD got = ::GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  return platform::WideToUtf8(std::wstring_view(buf.data(), got));
}

}  // namespace vorn::platform::process
