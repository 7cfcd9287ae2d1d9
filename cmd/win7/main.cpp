// The desktop edition: the workbench with its browser and notification-area icon.
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/os/windows/win32.h"
#include <shellapi.h>

#include "platform/error/system_text.h"
#endif

#include "host/host.h"

namespace {

// The arguments in UTF-8. Windows hands main() its arguments in the ANSI code page, which loses
// every character outside it (a data folder with a Chinese name); the UTF-16 command line keeps
// them.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int n = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) args.push_back(vorn::platform::WideToUtf8(wide[i]));
    ::LocalFree(wide);
  }
  return args;
#else
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Everything the program prints is UTF-8: the start line and the Chinese error texts.
  ::SetConsoleOutputCP(CP_UTF8);
#endif
  auto st = vorn::host::Run("win7-browser", true, arguments(argc, argv));
  if (!st) {
    vorn::host::ReportFatal(st.error());
    vorn::host::Exit(1);
  }
  vorn::host::Exit(0);
}
