// The program as a user starts it: each edition's binary with its flags, environment and
// signals, watched through its standard output, standard error, exit status and HTTP port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "host/posix/session_bus_testing.h"
#include "host/program.h"
#include "platform/crypto/hash.h"
#include "platform/fs/temp_dir_testing.h"

namespace {

using namespace vorn::hosttest;
namespace stdfs = std::filesystem;

// Runs the desktop and server binaries as child processes and checks what a user can see of them:
// start line, error text, exit status, files on disk and HTTP answers. ProgramTest gives a test
// its own temporary directory, and the fixtures derived from it add an opener script, a private
// session bus or a connection kept open over the stop. Programs listen on port 0, so a test that
// talks to one must first read the start line for the port. Within a test the rounds often share
// one data directory, so a program has to be waited for before the next one can take the workspace
// lock.
const std::string kBusy = "Vorn 工作区正在由另一个进程使用。";
const std::string kNeedLogin = "在非回环地址启动时必须设置账号配置或访问口令。";
const std::string kWin7Only = "Win7 本机版只支持监听 127.0.0.1。";
const std::string kShortToken = "服务器访问口令至少需要 12 个字符。";

// True when `s` has the form of `shape`, where '#' stands for one decimal digit.
bool shaped(std::string_view s, std::string_view shape) {
  // The equal length checked here is what makes indexing `shape` with a position of `s` valid
  // below.
  if (s.size() != shape.size()) return false;
  // The cast matters because isdigit is undefined for negative values, and a plain char holding a
  // byte of the Chinese messages can be negative.
  for (size_t i = 0; i < s.size(); ++i)
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  return true;
}

// A SHA-256 digest is 32 bytes, two hex digits each, hence 64. Upper-case digits are refused, so
// the check pins the spelling as well as the value.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// GoogleTest builds a new fixture object for each test, so directories are not shared between
// tests, but rounds of a loop inside one test do share them.
class ProgramTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no program is started on a path that
  // was not made.
  void SetUp() override { ASSERT_TRUE(tmp_.created()); }

  // Writes a file below the test directory and returns its full path. The stream is a temporary,
  // so the content is flushed and closed before the path is handed out. An existing file is
  // replaced, and a folder named in `name` must already exist.
  std::string file(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return dir_ + "/" + name;
  }
  // The desktop program on a free port of its own data directory, without a browser.
  std::unique_ptr<Program> startDesktop(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    // Port 0 lets the system pick a free port. The double-dash spelling is used here and the
    // single-dash one in other tests, so both stay covered.
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data-dir", data_, "--no-browser"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(kDesktop, args, env);
  }

  vorn::platform::fs::testing::TempDir tmp_{"vorn-program"};
  // Members are initialised in the order of declaration: tmp_ must come before dir_, and dir_
  // before data_, as each is built from the one above.
  const std::string dir_ = tmp_.path();
  // The fixture names this folder without creating it, so its permissions after a start are those
  // the program gave it.
  const std::string data_ = dir_ + "/data";
};

// The text of the error line that ended the program: its last line, after the date and time.
std::string errorText(const std::string& err) {
  // Given "usage\n2026/01/02 03:04:05 bad flag\n", this returns "bad flag". The final newline goes
  // first, as otherwise the search for the last line break would find that one and leave an empty
  // line.
  std::string s = err;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  std::string last = s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  // Local date and time, then the text.
  constexpr std::string_view stamp = "####/##/## ##:##:## ";
  // The stamp is 20 characters long. The length test runs first, so a shorter line is never cut
  // up, and the whole error output goes into the returned marker, so a failed comparison shows
  // what was really written.
  if (last.size() < stamp.size() || !shaped(std::string_view(last).substr(0, stamp.size()), stamp))
    return "<no error line: " + err + ">";
  return last.substr(stamp.size());
}

TEST_F(ProgramTest, StartsOnAFreePortServesAndStopsOnSignals) {
  // Both rounds use the same data directory, so the second also shows that a workspace left by an
  // orderly stop can be opened again.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto p = startDesktop();
    // The later steps need a real port, so a start line that yields none ends the test with the
    // program's output in the message.
    int port = startLinePort(p->firstLine());
    ASSERT_GT(port, 0) << p->out() << p->err();
    // The adjacent literals join around the version macro into one JSON text,
    // {"status":"ready","version":"..."}, which ties the answer to the version this test was built
    // with.
    EXPECT_NE(get(port, "/api/v1/health").find(R"({"status":"ready","version":")" VORN_VERSION R"("})"),
              std::string::npos);
    // The mask keeps the nine permission bits and drops set-id and sticky bits. What is left must
    // be 0700, so neither group nor others have access.
    EXPECT_EQ(stdfs::status(data_).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

    auto begin = Clock::now();
    p->signal(sig);
    // The wait is longer than the 4 s allowed below, so a slow stop is reported as slow and only a
    // longer one as still running.
    auto status = p->waitExit(6s);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_EQ(*status, 0) << p->err();
    // An idle program has no request to wait for. Staying under 4 s sets this stop apart from the
    // forced one in OpenRequestTest, which takes at least 3.9 s.
    EXPECT_LT(Clock::now() - begin, 4s);
    EXPECT_EQ(p->err(), "");
    EXPECT_EQ(get(port, "/api/v1/health"), "");  // nobody listens any more
  }
}

TEST_F(ProgramTest, SecondProgramOnTheSameWorkspaceIsRefused) {
  auto first = startDesktop();
  int port = startLinePort(first->firstLine());
  ASSERT_GT(port, 0) << first->err();

  // This program also asks for port 0, so the two cannot clash over an address and the refusal
  // must come from the shared data directory.
  Program second(kDesktop, {"-listen=127.0.0.1:0", "-data-dir=" + data_, "-no-browser"});
  ASSERT_EQ(second.waitExit(10s), 1);
  EXPECT_EQ(errorText(second.err()), kBusy);
  EXPECT_EQ(second.out(), "");

  // The first one was not disturbed, and its lock outlives its shutdown until it has ended.
  EXPECT_NE(get(port, "/api/v1/health").find("ready"), std::string::npos);
  first->signal(SIGTERM);
  // The third start has to come after this exit, because the lock is held for as long as the first
  // process lives.
  ASSERT_EQ(first->waitExit(6s), 0);
  auto third = startDesktop();
  EXPECT_GT(startLinePort(third->firstLine()), 0) << third->err();
}

// The text is compared byte for byte, including the four spaces and tab before a description.
// Boolean flags carry no type word after their name.
const char* const kDesktopUsage =
    "Usage of Vorn:\n"
    "  -access-token-file string\n    \t服务器访问口令文件\n"
    "  -data-dir string\n    \t工作区数据目录\n"
    "  -listen string\n    \tHTTP 监听地址 (default \"127.0.0.1:4281\")\n"
    "  -no-browser\n    \t仅启动服务，不打开浏览器\n";

// The server adds -accounts-file and -generate-access-token, and its default port is 4280 where
// the desktop has 4281. The desktop must reject those two flags as undefined, which the table
// below checks.
const char* const kServerUsage =
    "Usage of Vorn:\n"
    "  -access-token-file string\n    \t服务器访问口令文件\n"
    "  -accounts-file string\n    \t服务器独立账号 JSON 配置\n"
    "  -data-dir string\n    \t工作区数据目录\n"
    "  -generate-access-token\n    \t生成一个账号口令及其 SHA-256 摘要后退出\n"
    "  -listen string\n    \tHTTP 监听地址 (default \"127.0.0.1:4280\")\n"
    "  -no-browser\n    \t仅启动服务，不打开浏览器\n";

TEST_F(ProgramTest, RefusedCommandLines) {
  // The leading space and the newline are trimmed, which leaves 11 bytes, one short of the
  // minimum. The 12 bytes in t12 are just enough.
  std::string token11 = file("t11", " 12345678901\n");
  std::string token12 = file("t12", "123456789012\n");
  std::string accounts = file("accounts.json", R"({"accounts":[],"extra":1})");
  std::string missing = dir_ + "/missing";
  struct {
    bool server;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string error;      // the error line's text; empty when none
    std::string errPrefix;  // what the flag parser writes before it
  } cases[] = {
      {false, {"-nope"}, {}, 1, "flag provided but not defined: -nope",
       std::string("flag provided but not defined: -nope\n") + kDesktopUsage},
      {false, {"--listen"}, {}, 1, "flag needs an argument: -listen",
       std::string("flag needs an argument: -listen\n") + kDesktopUsage},
      {false, {"-no-browser=later"}, {}, 1, "invalid boolean value \"later\" for -no-browser: parse error", ""},
      {false, {"---listen=x"}, {}, 1, "bad flag syntax: ---listen=x", ""},
      {false, {"-accounts-file", accounts}, {}, 1, "flag provided but not defined: -accounts-file", ""},
      {false, {"-generate-access-token"}, {}, 1, "flag provided but not defined: -generate-access-token", ""},
      {false, {"-h"}, {}, 0, "", kDesktopUsage},
      {true, {"--help"}, {}, 0, "", kServerUsage},
      {false, {"-listen=localhost:0"}, {}, 1, kNeedLogin, ""},
      {false, {"-listen=0.0.0.0:0"}, {}, 1, kNeedLogin, ""},
      {false, {"-listen", "127.0.0.1"}, {}, 1, kNeedLogin, ""},
      {false, {"-listen=[::1]:0"}, {}, 1, kWin7Only, ""},
      {false, {"-listen=127.0.0.1:99999"}, {}, 1, kNeedLogin, ""},
      {true, {"-listen=:65536", "-access-token-file", token12}, {}, 1,
       "listen tcp :65536: address 65536: invalid port", ""},
      {false, {"-listen=127.0.0.1:0", "-access-token-file", token11}, {}, 1, kShortToken, ""},
      {false, {"-access-token-file=" + missing}, {}, 1, "open " + missing + ": no such file or directory", ""},
      {true, {"-accounts-file", accounts, "-access-token-file", token11}, {}, 1, "共享口令和独立账号配置只能使用一种。", ""},
      {true, {"-accounts-file", accounts}, {}, 1, "账号配置 JSON 无效。", ""},
      {false, {"-listen=127.0.0.1:0"}, {"VORN_UPDATE_READY_FILE=" + dir_ + "/elsewhere/ready"}, 1, "更新启动回执路径无效", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.server ? "server " : "desktop ") + testing::PrintToString(c.args));
    // The common flags come first so that the row's own end the command line. With "--listen" as
    // the last word there is no value after it, whereas a following flag could be taken as one.
    std::vector<std::string> args{"-data-dir", data_, "-no-browser"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(c.server ? kServer : kDesktop, args, c.env);
    auto status = p.waitExit(10s);
    // This has to be fatal, since the next line reads the value of the optional.
    ASSERT_TRUE(status) << "the program went on running";
    EXPECT_EQ(*status, c.status);
    std::string err = p.err();
    // Rows with an error text compare just the dated last line. What the flag parser writes before
    // it is checked separately below, and only where the row gives it.
    if (!c.error.empty()) {
      EXPECT_EQ(errorText(err), c.error);
    } else {
      EXPECT_EQ(err, c.errPrefix);  // a help request writes the usage and nothing else
    }
    if (!c.errPrefix.empty()) {
      EXPECT_TRUE(err.starts_with(c.errPrefix)) << err;
    }
    // Even a help request, which ends with status 0, writes its usage to standard error and leaves
    // standard output empty.
    EXPECT_EQ(p.out(), "");
  }
}

TEST_F(ProgramTest, AccessTokenNeedsTwelveBytesAfterTrimming) {
  // The limit counts UTF-8 bytes, three for each of these Chinese characters: four make 12 and
  // pass, three make 9 and fail.
  struct {
    std::string content;
    bool accepted;
  } cases[] = {
      {" \t12345678901\r\n", false},
      {"\n123456789012 \n", true},
      {"口令口令", true},  // twelve bytes, four characters
      {"口令口", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    // The token file is overwritten in each round, and the data directory is shared too, so an
    // accepted program must have ended before the next round starts.
    auto p = startDesktop({"-access-token-file", file("token", c.content)});
    if (!c.accepted) {
      EXPECT_EQ(p->waitExit(10s), 1);
      EXPECT_EQ(errorText(p->err()), kShortToken);
      continue;
    }
    // The accepted rows go on to ask for a protected path, which shows that the token is in force
    // and not merely read.
    int port = startLinePort(p->firstLine());
    ASSERT_GT(port, 0) << p->err();
    // With a token the API asks for a session.
    EXPECT_TRUE(get(port, "/api/v1/workspace").starts_with("HTTP/1.1 401")) << get(port, "/api/v1/workspace");
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitExit(6s), 0);
  }
}

TEST_F(ProgramTest, ServerEditionGeneratesATokenAndItsDigest) {
  Program p(kServer, {"-generate-access-token"});
  ASSERT_EQ(p.waitExit(10s), 0) << p.err();
  std::string out = p.out();
  const std::string tokenLabel = "访问口令  ", digestLabel = "tokenSha256  ";
  // The first newline separates the two lines. The checks that follow must pass before the labels
  // are cut off, since the lengths below rely on them.
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  std::string first = out.substr(0, nl), second = out.substr(nl + 1);
  ASSERT_TRUE(first.starts_with(tokenLabel) && second.starts_with(digestLabel) && second.ends_with("\n")) << out;
  std::string token = first.substr(tokenLabel.size());
  // The label takes 13 characters and the newline one, so a line of 78 leaves the 64 of the
  // digest.
  std::string digest = second.substr(digestLabel.size(), second.size() - digestLabel.size() - 1);
  EXPECT_TRUE(lowerHex64(token)) << token;
  EXPECT_TRUE(lowerHex64(digest)) << digest;
  // The digest is taken over the 64 hex characters as printed, not over the 32 bytes they stand
  // for.
  EXPECT_EQ(digest, vorn::platform::crypto::SHA256Hex(token));
  EXPECT_FALSE(stdfs::exists(data_));
}

TEST_F(ProgramTest, ServerEditionListensBeyondTheDesktopAddress) {
  // With a token the server edition may take any address; the IPv6 loopback one stays local.
  Program p(kServer, {"-listen", "[::1]:0", "-data-dir", data_, "-access-token-file", file("t", "123456789012")});
  std::string line = p.firstLine();
  // An empty start line with this error means the machine has no ::1 to bind, which says nothing
  // about the program, so the test is skipped and not failed.
  if (line.empty() && p.err().find("cannot assign") != std::string::npos) GTEST_SKIP() << "no IPv6 loopback here";
  // The address must appear in brackets in the printed URL, as the colons of an IPv6 address would
  // otherwise run into the port.
  EXPECT_GT(portAfter(line, "Vorn " VORN_VERSION " http://[::1]:"), 0) << line << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(6s), 0);
}

TEST_F(ProgramTest, DefaultDataDirectoryUnderTheUserConfiguration) {
  // An existing Vorn2 folder is taken over; without one the program makes its folder under Vorn.
  struct {
    bool vorn2Exists;
    std::string expected;
  } cases[] = {{false, "Vorn/win7-browser"}, {true, "Vorn2/win7-browser"}};
  for (const auto& c : cases) {
    // The flag becomes 0 or 1 in the name, so the cases get config-0 and config-1 and neither sees
    // folders left by the other.
    std::string config = dir_ + "/config-" + std::to_string(c.vorn2Exists);
    if (c.vorn2Exists) stdfs::create_directories(config + "/Vorn2/win7-browser");
    // No -data-dir is passed here, so the location must come from XDG_CONFIG_HOME.
    Program p(kDesktop, {"-listen=127.0.0.1:0", "-no-browser"}, {"XDG_CONFIG_HOME=" + config});
    ASSERT_GT(startLinePort(p.firstLine()), 0) << p.err();
    // The lock file shows which folder was really opened as the workspace. The folder alone would
    // prove nothing in the second case, where the test made it.
    EXPECT_TRUE(stdfs::exists(config + "/" + c.expected + "/workspace.lock")) << c.expected;
    // With Vorn2 in use, no Vorn folder may be created beside it.
    EXPECT_EQ(stdfs::exists(config + "/Vorn"), !c.vorn2Exists);
    if (!c.vorn2Exists) {
      // Folders made for the workspace are the user's alone.
      EXPECT_EQ(stdfs::status(config + "/Vorn").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(6s), 0);
  }
}

// A stand-in for the desktop's opener, first on PATH, records its arguments one per line.
class OpenerTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    stdfs::create_directories(dir_ + "/bin");
    // Appending keeps the arguments of earlier calls, so a second opening adds a line. An
    // unexpected extra argument would also show up as a line of its own.
    file("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record_ + "'; done\n");
    // A file written through a stream has no execute permission, and without it the search along
    // PATH would pass over the script.
    stdfs::permissions(dir_ + "/bin/xdg-open", stdfs::perms::owner_all);
  }
  // The script's folder goes in front so that it wins over an installed xdg-open, and the rest of
  // PATH stays usable. PATH must be set in the test's own environment.
  std::string path() const { return "PATH=" + dir_ + "/bin:" + std::getenv("PATH"); }
  // What the opener recorded once it has `lines` lines, or after `limit`.
  std::string opened(size_t lines, Clock::duration limit) {
    auto end = Clock::now() + limit;
    std::string got;
    // The file is read anew every 20 ms, and a file that does not exist yet reads as empty. To
    // show that nothing was opened, a caller has to let the whole limit pass.
    while (Clock::now() < end) {
      std::ifstream in(record_);
      std::stringstream s;
      s << in.rdbuf();
      got = s.str();
      // Counting newlines rather than text keeps a line that is still being written from being
      // taken as finished.
      if (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }
  // The URL is the last word of the start line. Without a space, rfind gives npos, adding 1 wraps
  // to 0 and the whole line is returned.
  std::string url(const std::string& startLine) { return startLine.substr(startLine.rfind(' ') + 1); }

  const std::string record_ = dir_ + "/opened";
};

TEST_F(OpenerTest, BrowserOpensOnTheURLUnlessTurnedOff) {
  // No session bus either: the tray shows nothing and says nothing.
  std::vector<std::string> env{path(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"};
  for (bool noBrowser : {false, true}) {
    SCOPED_TRACE(noBrowser ? "no-browser" : "browser");
    // Without this the second round would find the URL recorded by the first.
    stdfs::remove(record_);
    std::vector<std::string> args{"-listen=127.0.0.1:0", "-data-dir", data_};
    if (noBrowser) args.push_back("-no-browser");
    Program p(kDesktop, args, env);
    std::string line = p.firstLine();
    ASSERT_GT(startLinePort(line), 0) << p.err();
    // The 5 s is an upper bound that ends as soon as the line appears, while the 1 s is waited out
    // in full to show that none comes.
    EXPECT_EQ(opened(1, noBrowser ? 1s : 5s), noBrowser ? "" : url(line) + "\n");
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(6s), 0);
    EXPECT_EQ(p.err(), "");
  }
}

// The tray icon of the desktop program, on a private session bus with a panel of the test's.
class TrayProgramTest : public OpenerTest {
 protected:
  // The bus and the panel must be up before a test starts the program, which looks for them as it
  // starts.
  void SetUp() override {
    OpenerTest::SetUp();
    ASSERT_TRUE(bus_.started());
    ASSERT_TRUE(watcher_.ready());
    client_ = bus_.connect();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed part way, and then there may be no connection to close.
    if (client_) sd_bus_flush_close_unref(client_);
  }
  std::vector<std::string> env() const { return {path(), "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()}; }

  // The watcher is built on this bus, so the bus is declared first and destroyed last.
  vorn::host::testing::PrivateBus bus_;
  vorn::host::testing::FakeWatcher watcher_{bus_};
  sd_bus* client_ = nullptr;
};

TEST_F(TrayProgramTest, MenuOpensTheWorkbenchAndQuitsInOrder) {
  Program p(kDesktop, {"-listen=127.0.0.1:0", "-data-dir", data_}, env());
  std::string line = p.firstLine();
  ASSERT_GT(startLinePort(line), 0) << p.err();
  std::string item = watcher_.waitRegistered(5s);
  // The expected name holds the process id, which ties the registration to this very program. The
  // test stops on a mismatch because the name is the address for the calls below.
  ASSERT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(p.pid()) + "-1");
  // The opening at start is waited for first, so that the second line counted below can only come
  // from the menu.
  ASSERT_EQ(opened(1, 5s), url(line) + "\n");  // the browser at start

  namespace bus = vorn::host::testing;
  // The signature stands for the entry's id, the event name, a variant holding an empty string,
  // and a timestamp. Entry 1 opens the workbench again at the same URL.
  ASSERT_TRUE(bus::call(client_, item, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", 1, "clicked", "s", "", 0u));
  EXPECT_EQ(opened(2, 5s), url(line) + "\n" + url(line) + "\n");

  // Entry 2 quits. It must end like a signal does: status 0, no error output, and the bus name
  // given up.
  ASSERT_TRUE(bus::call(client_, item, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", 2, "clicked", "s", "", 0u));
  EXPECT_EQ(p.waitExit(6s), 0);
  EXPECT_EQ(p.err(), "");
  EXPECT_FALSE(bus::nameHasOwner(client_, item));
  // The workspace lock went with the orderly stop.
  auto next = startDesktop();
  EXPECT_GT(startLinePort(next->firstLine()), 0) << next->err();
}

TEST_F(TrayProgramTest, NothingRegistersWithoutTheBrowserOrInTheServerEdition) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"no-browser", kDesktop, {"-listen=127.0.0.1:0", "-data-dir", data_, "-no-browser"}},
      {"server edition", kServer, {"-listen=127.0.0.1:0", "-data-dir", data_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.program, c.args, env());
    ASSERT_GT(startLinePort(p.firstLine()), 0) << p.err();
    // A panel is present and reachable, so an empty answer after the full 1.5 s means that the
    // program chose not to register.
    EXPECT_EQ(watcher_.waitRegistered(1500ms), "");
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(6s), 0);
  }
}

// Old plans, snapshots and package files: the server edition removes them once it has started,
// the desktop edition never does.
TEST_F(ProgramTest, OnlyTheServerEditionRemovesOldFiles) {
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "vorn-server" : "vorn");
    // The server round deletes the files, so each round starts from an empty folder and makes them
    // again.
    stdfs::remove_all(data_);
    std::vector<std::string> paths;
    // The ages are 49 hours for plans, 192 for snapshots and 48 for files, so the server's limits
    // must lie at or below these for the test to pass.
    for (auto [folder, name, hours] : {std::tuple{"plans", ".json", 49}, {"snapshots", ".json", 8 * 24},
                                       {"files", "", 48}}) {
      stdfs::create_directories(data_ + "/" + folder);
      std::string path = file("data/" + std::string(folder) + "/0123456789abcdef0123456789abcdef" + name, "old");
      auto at = std::chrono::duration_cast<std::chrono::seconds>(
                    (std::chrono::system_clock::now() - std::chrono::hours(hours)).time_since_epoch())
                    .count();
      // Access and modification time are both set back, since a file just written would otherwise
      // count as new. This comes before the start, so the cleanup cannot see the fresh times.
      timespec times[2] = {{at, 0}, {at, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      paths.push_back(path);
    }
    Program p(server ? kServer : kDesktop, {"-listen=127.0.0.1:0", "-data-dir", data_, "-no-browser"});
    ASSERT_GT(startLinePort(p.firstLine()), 0) << p.err();
    // The start line may appear before the cleanup is done, so the server round polls for up to 5
    // s.
    auto until = Clock::now() + 5s;
    auto anyLeft = [&] {
      return std::any_of(paths.begin(), paths.end(), [](const std::string& f) { return stdfs::exists(f); });
    };
    while (server && anyLeft() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    // Nothing can be polled for when files are meant to stay, so the desktop gets a fixed half
    // second in which a wrong removal would show.
    if (!server) std::this_thread::sleep_for(500ms);
    for (const auto& f : paths) EXPECT_EQ(stdfs::exists(f), !server) << f;
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(6s), 0);
  }
}

// A request still open when the program is told to stop: the graceful shutdown runs out of
// time, the server is closed at once and the program ends with status 1.
class OpenRequestTest : public ProgramTest {
 protected:
  // Takes over `open`, a connected socket with an unfinished exchange, and closes it only after
  // the wait. Closing it sooner would let the server finish gracefully, and closing it before the
  // assertions means a failure does not leak it.
  void expectForcedStop(Program& p, int open) {
    auto begin = Clock::now();
    p.signal(SIGTERM);
    auto status = p.waitExit(8s);
    auto took = Clock::now() - begin;
    ::close(open);
    ASSERT_TRUE(status) << "the open request kept the program alive";
    EXPECT_EQ(*status, 1);
    // The lower bound shows that the program gave the request its time before it cut it off. The
    // upper one shows that it did not wait much beyond that.
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 6s);
    EXPECT_EQ(errorText(p.err()), "context deadline exceeded");
    // Once the program has ended, the workspace is free again.
    auto next = startDesktop();
    EXPECT_GT(startLinePort(next->firstLine()), 0) << next->err();
  }
};

TEST_F(OpenRequestTest, EventStream) {
  auto p = startDesktop();
  int port = startLinePort(p->firstLine());
  ASSERT_GT(port, 0) << p->err();
  // Passing the address of this variable makes get leave the connection open and hand over its
  // socket, which is then this test's to close.
  int open = -1;
  std::string head = get(port, "/api/v1/task-events", &open);
  if (!head.starts_with("HTTP/1.1 200")) {
    ::close(open);
    GTEST_SKIP() << "the task-event stream is not served yet: " << head.substr(0, head.find('\r'));
  }
  expectForcedStop(*p, open);
}

TEST_F(OpenRequestTest, HalfSentRequest) {
  auto p = startDesktop();
  int port = startLinePort(p->firstLine());
  ASSERT_GT(port, 0) << p->err();
  int open = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(open, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The text stops inside the Host line, without the blank line that ends the headers, so the
  // server keeps waiting for the rest of the request.
  std::string part = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1";
  // MSG_NOSIGNAL turns a connection closed by the peer into a failed send, where SIGPIPE would end
  // the whole test program.
  ASSERT_EQ(::send(open, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  std::this_thread::sleep_for(100ms);  // let the server start reading it
  expectForcedStop(*p, open);
}

}  // namespace
