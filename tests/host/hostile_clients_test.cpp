// The server edition against clients that hold connections open by the hundred or thousand:
// the real program, started under the limits a shell gives it, must keep serving through them
// and give back what they took once they are gone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/program.h"
#include "platform/fs/temp_dir_testing.h"

namespace {

using namespace vorn::hosttest;
namespace stdfs = std::filesystem;

// A value of /proc/<pid>/status in its own unit ("VmRSS" in KiB, "Threads"), -1 when absent.
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (stdfs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// The soft and hard limits of open files of a process.
std::pair<std::string, std::string> fileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// This test process's own soft limit raised as far as it goes; the number now in force.
rlim_t raiseOwnFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// A connection to 127.0.0.1:port that may stay silent, -1 when it could not be made.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{2, 0};  // a full queue would otherwise make connect wait for minutes
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections of the test, closed together.
struct Connections {
  std::vector<int> fds;
  ~Connections() { closeAll(); }
  void closeAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  // How many the server has closed (readable with nothing to read).
  int closedByPeer() const {
    int n = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++n;
    }
    return n;
  }
};

// Polls `check` every 50 ms until it holds or `limit` has passed; whether it held.
template <class F>
bool eventually(Clock::duration limit, F check) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms))
    if (check()) return true;
  return check();
}

bool answersHealth(int port) {
  return eventually(10s, [&] { return get(port, "/api/v1/health").find(R"("status":"ready")") != std::string::npos; });
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.created()); }

  // The server edition on a free loopback port after `ulimit <limits>` in the shell that
  // starts it.
  std::unique_ptr<Program> startServer(const std::string& limits) {
    std::string script = limits.empty() ? "exec \"$0\" \"$@\"" : "ulimit " + limits + " && exec \"$0\" \"$@\"";
    return std::make_unique<Program>(
        "/bin/sh", std::vector<std::string>{"-c", script, kServer, "--listen", "127.0.0.1:0", "--data-dir",
                                            tmp_.path() + "/data", "--no-browser"});
  }

  // Ends the program the orderly way; it must have run on without a word.
  void stop(Program& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(10s), 0);
    EXPECT_EQ(p.err(), "");
  }

  vorn::platform::fs::testing::TempDir tmp_{"vorn-hostile"};
};

TEST_F(HostileClients, SoftDescriptorLimitIsRaisedToTheHardOne) {
  auto p = startServer("-Sn 256");
  int port = startLinePort(p->firstLine());
  ASSERT_GT(port, 0) << p->err();
  auto [soft, hard] = fileLimits(p->pid());
  if (hard == "256") GTEST_SKIP() << "the hard limit here is no higher";
  EXPECT_EQ(soft, hard);
  stop(*p);
}

// More silent connections than the program has room for: it waits for room, refuses what it
// cannot take, and answers again once they are gone.
TEST_F(HostileClients, ServingOutlivesConnectionsBeyondTheLimits) {
  struct Case {
    const char* name;
    std::string limits;
    int connections;
    bool refuses;  // the program closes some connections it has no thread for
  };
  std::vector<Case> cases = {{"descriptors", "-n 256", 600, false}};
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory needs terabytes of address space
  cases.push_back({"address space", "-v 400000", 2000, true});
#endif
  const rlim_t room = raiseOwnFileLimit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (room < static_cast<rlim_t>(c.connections) + 100) {
      ADD_FAILURE() << "this test needs " << c.connections + 100 << " descriptors, the hard limit is " << room;
      continue;
    }
    auto p = startServer(c.limits);
    int port = startLinePort(p->firstLine());
    ASSERT_GT(port, 0) << p->err();

    Connections flood;
    for (int i = 0; i < c.connections; ++i) {
      int fd = dial(port);
      if (fd < 0) break;
      flood.fds.push_back(fd);
    }
    EXPECT_EQ(flood.fds.size(), static_cast<size_t>(c.connections));
    if (c.refuses) {
      EXPECT_TRUE(eventually(10s, [&] { return flood.closedByPeer() > 0; })) << "no connection was refused";
    } else {
      EXPECT_TRUE(eventually(10s, [&] { return openDescriptors(p->pid()) >= 250; }))
          << openDescriptors(p->pid()) << " descriptors open";
    }
    std::this_thread::sleep_for(300ms);  // a while at the limit, retrying
    ASSERT_FALSE(p->waitExit(0s)) << p->err();

    flood.closeAll();
    EXPECT_TRUE(answersHealth(port));
    stop(*p);
  }
}

// A burst of 5,000 kept-alive connections, each served once: what their threads took goes
// back to the system after they end.
TEST_F(HostileClients, MemoryOfABurstIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory in quarantine";
#endif
  constexpr int burst = 5000;
  if (raiseOwnFileLimit() < burst * 2 + 200) GTEST_SKIP() << "too few descriptors here for the burst";
  auto p = startServer("");
  int port = startLinePort(p->firstLine());
  ASSERT_GT(port, 0) << p->err();
  ASSERT_TRUE(answersHealth(port));
  const long threads = procStatus(p->pid(), "Threads");
  const long before = procStatus(p->pid(), "VmRSS");

  Connections held;
  const std::string request = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (int i = 0; i < burst; ++i) {
    int fd = dial(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    held.fds.push_back(fd);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  int answered = 0;
  auto end = Clock::now() + 60s;
  for (int fd : held.fds) {
    char buf[1024];
    pollfd pf{fd, POLLIN, 0};
    while (Clock::now() < end && ::poll(&pf, 1, 100) == 0) {
    }
    if (::recv(fd, buf, sizeof buf, 0) > 0 && std::string_view(buf, 12) == "HTTP/1.1 200") ++answered;
  }
  EXPECT_EQ(answered, burst);
  const long peak = procStatus(p->pid(), "VmRSS");

  held.closeAll();
  EXPECT_TRUE(eventually(20s, [&] { return procStatus(p->pid(), "Threads") <= threads; }))
      << procStatus(p->pid(), "Threads") << " threads";
  std::this_thread::sleep_for(500ms);
  const long after = procStatus(p->pid(), "VmRSS");
  std::cout << "resident KiB: before " << before << ", at the peak " << peak << ", after " << after << "\n";
  EXPECT_LE(after - before, (peak - before) / 2) << "before " << before << ", peak " << peak << ", after " << after;
  EXPECT_TRUE(answersHealth(port));
  stop(*p);
}

}  // namespace
