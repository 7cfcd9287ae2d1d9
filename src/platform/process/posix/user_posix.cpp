// POSIX half of the current user: the password database entry of the effective user.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/process/user.h"
#include "platform/text/format.h"

namespace vorn::platform::process {

// Takes the name and home folder from the password entry of the effective user id, with
// environment variables read through LookupEnv as fallback or override. Without an entry, a
// non-empty USER supplies the name, and failing that the call fails.
Result<User> CurrentUser() {
  uid_t uid = ::geteuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit: the buffer doubles, 16384 to 32768 and so on, until it
  // reaches 1 MiB.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  User u;
  if (rc == 0 && found) {
    u.Username = pw.pw_name ? pw.pw_name : "";
    u.HomeDir = pw.pw_dir ? pw.pw_dir : "";
  } else if (auto name = LookupEnv("USER"); name && !name->empty()) {
    u.Username = *name;
  } else {
    return Fail(text::Sprintf("user: unknown userid %d", static_cast<long long>(uid)));
  }
  // A non-empty HOME wins even over a home folder found in the database.
  if (auto home = LookupEnv("HOME"); home && !home->empty()) u.HomeDir = *home;
  return u;
}

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace vorn::platform::process
