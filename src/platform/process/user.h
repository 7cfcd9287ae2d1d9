#pragma once
// The user this process runs as and the environment it was given.
//
// The operating-system half lives in posix/ and windows/; this header is all callers see.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vorn::platform::process {

struct User {
  // The account name as the system gives it; on Windows it may carry a "DOMAIN\" prefix.
  std::string Username;
  // The home folder: $HOME (POSIX) or %USERPROFILE% (Windows) when set, else the account's.
  std::string HomeDir;
};

// Fails when the system cannot say who the user is.
Result<User> CurrentUser();

// The value of an environment variable, or nothing when it is not set (set but empty gives "").
std::optional<std::string> LookupEnv(std::string_view name);

}  // namespace vorn::platform::process
