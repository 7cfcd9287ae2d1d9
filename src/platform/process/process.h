#pragma once
// Starting other programs: never through a shell, the arguments handed over one by one, so no
// argument text can change what runs.
//
// The operating-system half lives in posix/ and windows/; this header is all callers see.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace vorn::platform::process {

struct StartOptions {
  // The whole environment of the new program as "NAME=value" entries; this process's own when
  // unset.
  std::optional<std::vector<std::string>> Env;
  // Start without a window (Windows); no effect elsewhere.
  bool Hidden = false;
  // A file that receives the program's standard output, created (mode 0600) or emptied; this
  // process's own standard output when unset.
  std::optional<std::string> Stdout;
  // Start in a session of its own (setsid), so it outlives this process's session and terminal;
  // no effect on Windows.
  bool NewSession = false;
};

// How a program ended: its exit code, or -1 with the signal that ended it.
struct ExitStatus {
  int Code = 0;
  int Signal = 0;
  bool Success() const { return Code == 0 && Signal == 0; }
};

// A started program. Dropping the handle neither waits for the program nor stops it; call Wait,
// or Reap when the outcome does not matter, so that no finished process is left unreaped.
// (A moved-to handle swaps with the source, so an overwritten one is dropped the same way.)
class Process {
 public:
  Process() = default;
  // For the OS half: the process id and, on Windows, the process handle.
  explicit Process(long long pid, std::intptr_t handle = 0) : pid_(pid), handle_(handle) {}
  Process(Process&& other) noexcept : pid_(other.pid_), handle_(other.handle_) {
    other.pid_ = -1;
    other.handle_ = 0;
  }
  Process& operator=(Process&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  long long Pid() const { return pid_; }
  // Blocks until the program ends; the handle is spent afterwards.
  Result<ExitStatus> Wait();
  // Ends the program at once (SIGKILL, TerminateProcess).
  Status Kill();
  // Hands the program to a background task that waits for it and drops the outcome.
  void Reap();

 private:
  long long pid_ = -1;
  std::intptr_t handle_ = 0;
};

// A wait on a process this one did not start, opened by its id with no right but waiting
// (pidfd on Linux, SYNCHRONIZE on Windows); the handle is closed on destruction and never
// inherited by a started program.
class ExitWatch {
 public:
  ExitWatch() = default;
  ~ExitWatch();
  ExitWatch(ExitWatch&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  ExitWatch& operator=(ExitWatch&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  static Result<ExitWatch> Open(long long pid);
  // True once the process has ended, false when `limit` passed first.
  Result<bool> Wait(std::chrono::milliseconds limit);

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  explicit ExitWatch(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNoHandle;
};

// This process's id.
long long CurrentPid();
// The running executable, symbolic links resolved (/proc/self/exe, GetModuleFileNameW).
Result<std::string> ExecutablePath();

// Starts `program` with `args` after the program name. A name without a path separator is
// looked up on PATH. The new program starts with default signal handling and no blocked signals.
Result<Process> Start(const std::string& program, const std::vector<std::string>& args,
                      const StartOptions& options = {});

}  // namespace vorn::platform::process
