// A test program for crash tests: the real workbench served on a data directory, on a free port
// of 127.0.0.1 that it prints as "port N" on a line of its own. With --fault NAME[:n] it kills
// itself with SIGKILL at the n-th time the named point is reached, as a power cut would end it.
//
//   crash_server --data DIR [--fault NAME[:n]]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "workbench/embedded.h"
#include "workbench/fault_point.h"
#include "workbench/server.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "crash_server: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn;
  std::string dir;
  std::optional<workbench::faultArming> fault;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
    if (arg == "--data") {
      dir = argv[++i];
    } else if (arg == "--fault") {
      auto parsed = workbench::parseFaultArming(argv[++i]);
      if (!parsed) return fail(parsed.error().message());
      fault = std::move(*parsed);
    } else {
      return fail("unknown argument " + std::string(arg));
    }
  }
  if (dir.empty()) return fail("--data is required");
  if (fault) workbench::armFaultPoint(*fault, [] { ::kill(::getpid(), SIGKILL); });

  auto assets = workbench::EmbeddedAssets();
  if (!assets) return fail(assets.error().message());
  workbench::Options options;
  options.DataDir = dir;
  options.Assets = std::move(*assets);
  options.Version = "1.0.5";
  options.Kind = "win7-browser";
  auto wb = workbench::New(std::move(options));
  if (!wb) return fail(wb.error().message());

  auto listener = platform::http::Listener::Listen("127.0.0.1:0");
  if (!listener) return fail(listener.error().message());
  const std::string addr = (*listener)->Addr();
  std::printf("port %s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);

  platform::http::ServerOptions serverOptions;
  workbench::Server* handler = wb->get();
  serverOptions.handler = [handler](platform::http::ResponseWriter& w, platform::http::Request& r) {
    handler->ServeHTTP(w, r);
  };
  platform::http::Server server(std::move(serverOptions));
  auto served = server.Serve(std::move(*listener));
  if (!served) return fail(served.error().message());
  return 0;
}
