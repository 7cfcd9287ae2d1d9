#pragma once
// What the benchmarks against the local servers share: their settings from the environment, a
// median of wall-clock runs and the servers' own clients run quietly.
#ifdef _WIN32
#include "platform/os/windows/win32.h"
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace vorn::bench {

// The variable's value, or `fallback` when it is unset or empty.
inline std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// kB from /proc/self/status ("VmRSS", "VmHWM"); -1 when the line is missing.
inline long statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The process's peak resident memory so far, in MiB: on Windows its peak working set.
inline double peakMiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
#endif
}

inline double median(std::vector<double> t) {
  if (t.empty()) return 0;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

#ifndef _WIN32
// Runs a program found on PATH with its standard output to /dev/null; `extraEnv` ("NAME=value")
// is added to the environment, so a password never stands on a command line. True when it
// exits with 0.
inline bool runQuiet(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& e : extraEnv) envs.push_back(std::move(e));
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// psql running `query` in database `db` of the PostgreSQL test server (VORN_PG_*), its rows to
// /dev/null; `host` is a name or the server's socket folder. Ends the benchmark when it fails,
// since a comparison against a failed client is meaningless.
inline void psqlQuery(const std::string& host, const std::string& db, const std::string& query) {
  if (!runQuiet({"psql", "-X", "-q", "-At", "-h", host, "-p", env("VORN_PG_PORT"), "-U", env("VORN_PG_USER", "postgres"),
                 "-d", db, "-c", query},
                {"PGPASSWORD=" + env("VORN_PG_PASSWORD")})) {
    std::fprintf(stderr, "psql failed: %s\n", query.c_str());
    std::exit(1);
  }
}

// The same with mariadb and the MariaDB test server (VORN_MYSQL_*).
inline void mariadbQuery(const std::string& db, const std::string& query) {
  if (!runQuiet({"mariadb", "--no-defaults", "-B", "-N", "-h", env("VORN_MYSQL_HOST", "127.0.0.1"), "-P",
                 env("VORN_MYSQL_PORT"), "-u", env("VORN_MYSQL_USER", "root"), "-D", db, "-e", query},
                {"MYSQL_PWD=" + env("VORN_MYSQL_PASSWORD")})) {
    std::fprintf(stderr, "mariadb failed: %s\n", query.c_str());
    std::exit(1);
  }
}

#endif

// The time of one call of f, in milliseconds.
template <class F>
double timeMs(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The median time of `runs` calls of f, in milliseconds.
template <class F>
double medianMs(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(timeMs(f));
  return median(std::move(t));
}

// The median times of `runs` calls each of f and g, called in turn, so that a change in the
// shared machine's load falls on both sides of a comparison alike.
template <class F, class G>
std::pair<double, double> interleavedMediansMs(int runs, F&& f, G&& g) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(timeMs(f));
    b.push_back(timeMs(g));
  }
  return {median(std::move(a)), median(std::move(b))};
}

// Runs each of `cases` (benchmark name prefixes) in a process of its own, so that a peak memory
// counter is that case's alone; nullopt when the caller chose the cases itself (a filter or a
// listing), and the benchmarks are to run in this process. Otherwise the exit status.
template <std::size_t N>
inline std::optional<int> runCasesApart(int argc, char** argv, const char* const (&cases)[N]) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0 ||
        std::strncmp(argv[i], "--benchmark_list_tests", 22) == 0)
      return std::nullopt;
  int failed = 0;
  for (const char* name : cases) {
    std::fflush(stdout);
    std::string filter = std::string("--benchmark_filter=^") + name;
#ifdef _WIN32
    // The same program again, with the caller's arguments and the case's filter.
    wchar_t self[MAX_PATH];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self, selfLength) + L"\"";
    for (int i = 1; i <= argc; ++i) {
      std::string arg = i < argc ? argv[i] : filter;
      line += L" \"" + std::wstring(arg.begin(), arg.end()) + L"\"";  // ASCII options only
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD status = 1;
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      failed = 1;
      continue;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    if (!GetExitCodeProcess(pi.hProcess, &status) || status != 0) failed = 1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    const pid_t child = fork();
    if (child == 0) {
      std::vector<char*> args(argv, argv + argc);
      args.push_back(filter.data());
      args.push_back(nullptr);
      execv("/proc/self/exe", args.data());
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      failed = 1;
#endif
  }
  return failed;
}

}  // namespace vorn::bench
