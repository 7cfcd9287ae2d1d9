#pragma once
// The pieces of the process's life that Run puts together; shown here for the program's tests.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "workbench/access.h"

namespace vorn::host {

// A queue with room for one result, so its writer never blocks; only the first result counts.
class ErrorQueue {
 public:
  ErrorQueue();
  void Put(platform::Status result);
  // The result once it has arrived.
  std::optional<platform::Status> TryGet() const;
  // Ends when the result has arrived.
  const platform::Context& Ready() const { return ready_; }

 private:
  mutable std::mutex mu_;
  std::optional<platform::Status> result_;
  platform::Context ready_ = platform::Context::Background();
  platform::Context::CancelFunc setReady_;
};

// A started server.
struct Running {
  std::string URL;  // "http://" and the address the listener bound
  // The orderly stop: clean-up ended, a graceful HTTP shutdown within `ctx` (forced when it
  // fails); returns the graceful shutdown's result. Safe to call more than once.
  std::function<platform::Status(const platform::Context& ctx)> Shutdown;
  std::shared_ptr<ErrorQueue> Errors;  // the single result of serving
  // Ends when an update install has started the helper.
  platform::Context Quit = platform::Context::Background();
};

// Directory, lock, workbench server, listener, serving and clean-up tasks. `dataDirFlag` empty
// means the default data directory; `accessToken` empty and no `accounts` mean the open local
// mode.
platform::Result<Running> start(std::string_view edition, const std::string& listen, const std::string& dataDirFlag,
                                const std::string& accessToken,
                                const std::optional<workbench::AccountsConfig>& accounts,
                                const std::vector<std::string>& args);

// The listen-address rules: without a login configuration only a loopback IP address; the
// desktop edition only ever 127.0.0.1.
platform::Status checkListenAddress(std::string_view edition, const std::string& listen, bool loginConfigured);

// Takes "workspace.lock" in `dataDir`, exclusively and without waiting.
platform::Result<platform::fs::FileLock> lockWorkspace(const std::string& dataDir);

// Starts the user's browser on `url` and reaps it in the background; failures are silent.
void openURL(const std::string& url);

// The update helper's entry and the ready mark of a freshly installed program.
// handlePortableUpdate: true when this process was the update helper and has done its job.
platform::Result<bool> handlePortableUpdate(const std::vector<std::string>& args);
platform::Status markReady();

// A cancellation context ended by the interrupt or terminate signal. Stop ends it too and
// gives both signals back their default handling; it may be called from any thread, repeatedly.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const platform::Context& context() const { return ctx_; }
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
  platform::Context ctx_ = platform::Context::Background();
};

// Waits until one of `contexts` has ended; returns the position of one that has.
size_t waitAny(const std::vector<platform::Context>& contexts);

}  // namespace vorn::host
