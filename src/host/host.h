#pragma once
// The process itself: command line, data directory and its lock, the workbench server behind an
// HTTP listener, the browser, the wait for a reason to stop and the orderly stop.
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vorn::host {

// Build settings, fixed when the program is built.
extern const std::string_view Version;          // "1.0.5"
extern const std::string_view ManifestURL;      // the stable channel's signed manifest
extern const std::string_view UpdatePublicKey;  // 64 lower-case hex digits (ed25519)

// The whole life of the process for `edition` ("win7-browser" or "server"); `browser` opens
// the browser (and, in the desktop edition, the tray icon) unless "no-browser" is given. `args`
// are the command-line arguments after the program path. Returns when the process should end;
// an error means exit status 1.
platform::Status Run(std::string_view edition, bool browser, const std::vector<std::string>& args);

// The data directory for `edition` below the user configuration directory: "Vorn2/<edition>"
// when it exists, else "Vorn/<edition>". Nothing is created here.
platform::Result<std::string> ResolveDataDirectory(const std::string& configDir, std::string_view edition);

// The user configuration directory: $XDG_CONFIG_HOME or ~/.config on Linux, the roaming
// application-data folder on Windows.
platform::Result<std::string> UserConfigDir();

// Writes `err` to standard error as one line after the local date and time, the way the
// program reports the error that ends it.
void ReportFatal(const platform::Error& err);

// Flushes standard output and standard error and ends the process at once: the background
// work still running is not unwound, and the workspace lock goes only with the process.
[[noreturn]] void Exit(int status);

}  // namespace vorn::host
