// Retention over a real data directory: files made with chosen modification times, tasks put
// in the store as the runner leaves them, and the current time given to each pass.
#include "workbench/retention.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/text/unicode.h"
#include "workbench/guarded_write.h"
#include "workbench/task_server_test.h"

namespace vorn::workbench {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Clock = std::chrono::system_clock;

// A fixed time makes the ages exact and independent of when the test runs. It falls on a whole
// second, so file times set in seconds lose nothing.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'900'000'000));

// Runs passes directly against a started server's store. Tasks are written into the state by hand,
// which lets a test choose a status and a pending text without running anything.
class retention : public testing::taskServer {
 protected:
  void SetUp() override { start(); }
  repository& store() { return server_->workspaceStore(); }
  std::string data() const { return dir_->path() + "/data"; }

  // A file of `folder` whose modification time lies `age` before kNow.
  std::string file(const std::string& folder, const std::string& name, std::chrono::hours age) {
    std::string path = data() + "/" + folder + "/" + name;
    std::ofstream(path) << "x";
    // Comes after the write, which itself sets the time to the present. The stream is a temporary
    // and already closed here, so no late flush can undo the age.
    setAge(path, age);
    return path;
  }
  static void setAge(const std::string& path, std::chrono::hours age) {
#ifdef _WIN32
    std::error_code ec;
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::seconds>(kNow - age)), ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
#else
    auto at = std::chrono::duration_cast<std::chrono::seconds>((kNow - age).time_since_epoch()).count();
    timespec times[2] = {{at, 0}, {at, 0}};
    // The time is set on a link itself, not on its target. The link in the names test is thus old
    // in its own right, and its type alone spares it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
  }
  // Replaces a task of the same ID, so a test can move one task from status to status.
  void task(const std::string& id, const std::string& status, const std::string& pending = "") {
    std::lock_guard lock(store().mu);
    storedTask t;
    t.ID = id;
    t.Status = status;
    t.Owner = "local";
    t.Pending = pending;
    store().state.Tasks[id] = t;
  }
  void pass() { pruneTemporaryFiles(platform::Context::Background(), store(), kNow); }
  // Does not follow links, so a link counts as existing for itself, whatever became of its target.
  static bool exists(const std::string& path) { return stdfs::exists(stdfs::symlink_status(path)); }
  size_t count(const std::string& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(data() + "/" + folder)) ++n;
    return n;
  }
};

TEST_F(retention, AgesAndNames) {
  std::string outside = dir_->path() + "/outside";
  std::ofstream(outside) << "keep";
  // Named like a plan and later aged well past 48 hours, so it would be removed if links were
  // treated as files.
  std::string link = data() + "/plans/" + newID() + ".json";
  // Windows makes links only with a right that a test run seldom holds, and Wine makes none:
  // there the link's case stands only where the link could be made.
  std::error_code linkError;
  stdfs::create_symlink(outside, link, linkError);
#ifndef _WIN32
  ASSERT_FALSE(linkError) << linkError.message();
#endif
  if (!linkError) setAge(link, 100h);
  std::string folder = data() + "/files/" + newID();
  stdfs::create_directory(folder);
  struct Case {
    std::string path;
    bool removed;
  };
  // The pairs lie one hour on either side of each age: 48 for plans, 168 for snapshots, 24 for
  // packages. The temporary file in "plans" goes at 25 hours although a plan of that age would
  // stay. The old files with names that do not fit their folder, and the one outside the three
  // folders, must remain.
  std::vector<Case> cases = {
      {file("plans", newID() + ".json", 49h), true},
      {file("plans", newID() + ".json", 47h), false},
      {file("snapshots", newID() + ".json", 169h), true},
      {file("snapshots", newID() + ".json", 167h), false},
      {file("files", newID(), 25h), true},
      {file("files", newID(), 23h), false},
      {file("plans", "notanid.json", 100h), false},
      {file("files", newID() + ".json", 100h), false},
      {file(".", newID(), 100h), false},
      {file("plans", ".vorn-123.tmp", 25h), true},
      {file("snapshots", ".vorn-123.tmp", 23h), false},
      {outside, false},
      {folder, false},
  };
  if (!linkError) cases.push_back({link, false});
  pass();
  for (const auto& c : cases) EXPECT_EQ(exists(c.path), !c.removed) << c.path;
}

TEST(TemporaryJSONFile, NamesOfInterruptedWrites) {
  // The long name of 25 zeros and a 1 shows that the value counts, not the number of digits. The
  // sign and the capital letters show that the form is matched exactly.
  struct Case {
    std::string name;
    bool temporary;
  } cases[] = {
      {".vorn-1.tmp", true},
      {".vorn-18446744073709551615.tmp", true},
      {".vorn-" + std::string(25, '0') + "1.tmp", true},
      {".vorn-.tmp", false},
      {".vorn-18446744073709551616.tmp", false},
      {".vorn-+1.tmp", false},
      {".vorn-1a.tmp", false},
      {".vorn-1.tmp.x", false},
      {".VORN-1.tmp", false},
      {".vorn-.tmp.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(temporaryJSONFile(c.name), c.temporary) << c.name;
}

TEST_F(retention, WhatIsSpared) {
  // A task under way, of any owner, stops every removal.
  std::string plan = file("plans", newID() + ".json", 100h);
  // All three files are past their ages, so nothing but the running task can keep them.
  std::string snapshot = file("snapshots", newID() + ".json", 200h);
  std::string package = file("files", newID(), 30h);
  task("t1", "running");
  store().state.Tasks["t1"].Owner = "account:someone";
  pass();
  EXPECT_TRUE(exists(plan) && exists(snapshot) && exists(package));

  // An apply awaiting verification keeps its plan, however old; other plans go.
  std::string pendingID = newID();
  std::string pendingPlan = file("plans", pendingID + ".json", 100h);
  applyIntent intent;
  intent.PlanID = platform::text::ASCIIUpper(pendingID);  // kept under its canonical name
  intent.Table = "t";
  // Takes the place of the running "t1". The new status is a final one for retention, so removals
  // start again and just the plan named in the pending intent is held back.
  task("t1", "verification_required", platform::json::Marshal(intent).value());
  pass();
  EXPECT_TRUE(exists(pendingPlan));
  EXPECT_FALSE(exists(plan));
  EXPECT_FALSE(exists(snapshot));

  // An intent that cannot be read keeps every plan, but not the temporary files.
  std::string another = file("plans", newID() + ".json", 100h);
  std::string temporary = file("plans", ".vorn-7.tmp", 30h);
  // "t1" still has its readable intent; this second task alone extends the protection from one
  // plan to all of them.
  task("t2", "verification_required", "{not json");
  pass();
  EXPECT_TRUE(exists(another));
  EXPECT_FALSE(exists(temporary));

  // A registered package and an upload being received stay; an unregistered one goes.
  std::string registered = newID(), receiving = newID();
  // New files are needed here, since the package from the beginning was free to go once no task
  // was running.
  file("files", registered, 30h);
  file("files", receiving, 30h);
  std::string loose = file("files", newID(), 30h);
  {
    // The block gives the mutex back before the pass, which takes it as well.
    std::lock_guard lock(store().mu);
    store().state.Artifacts[registered] = artifact{"x.vorn", "local"};
  }
  store().markActiveUpload(receiving, true);
  pass();
  EXPECT_TRUE(exists(data() + "/files/" + registered));
  EXPECT_TRUE(exists(data() + "/files/" + receiving));
  EXPECT_FALSE(exists(loose));
}

TEST_F(retention, AtMost64RemovalsAFolderAPass) {
  for (int i = 0; i < 100; ++i) file("snapshots", newID() + ".json", 200h);
  pass();
  // 100 files less 64 attempts leaves 36, which the second pass can finish within its limit.
  EXPECT_EQ(count("snapshots"), 36u);
  pass();
  EXPECT_EQ(count("snapshots"), 0u);
}

TEST_F(retention, ResumesOnceTheRunnerHasSavedTheFinalChange) {
  std::string plan = file("plans", newID() + ".json", 100h);
  std::string id = call("POST", "tasks", R"({"requestId":"req-00001","kind":"compare_data","name":"block"})").task().ID;
  ASSERT_EQ(waitStatus(id, "running").Status, "running");
  // Set before the task is let go; otherwise it could save its end first and the state under test
  // would never arise.
  failSaves = 1000;  // the final change keeps failing
  release.open();
  // Time for the task's body to end and for its save to fail. The store then still says "running",
  // and retention has to go by the store.
  std::this_thread::sleep_for(100ms);
  pass();
  EXPECT_TRUE(exists(plan)) << "removed while the task was still running in the store";
  failSaves = 0;
  // With saves working again the final status reaches the store, and waiting for it makes sure
  // that the next pass no longer finds a running task.
  ASSERT_EQ(finished(id).Status, "succeeded");
  pass();
  EXPECT_FALSE(exists(plan));
}

TEST_F(retention, TheLoopRunsAtOnceAndEndsPromptlyWhileWaiting) {
  std::string plan = file("plans", newID() + ".json", 49h);
  retentionSettings settings;
  // Far longer than the five seconds waited below, so a removal in that time must come from a pass
  // made at the start and not after an interval.
  settings.interval = 1h;
  // The plan is 49 hours old by this clock, just past its 48; the real time would give another
  // age.
  settings.clock = [] { return kNow; };
  server_->setRetentionSettings(settings);
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  std::thread loop([&, c = ctx] { server_->MaintainTemporaryFiles(c); });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (exists(plan) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(exists(plan)) << "the first pass did not run at once";
  auto begin = std::chrono::steady_clock::now();
  // The loop now has most of an hour left to wait, so joining within 100 ms shows that cancelling
  // wakes it.
  cancel();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);

  // A pass whose context has ended stops between entries.
  std::string left = file("files", newID(), 30h);
  // The context is the one cancelled above, so the pass returns at its first check. At 30 hours
  // the file is past its 24 and would go otherwise.
  pruneTemporaryFiles(ctx, store(), kNow);
  EXPECT_TRUE(exists(left));
}

}  // namespace
}  // namespace vorn::workbench
