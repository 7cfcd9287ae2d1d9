// POSIX half of platform/process: posix_spawn, so no shell and no copy of this process's
// threads or locks runs between fork and exec.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/process/process.h"

// Starts programs with posix_spawnp, collects them with waitpid and watches processes by id
// through a pidfd. Start prepares the argument and environment arrays, the signal attributes and
// the output redirection, then returns a Process that carries the child's id. That id is the state
// the later calls share: Wait and Reap set it to -1 before they collect the child, so a second
// Wait or a late Kill fails instead of reaching an id the kernel may have given to another
// process.
extern char** environ;

namespace vorn::platform::process {

namespace {

// The result borrows the strings' own buffers, so `items` must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the array for exec.
std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Collecting the child also removes its zombie entry. A signal handler that interrupts the wait
// only causes another round.
Result<ExitStatus> waitPid(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Fail(std::string("wait: ") + std::strerror(errno));
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.Code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.Code = -1;
    out.Signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace

Result<Process> Start(const std::string& program, const std::vector<std::string>& args,
                      const StartOptions& options) {
  if (program.empty()) return Fail(std::string("exec: no command"));
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto argp = pointers(argv);
  std::vector<char*> envp;
  // An empty list still yields an array with its closing null, so the child gets an empty
  // environment; only an unset Env passes on `environ`.
  if (options.Env) envp = pointers(*options.Env);

  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0)
    return Fail("fork/exec " + program + ": " + std::strerror(rc));
  // Whatever this process blocks or handles (the host's stop signals), the child starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The handling of SIGKILL and SIGSTOP cannot be changed, so both stay out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set stored above take effect only when their flags are set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.NewSession) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);

  posix_spawn_file_actions_t files;
  if (int rc = ::posix_spawn_file_actions_init(&files); rc != 0) {
    ::posix_spawnattr_destroy(&attr);
    return Fail("fork/exec " + program + ": " + std::strerror(rc));
  }
  if (options.Stdout)
    ::posix_spawn_file_actions_addopen(&files, 1, options.Stdout->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &files, &attr, argp.data(),
                          options.Env ? envp.data() : environ);
  ::posix_spawn_file_actions_destroy(&files);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so `rc` is read here and not errno.
  if (rc != 0) return Fail("fork/exec " + program + ": " + std::strerror(rc));
  return Process(pid);
}

Process::~Process() = default;

ExitWatch::~ExitWatch() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
}

Result<ExitWatch> ExitWatch::Open(long long pid) {
  // The upper bound keeps the cast to pid_t from naming a different process: 4294967297 would
  // otherwise turn into 1.
  if (pid <= 0 || pid > INT_MAX) return Fail(std::string("pidfd_open: ") + std::strerror(ESRCH));
  // A pidfd is close-on-exec by its nature, so no program started later holds it.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return Fail(std::string("pidfd_open: ") + std::strerror(errno));
  return ExitWatch(static_cast<std::intptr_t>(fd));
}

Result<bool> ExitWatch::Wait(std::chrono::milliseconds limit) {
  if (handle_ == kNoHandle) return Fail(std::string("poll: no process"));
  // The deadline is fixed once, so waits restarted after a signal share one limit and do not each
  // get a new one.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as no limit at all; 0 makes it check once and return.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    // A pidfd becomes readable when its process ends.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
  }
}

long long CurrentPid() { return ::getpid(); }

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink cuts a long path without an error, so a completely filled buffer may hold only part
  // of it and counts as a failure.
  if (static_cast<size_t>(n) >= buf.size()) return Fail(std::string("readlink /proc/self/exe: path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<ExitStatus> Process::Wait() {
  if (pid_ <= 0) return Fail(std::string("wait: process already waited for or released"));
  auto pid = static_cast<pid_t>(pid_);
  pid_ = -1;
  return waitPid(pid);
}

Status Process::Kill() {
  if (pid_ <= 0) return Fail(std::string("kill: process already waited for or released"));
  // The id is kept, because a killed child still has to be collected by Wait or Reap.
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) return Fail(std::string("kill: ") + std::strerror(errno));
  return {};
}

void Process::Reap() {
  if (pid_ <= 0) return;
  auto pid = static_cast<pid_t>(pid_);
  pid_ = -1;
  // The task holds nothing but the process id, so it may outlive every object of ours.
  std::thread([pid] { (void)waitPid(pid); }).detach();
}

}  // namespace vorn::platform::process
