// The desktop edition: the workbench with its browser and notification-area icon.
#include <string>
#include <vector>

#include "host/host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = vorn::host::Run("win7-browser", true, args);
  if (!st) {
    vorn::host::ReportFatal(st.error());
    vorn::host::Exit(1);
  }
  vorn::host::Exit(0);
}
