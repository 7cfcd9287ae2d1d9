// Windows half of the current user: the account name of the process and its profile folder.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process/user.h"

namespace vorn::platform::process {

namespace {

std::string narrow(const wchar_t* w, int n) {
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view s) {
  int len = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(len > 0 ? len : 0), L'\0');
  if (len > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
  return out;
}

}  // namespace

Result<User> CurrentUser() {
  wchar_t name[257];
  DWORD n = 257;
  if (!::GetUserNameW(name, &n) || n == 0) return Fail("user: the account name of this process is unknown");
  User u;
  u.Username = narrow(name, static_cast<int>(n - 1));  // n counts the terminator
  if (auto home = LookupEnv("USERPROFILE"); home && !home->empty()) u.HomeDir = *home;
  return u;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  std::wstring w = widen(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(n);
  DWORD got = ::GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  return narrow(buf.data(), static_cast<int>(got));
}

}  // namespace vorn::platform::process
