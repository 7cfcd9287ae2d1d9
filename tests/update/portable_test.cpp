/*
 * Runs the portable update with real processes: copies of one fake binary, told apart by the text
 * at their end, play the old program, its helper and the new release. A prepared folder holds the
 * target and a work directory with what the helper reads, and the helper is then started as a
 * child process. The tests judge it by exit code, output, the files it leaves and a log that each
 * started fake appends to. The remaining tests call the update functions directly, for the
 * refusals and for the format of the plan.
 */
#include "update/portable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/crypto/hash.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/process/process.h"
#include "platform/text/encoding.h"
#include "support/release_channel.h"

// POSIX leaves this declaration to the program. runHelper reads it to pass the test's own
// environment on.
extern char** environ;

namespace vorn::update {
namespace {

namespace fs = platform::fs;
namespace process = platform::process;
using namespace std::chrono_literals;

// The binary is read once and kept; a missing file ends the test program here. The fake looks for
// the last "FAKEMODE=" in its own file, so the tail has to come at the very end, after the copy of
// that text which the program contains as a literal. Different modes also give different bytes,
// which is how the tests tell the programs apart.
std::string fakeWith(const std::string& mode) {
  static const std::string binary = *fs::ReadFile(VORN_PORTABLE_FAKE);
  return binary + "\nFAKEMODE=" + mode + "\n";
}

void writeFile(const std::string& path, const std::string& data, bool executable = false) {
  // Both ways of creating refuse a path that exists, so each file can be written only once. A
  // failed ASSERT leaves this function only; the calling test goes on.
  auto f = executable ? fs::CreateExclusiveExecutable(path) : fs::CreateExclusive(path);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->Write(data));
  ASSERT_TRUE(f->Close());
}

int modeOf(const std::string& path) {
  struct stat st {};
  // -1 stands for a file that cannot be examined and equals no real mode, so a missing file fails
  // the comparison.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// One prepared update, the way the parent leaves it: the old program as the target, a work
// directory beside it with the helper copy, the candidate, the plan and a signed manifest for
// the portable win7 program.
struct Prepared {
  // The members are initialised in the order they are declared, and later ones use earlier ones:
  // every path is built from `tmp`, and `channel` is built from `newBytes`. Keep that order when
  // adding members.
  fs::testing::TempDir tmp{"vorn-portable"};
  std::string dir = tmp.path();
  std::string target = dir + "/vorn";
  // Work directories are recognised by this name prefix and by lying beside the program; the ready
  // mark test covers both conditions.
  std::string work = dir + "/.vorn-apply-42";
  std::string log = dir + "/started.log";
  std::string oldBytes = fakeWith("old");
  std::string newBytes;
  testsupport::Channel channel;

  explicit Prepared(const std::string& candidateMode)
      : newBytes(fakeWith(candidateMode)), channel(platform::time::Now(), newBytes) {
    writeFile(target, oldBytes, true);
    EXPECT_TRUE(fs::MakeDir(work));
    // The "helper" tail selects no behaviour: the marker argument makes a program the helper
    // before its mode is read.
    writeFile(work + "/vorn-helper.exe", fakeWith("helper"), true);
    writeFile(work + "/candidate.exe", newBytes, true);
    writeFile(work + "/manifest.json", channel.signedDocument());
  }

  // Kept apart from the constructor because the parent's process id is known only once it runs.
  // The digest is taken from `oldBytes` and not from the file, so a target that changes later no
  // longer matches the plan.
  void writePlan(long long parentPID) {
    portablePlan plan{target, parentPID, "win7", "stable", "1.0.5", platform::crypto::SHA256Hex(oldBytes)};
    writeFile(work + "/plan.json", *platform::json::Marshal(plan));
  }
  std::string key() const { return platform::text::HexEncode(channel.key.PublicKey()); }
  std::string read(const std::string& path) const {
    auto r = fs::ReadFile(path);
    // Any failure to read gives this text, so that a missing file shows up as a failed comparison
    // and not as an exception.
    return r ? *r : "<missing>";
  }
};

struct HelperRun {
  // Stays -1 when the program could not be started or waited for, which matches neither exit code
  // the tests expect.
  int code = -1;
  std::string out;
  std::chrono::milliseconds took{};
};

HelperRun runHelper(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& outFile) {
  process::StartOptions options;
  // Starts from the test's whole environment and adds the settings of this run at the end.
  options.Env = std::vector<std::string>();
  for (char** p = environ; *p; ++p) options.Env->push_back(*p);
  options.Env->insert(options.Env->end(), env.begin(), env.end());
  options.Stdout = outFile;
  // The measured time runs from the start to the end of the helper, so it includes the helper's
  // wait for the parent.
  auto begin = std::chrono::steady_clock::now();
  auto proc = process::Start(exe, args, options);
  EXPECT_TRUE(proc) << proc.error().message();
  HelperRun r;
  if (!proc) return r;
  auto status = proc->Wait();
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  r.code = status ? status->Code : -1;
  r.out = fs::ReadFile(outFile).value_or("");
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

// Waits a little for a program the helper restarted to log its start.
std::string logAfter(const Prepared& p, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  std::string text;
  // Reads at least once and returns as soon as "old" appears. When no restart is expected the
  // whole wait passes, which gives an unwanted one time to show.
  do {
    text = fs::ReadFile(p.log).value_or("");
    if (text.find("old") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return text;
}

// The defaults describe an update that succeeds; each row names only what differs from that, and
// the outcome.
struct Case {
  const char* name = "";
  std::string candidate = "ready";
  // The parent's life: it ends soon, never, or rewrites the target before it ends.
  enum { Ends, Never, ChangesTarget } parent = Ends;
  std::function<std::vector<std::string>(Prepared&)> args = nullptr;  // the helper's; nullptr: the normal ones
  std::string runFrom = "";  // "" the work directory's copy
  std::string buildKey = "";  // "" the manifest's key
  bool holdLock = false;
  int readyMs = 5000;
  std::string want;        // the helper's error, or "" for success
  bool wantsResult = true;  // whether "result" is written
  std::string targetIs = "";  // "old", "new" or "changed"
  bool restarted = false;  // the old program was started again
};

// Each row starts a shell in the role of the parent, writes the plan with its process id and runs
// the helper to its end. It then checks the exit code, the result file, the target's bytes and
// whether the old program was started again.
TEST(PortableHelper, JobOutcomes) {
  const std::vector<Case> cases = {
      {.name = "installs and the new program is ready", .want = "", .targetIs = "new"},
      {.name = "marker with two arguments",
       .args = [](Prepared& p) { return std::vector<std::string>{std::string(HelperMarker), p.work}; },
       .want = "更新助手参数无效", .wantsResult = false, .targetIs = "old"},
      {.name = "run from outside the work directory", .runFrom = "outside", .want = "更新助手路径无效",
       .wantsResult = false, .targetIs = "old"},
      {.name = "a valid key that is not the build's", .buildKey = "other", .want = "更新助手的校验公钥无效",
       .targetIs = "old"},
      {.name = "a second helper", .holdLock = true, .want = "该程序已有更新助手在运行", .targetIs = "old"},
      {.name = "the parent never ends", .parent = Case::Never, .want = "程序仍在运行，更新未安装",
       .targetIs = "old"},
      {.name = "the target changed after acceptance", .parent = Case::ChangesTarget,
       .want = "当前程序文件已变化，更新未安装", .targetIs = "changed"},
      {.name = "the new program exits at once", .candidate = "exit", .readyMs = 20000,
       .want = "新版本未通过启动检查，已恢复旧程序", .targetIs = "old", .restarted = true},
      {.name = "the new program is never ready", .candidate = "hang", .readyMs = 400,
       .want = "新版本未通过启动检查，已恢复旧程序", .targetIs = "old", .restarted = true},
      {.name = "the move back fails", .candidate = "sabotage",
       .want = "新版本启动失败且恢复旧程序失败，旧程序备份位于 ", .targetIs = "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p(c.candidate);
    // "exec" replaces the shell, so the later Kill reaches the sleeping process itself. The
    // changing parent appends one "x" to the target after 0.3 seconds, when the plan already holds
    // the old digest.
    std::vector<std::string> parentArgs =
        c.parent == Case::Never           ? std::vector<std::string>{"-c", "exec sleep 30"}
        : c.parent == Case::ChangesTarget ? std::vector<std::string>{"-c", "sleep 0.3; printf x >> " + p.target}
                                          : std::vector<std::string>{"-c", "sleep 0.3"};
    auto parent = process::Start("/bin/sh", parentArgs);
    ASSERT_TRUE(parent);
    p.writePlan(parent->Pid());
    // The lock has to be held while the helper runs, so it lives in this variable until the end of
    // the row.
    std::optional<std::shared_ptr<TargetLock>> held;
    if (c.holdLock) held = *lockTarget(p.target);

    std::string helper = p.work + "/vorn-helper.exe";
    if (c.runFrom == "outside") {
      helper = p.dir + "/vorn-helper.exe";
      // The same bytes as the proper helper; only the folder it runs from is different.
      writeFile(helper, fakeWith("helper"), true);
    }
    // After the marker come the work directory and the key. What follows is handed to the program
    // that the helper starts, and the fake takes its first argument as the log file.
    std::vector<std::string> args =
        c.args ? c.args(p) : std::vector<std::string>{std::string(HelperMarker), p.work, p.key(), p.log};
    // A well-formed key of another pair, so the refusal is about the mismatch and not about the
    // format.
    testsupport::TestSigningKey other;
    std::string buildKey = c.buildKey.empty() ? p.key() : platform::text::HexEncode(other.PublicKey());
    // 1500 ms is ample for a parent that ends after 0.3 seconds and runs out for the one that
    // sleeps for 30.
    HelperRun r = runHelper(helper, args,
                      {"FAKE_BUILD_KEY=" + buildKey, "FAKE_PARENT_MS=1500", "FAKE_READY_MS=" + std::to_string(c.readyMs)},
                      p.dir + "/helper.out");
    (void)parent->Kill();
    (void)parent->Wait();

    if (c.want.empty()) {
      EXPECT_EQ(r.code, 0) << r.out;
    } else {
      EXPECT_EQ(r.code, 1);
      // Only the beginning is compared, because the message about a failed move back goes on with
      // the backup's location.
      EXPECT_TRUE(r.out.starts_with(c.want)) << r.out;
    }
    // Refusals of the arguments or of the helper's own path leave no result file. Every other
    // outcome is also written to the work directory, with the same text as the error.
    if (c.wantsResult) {
      EXPECT_TRUE(p.read(p.work + "/result").starts_with(c.want.empty() ? std::string(InstalledText) : c.want))
          << p.read(p.work + "/result");
    } else {
      EXPECT_EQ(p.read(p.work + "/result"), "<missing>");
    }
    std::string target = p.read(p.target);
    const std::string& expected = c.targetIs == "new" ? p.newBytes : p.oldBytes;
    // Compared inside EXPECT_TRUE so that a failure does not print two whole binaries.
    EXPECT_TRUE(target == (c.targetIs == "changed" ? p.oldBytes + "x" : expected)) << "target is not " << c.targetIs;
    std::string log = logAfter(p, c.restarted ? 2000ms : 300ms);
    // A restarted old program must not see the ready variable, since it is not the one being
    // tested for readiness. After a failed move back there is no old program left to start, so
    // nothing may be logged for it.
    EXPECT_EQ(log.find("old ready-variable=unset") != std::string::npos, c.restarted) << log;
    // The backup equals the old program wherever one was made and moved back nowhere.
    if (c.want.empty()) {
      EXPECT_TRUE(p.read(p.work + "/previous.exe") == p.oldBytes);
      EXPECT_NE(log.find("ready ready-variable=set"), std::string::npos) << log;
      EXPECT_EQ(modeOf(p.work + "/previous.exe"), 0700);
      EXPECT_EQ(modeOf(p.target), 0700);  // the candidate, moved into place
      EXPECT_EQ(modeOf(p.work + "/accepted"), 0600);
      EXPECT_EQ(modeOf(p.work + "/ready"), 0600);
    }
    // This row allows 20 seconds for readiness. Ending in under 10 shows that the helper notices
    // the program's exit and does not sit out the wait.
    if (c.candidate == "exit") {
      EXPECT_LT(r.took, 10000ms);
    }
  }
}

// The old program installs a staged release through its own helper and ends; the helper
// replaces it and the new program passes the ready check.
TEST(PortableUpdate, OldProgramToNewThroughItsHelper) {
  Prepared p("ready");
  ASSERT_TRUE(fs::MakeDir(p.dir + "/staging"));
  const std::string staged = p.dir + "/staging/release";
  // Written without the executable bit, as staging leaves a release. The update has to make its
  // own copy runnable.
  writeFile(staged, p.newBytes);
  // Runs the old program itself, which verifies the manifest, starts its helper and ends. The work
  // directory from Prepared serves only as the place of the manifest here.
  HelperRun r = runHelper(p.target, {p.log},
                          {"FAKE_BUILD_KEY=" + p.key(), "FAKE_INSTALL_MANIFEST=" + p.work + "/manifest.json",
                           "FAKE_INSTALL_STAGED=" + staged},
                          p.dir + "/old.out");
  ASSERT_EQ(r.code, 0) << r.out;
  // Means only that the update was handed over. The target is replaced after this process has
  // ended, so the result has to be waited for below.
  EXPECT_EQ(r.out, "accepted");

  std::string work;
  for (const auto& e : std::filesystem::directory_iterator(p.dir)) {
    std::string name = e.path().filename().string();
    // The update makes a work directory of its own beside the target; the prepared one has the
    // same prefix and has to be left out.
    if (name.starts_with(".vorn-apply-") && e.path().string() != p.work) work = e.path().string();
  }
  ASSERT_FALSE(work.empty());
  EXPECT_EQ(modeOf(work), 0700);
  // The 20 seconds are only an upper limit: the loop ends as soon as the result file exists.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(work + "/result") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.read(work + "/result"), InstalledText);
  EXPECT_TRUE(p.read(p.target) == p.newBytes);
  EXPECT_TRUE(p.read(work + "/previous.exe") == p.oldBytes);
  // The helper is a copy of the old program, so the replacing is done by the version already
  // installed and not by the release.
  EXPECT_TRUE(p.read(work + "/vorn-helper.exe") == p.oldBytes);
  for (const char* name : {"vorn-helper.exe", "previous.exe"}) EXPECT_EQ(modeOf(work + "/" + name), 0700) << name;
  for (const char* name : {"plan.json", "manifest.json", "accepted", "ready"})
    EXPECT_EQ(modeOf(work + "/" + name), 0600) << name;
  portablePlan plan;
  ASSERT_TRUE(decodeJSON(p.read(work + "/plan.json"), plan));
  EXPECT_EQ(plan.Target, p.target);
  EXPECT_EQ(plan.PreviousSHA256, platform::crypto::SHA256Hex(p.oldBytes));
  // Exactly one start of each program: the old one without the ready variable, the new one with
  // it, and no restart of the old one.
  EXPECT_EQ(p.read(p.log), "old ready-variable=unset\nready ready-variable=set\n");
  std::this_thread::sleep_for(600ms);  // the new program lingers that long, then ends
}

// A release for another edition or system is installed by other means; nothing is prepared.
TEST(PortableUpdate, OnlyAPortableWindowsProgramReplacesItself) {
  testsupport::Channel c(platform::time::Now());
  Artifact& a = c.m.Artifacts[0];
  a.Kind = "server";
  a.OS = "linux";
  a.Arch = "amd64";
  // File name and path are derived from the changed kind, system and architecture, so the manifest
  // stays consistent. It is signed only after these changes, and cfg.Kind matches it, so
  // verification offers the release and the refusal is left to StartPortableUpdate.
  a.Filename = *artifactFilename("Vorn2", "1.1.0", "server", "linux", "amd64");
  a.Path = ReleasePathForChannel("stable", "1.1.0", a.Filename);
  c.cfg.Kind = "server";
  auto release = c.cfg.VerifyManifest(c.signedDocument());
  ASSERT_TRUE(release && *release) << (release ? "nothing newer" : release.error().message());
  // The staged file does not exist, yet the error is about the platform: that check comes before
  // the file is looked at.
  Status st = (*release)->StartPortableUpdate("/nonexistent/staged", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "此发行文件应交给对应平台安装");
}

TEST(PortableHelper, NotTheHelperWithoutTheMarker) {
  // The marker has to be the whole first argument, so the last list, with an "x" in front, is an
  // ordinary start. Such a start is reported as success with the value false, which lets the
  // program carry on.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--listen", "127.0.0.1:0"},
                           std::vector<std::string>{"x--vorn-update-helper", "/tmp/.vorn-apply-1", "00"}}) {
    auto handled = HandlePortableUpdate(args, "");
    ASSERT_TRUE(handled);
    EXPECT_FALSE(*handled);
  }
}

TEST(PortableReadyMark, RefusesFilesOutsideAWorkDirectory) {
  fs::testing::TempDir tmp;
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  // The ready file has to lie in a work directory beside the running program, so the row with the
  // wrong file name uses this folder to be wrong in that one point only.
  const std::string beside = fs::DirName(*exe);
  struct {
    const char* name;
    std::string value;
    std::string want;
  } cases[] = {
      {"not set", "", ""},
      {"folder not a work directory", tmp.path() + "/ready", "更新启动回执路径无效"},
      {"not named ready", beside + "/.vorn-apply-7/done", "更新启动回执路径无效"},
      {"relative", ".vorn-apply-7/ready", "更新启动回执路径无效"},
      {"work directory of another program", tmp.path() + "/.vorn-apply-7/ready", "更新启动回执不属于当前程序"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("VORN_UPDATE_READY_FILE", c.value.c_str(), 1);
    Status st = MarkReady();
    // An empty variable counts as not set: a program that was not started by a helper has nothing
    // to mark, and that is a success.
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  ::unsetenv("VORN_UPDATE_READY_FILE");
}

TEST(PortablePlan, ReadStrictlyAndWrittenCompactly) {
  // The fields are given by position: target, parent id, kind, channel, previous version and its
  // digest. The empty channel is left out of the JSON below.
  portablePlan plan{"/opt/vorn/vorn", 12, "desktop", "", "1.0.5", std::string(64, 'a')};
  EXPECT_EQ(*platform::json::Marshal(plan),
            R"({"target":"/opt/vorn/vorn","parentPID":12,"kind":"desktop","previousVersion":"1.0.5","previousSHA256":")" +
                std::string(64, 'a') + R"("})");
  portablePlan out;
  // An unknown key is refused, and so is a second value after the first one.
  EXPECT_FALSE(decodeJSON(R"({"target":"/x","parentPID":1,"extra":true})", out));
  EXPECT_FALSE(decodeJSON(R"({"target":"/x"} {})", out));
}

}  // namespace
}  // namespace vorn::update
