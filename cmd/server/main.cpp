// The server edition: the workbench as a shared service, with its own login flags
// ("accounts-file", "generate-access-token"), no icon and no browser.
#include <string>
#include <vector>

#include "host/host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = vorn::host::Run("server", false, args);
  if (!st) {
    vorn::host::ReportFatal(st.error());
    vorn::host::Exit(1);
  }
  vorn::host::Exit(0);
}
