#pragma once
// The real program started as a user would, for the tests of the program as a whole: its
// standard output and error collected as they come, its exit status, and plain HTTP requests
// to its port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn::hosttest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string programPath(const char* env, const char* built) {
  const char* p = std::getenv(env);
  return p && *p ? p : built;
}
inline const std::string kDesktop = programPath("VORN_PROGRAM", VORN_PROGRAM);
inline const std::string kServer = programPath("VORN_SERVER_PROGRAM", VORN_SERVER_PROGRAM);

// The port after `prefix` in `line`, 0 unless the rest is a port number.
inline int portAfter(const std::string& line, const std::string& prefix) {
  if (!line.starts_with(prefix) || line.size() == prefix.size() || line.size() > prefix.size() + 5) return 0;
  for (size_t i = prefix.size(); i < line.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
  return std::stoi(line.substr(prefix.size()));
}

// A started program with its output collected as it comes.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = environment(env);
    auto argp = pointers(argv);
    auto envp = pointers(envv);
    int rc = ::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn " + path);
    readers_.emplace_back([this, fd = out[0]] { collect(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { collect(fd, err_); });
  }
  ~Program() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      waitExit(10s);
    }
    for (auto& t : readers_) t.join();
  }

  // The first line of standard output, empty when none came in time or the program ended.
  std::string firstLine(Clock::duration limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return out_.find('\n') != std::string::npos || outClosed_; });
    auto nl = out_.find('\n');
    return nl == std::string::npos ? "" : out_.substr(0, nl);
  }
  // The exit status (or 128 + the signal), nullopt when the program still runs after `limit`.
  std::optional<int> waitExit(Clock::duration limit) {
    if (status_) return status_;
    auto end = Clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Everything written so far; complete once the program has ended and its pipes are drained.
  std::string out() { return drained(out_); }
  std::string err() { return drained(err_); }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  }
  static std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string item = *e;
      std::string name = item.substr(0, item.find('='));
      bool replaced = false;
      for (const auto& x : extra) replaced |= x.substr(0, x.find('=')) == name;
      // Never let a test start inherit an update mark from outside.
      if (!replaced && name != "VORN_UPDATE_READY_FILE") env.push_back(item);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  void collect(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    if (&into == &out_) outClosed_ = true;
    ++closed_;
    cv_.notify_all();
  }
  std::string drained(const std::string& s) {
    std::unique_lock lock(mu_);
    if (status_) cv_.wait_for(lock, 5s, [&] { return closed_ == 2; });
    return s;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outClosed_ = false;
  int closed_ = 0;
  std::vector<std::thread> readers_;
};

// The port of a start line's URL, 0 when the line is not the start line.
inline int startLinePort(const std::string& line) { return portAfter(line, "Vorn " VORN_VERSION " http://127.0.0.1:"); }

// A plain HTTP/1.1 GET on 127.0.0.1; the socket stays open for the caller when `keep` is given.
inline std::string get(int port, const std::string& path, int* keep = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  [[maybe_unused]] auto n = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    reply.append(buf, static_cast<size_t>(got));
    if (keep && reply.find("\r\n\r\n") != std::string::npos) break;
  }
  if (keep)
    *keep = fd;
  else
    ::close(fd);
  return reply;
}

}  // namespace vorn::hosttest
