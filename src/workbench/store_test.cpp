/*
 * Tests the store against real files in a temporary folder. The fixture seeds a document, opens a
 * repository on it and compares three views after each step: the returned values, the state in
 * memory and the bytes on disk. Write failures come from a writer that the fixture can switch on
 * after the opening save has passed. Tests that call recordTask, workspaceLocked or saveLocked
 * hold the repository's mutex around them, as those methods require, and release it before calling
 * methods that lock it themselves. The last tests cover identifiers, time stamps, atomic writing
 * and the wake-up of waiting streams.
 */
#include "workbench/store.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/temp_dir_testing.h"

namespace vorn::workbench {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Binary mode keeps line ends as stored, so comparisons are exact to the byte. A missing file
// reads as an empty string, just like an empty one.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file directly, without a temporary file; the stream is flushed and closed on
// return, so the store can read it next.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The POSIX mode bits; Windows has none (its files take the folder's access list).
std::optional<unsigned> mode(const fs::path& p) {
#ifdef _WIN32
  (void)p;
  // Callers test the optional first, so on Windows the mode checks are skipped and do not fail.
  return std::nullopt;
#else
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits: a regular file's 0100600 becomes 0600. After a failed stat the
  // zeroed struct gives 0, which matches no expected mode.
  return st.st_mode & 07777;
#endif
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted to compare with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

bool allDigits(std::string_view s) {
  // all_of is true for an empty range; the first test makes an empty text count as no digits,
  // which rejects a fraction that is only a dot.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2006-01-02T15:04:05" with an optional fraction of 1 to 9 digits that ends in no zero, then "Z".
bool rfc3339Nano(std::string_view t) {
  static constexpr std::string_view layout = "dddd-dd-ddTdd:dd:dd";
  // The layout has 19 characters, so with the "Z" the shortest accepted text has 20.
  if (t.size() < layout.size() + 1 || !t.ends_with('Z')) return false;
  for (size_t i = 0; i < layout.size(); ++i) {
    // A 'd' stands for any digit and other characters must match themselves. Only the shape is
    // checked, so a month of 99 would pass.
    if (layout[i] == 'd' ? !allDigits(t.substr(i, 1)) : t[i] != layout[i]) return false;
  }
  // What lies between the seconds and the "Z". For "2024-01-02T03:04:05.10Z", 23 characters long,
  // it is 23 - 19 - 1 = 3 characters, ".10"; without its dot that is "10", which the last line
  // refuses for its final zero.
  std::string_view rest = t.substr(layout.size(), t.size() - layout.size() - 1);
  if (rest.empty()) return true;
  if (rest[0] != '.') return false;
  rest.remove_prefix(1);
  // allDigits must come before back(), because back() on an empty view is undefined.
  return rest.size() <= 9 && allDigits(rest) && rest.back() != '0';
}

// The encoded text serves as a way to compare whole states: two values with equal text agree in
// each encoded member, and no comparison operator is needed on the records.
template <class T>
std::string json(const T& v) {
  auto text = platform::json::Marshal(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// A fresh temporary folder per test; the data directory inside it does not exist yet.
class StoreTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works on a folder that
  // was not created.
  void SetUp() override { ASSERT_TRUE(tmp_.created()); }

  // The data directory holding `document` as its workspace.json.
  void seed(const std::string& document) {
    // Safe to repeat within a test: an existing folder is kept and only workspace.json is
    // replaced.
    fs::create_directories(data_);
    writeFile(data_ / "workspace.json", document);
  }

  // A writer that fails half-way through while `failWrites` is set.
  repository::options failable() {
    repository::options o;
    // The lambda holds the fixture's `this`, so a repository given these options must not outlive
    // the fixture. The tests keep theirs in local variables.
    o.writer = [this](platform::fs::Sink& sink, std::string_view data) -> platform::Status {
      if (!failWrites.load()) return sink.Write(data);
      (void)sink.Write(data.substr(0, data.size() / 2));
      // Half of the data is already in the temporary file by now, so the failure also tests that a
      // partly written file is cleaned up.
      return platform::Fail("write: no space left on device");
    };
    return o;
  }

  // Declared before root_ and data_, which are initialised from it in declaration order; moving it
  // below them would read an object not yet built.
  platform::fs::testing::TempDir tmp_{"vorn-store"};
  const fs::path root_ = tmp_.path();
  const fs::path data_ = root_ / "data";
  std::atomic<bool> failWrites{false};
};

TEST_F(StoreTest, FreshFolderGivesTheExactDocumentAndModes) {
  auto repo = openRepository(data_.string());
  ASSERT_TRUE(repo.has_value()) << repo.error().message();

  // The members follow the order of the Record fields. "users" and "updateSequence" are absent
  // because they are omitted when empty, "events" is null because nothing was recorded, and
  // "plainRuleNames" is true because the migration has run even on an empty state.
  EXPECT_EQ(readFile(data_ / "workspace.json"),
            "{\"connections\":{},\"rules\":{},\"history\":[],\"events\":null,\"eventId\":0,"
            "\"artifacts\":{},\"tasks\":{},\"requests\":{},\"acceptedPlans\":{},"
            "\"plainRuleNames\":true}\n");
  // The empty name stands for the data directory itself.
  for (const char* folder : {"", "files", "plans", "snapshots"}) {
    if (auto m = mode(data_ / folder)) { EXPECT_EQ(*m, 0700u) << folder; }
  }
  if (auto m = mode(data_ / "workspace.json")) { EXPECT_EQ(*m, 0600u); }
  // No temporary file stays behind.
  EXPECT_EQ(entries(data_), (std::vector<std::string>{"files", "plans", "snapshots", "workspace.json"}));
}

TEST_F(StoreTest, InterruptedTasksAreRecoveredAtStart) {
  // Three shared-workspace tasks and one of an account whose workspace is not in the document
  // yet; one finished task that must stay as it is.
  seed(R"({"events":[{"id":7,"owner":"local","task":{"id":"x","kind":"compare_data","status":"running","phase":"p","completed":0,"total":0,"createdAt":"c","updatedAt":"u","version":1}}],"eventId":7,
  "tasks":{
   "a0000000000000000000000000000000":{"id":"a0000000000000000000000000000000","kind":"compare_data","status":"running","phase":"读取表","current":"t1","completed":2,"total":5,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:01Z","version":3,"result":{"k":1},"owner":"local"},
   "b0000000000000000000000000000000":{"id":"b0000000000000000000000000000000","kind":"apply_plan","status":"running","phase":"写入","completed":0,"total":1,"createdAt":"c","updatedAt":"u","version":5,"owner":"account:ann","targetKey":"openGauss/h/db","pending":"{\"table\":\"t\"}"},
   "c0000000000000000000000000000000":{"id":"c0000000000000000000000000000000","kind":"export_package","status":"queued","phase":"等待执行","completed":0,"total":0,"createdAt":"c","updatedAt":"u","version":1,"owner":"operator"},
   "d0000000000000000000000000000000":{"id":"d0000000000000000000000000000000","kind":"compare_structure","status":"stop_requested","phase":"比对","completed":0,"total":0,"createdAt":"c","updatedAt":"u","version":2,"owner":"local"},
   "e0000000000000000000000000000000":{"id":"e0000000000000000000000000000000","kind":"compare_structure","status":"succeeded","phase":"已完成","completed":1,"total":1,"createdAt":"c","updatedAt":"u","version":4,"owner":"local"}
  }})");
  auto opened = openRepository(data_.string());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& repo = **opened;

  struct Case {
    std::string id, status, message, phase;
    uint64_t version;
  };
  // A recovered task gains exactly one version, such as 3 to 4 for "a…", while the finished "e…"
  // stays at 4. Only "b…" has a pending write, so it alone needs verification. The phase is kept
  // in every case, showing where the work stood.
  const std::vector<Case> cases = {
      {"a0000000000000000000000000000000", "failed", "服务重启，任务已停止。", "读取表", 4},
      {"b0000000000000000000000000000000", "verification_required", "服务重启，最后一次数据库变更结果待核验。", "写入", 6},
      {"c0000000000000000000000000000000", "failed", "服务重启，任务已停止。", "等待执行", 2},
      {"d0000000000000000000000000000000", "failed", "服务重启，任务已停止。", "比对", 3},
      {"e0000000000000000000000000000000", "succeeded", "", "已完成", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const storedTask& t = repo.state.Tasks.at(c.id);
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.Message, c.message);
    EXPECT_EQ(t.Phase, c.phase);
    EXPECT_EQ(t.Version, c.version);
  }
  // Everything else of a recovered task stays; a finished one is not touched at all.
  const storedTask& a = repo.state.Tasks.at("a0000000000000000000000000000000");
  EXPECT_EQ(a.Current, "t1");
  EXPECT_EQ(a.Completed, 2);
  // Recovery clears the result in the event's copy only; the stored task still has it.
  EXPECT_EQ(a.Result.text, R"({"k":1})");
  EXPECT_NE(a.UpdatedAt, "2024-01-01T00:00:01Z");
  const storedTask& b = repo.state.Tasks.at("b0000000000000000000000000000000");
  EXPECT_EQ(b.TargetKey, "openGauss/h/db");
  EXPECT_EQ(b.Pending, R"({"table":"t"})");
  EXPECT_EQ(repo.state.Tasks.at("e0000000000000000000000000000000").UpdatedAt, "u");

  // One event per recovered task in its owner's workspace, counting on from the stored counter.
  ASSERT_TRUE(repo.state.Events.has_value());
  // The seeded counter is 7 and three shared tasks are recovered, so 7 + 3 = 10. The fourth, "b…",
  // counts in its own account's workspace.
  EXPECT_EQ(repo.state.EventID, 10u);
  std::vector<std::pair<uint64_t, std::string>> shared;
  for (const auto& ev : *repo.state.Events) shared.emplace_back(ev.ID, ev.Task.ID);
  // Recovery walks the task map in key order, which fixes the order of the new events: a, c, d.
  // The seeded event 7 stays in front.
  EXPECT_EQ(shared, (std::vector<std::pair<uint64_t, std::string>>{
                        {7, "x"},
                        {8, "a0000000000000000000000000000000"},
                        {9, "c0000000000000000000000000000000"},
                        {10, "d0000000000000000000000000000000"}}));
  // Index 1 is event 8, made from "a…", whose stored result is not empty; the check would prove
  // nothing with a task that had none.
  EXPECT_TRUE(repo.state.Events->at(1).Task.Result.text.empty()) << "events never carry a result";
  // This workspace was not in the seed; recording the recovered task created it, so its counter
  // starts from 0 and its first event is 1.
  const workspace& ann = repo.state.Users.at("account:ann");
  ASSERT_TRUE(ann.Events.has_value());
  ASSERT_EQ(ann.Events->size(), 1u);
  EXPECT_EQ(ann.EventID, 1u);
  EXPECT_EQ(ann.Events->at(0).Task.Status, "verification_required");

  // The recovered state is what the disk now holds.
  auto onDisk = platform::json::Unmarshal<diskState>(readFile(data_ / "workspace.json"));
  ASSERT_TRUE(onDisk.has_value());
  // Decoding the file and encoding it again must give the same text as the state in memory, so no
  // encoded member may get lost on the way.
  EXPECT_EQ(json(*onDisk), json(repo.state));
}

TEST_F(StoreTest, DamagedDocumentStopsTheStartAndStaysUntouched) {
  // In order: an empty file, a cut-off one, an array where a map belongs, a negative number for an
  // unsigned member, a second value after the first, and an array as the whole document.
  const std::vector<std::string> documents = {
      "",
      "{\"tasks\":",
      "{\"tasks\":[]}",
      "{\"eventId\":-1}",
      "{} {}",
      "[]",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    seed(document);
    auto repo = openRepository(data_.string());
    ASSERT_FALSE(repo.has_value());
    // The prefix is added only around decoding errors, so it shows that the file was read and then
    // refused, not that reading failed.
    EXPECT_THAT(repo.error().message(), StartsWith("读取工作区: "));
    EXPECT_EQ(readFile(data_ / "workspace.json"), document);
    // The folders are made before the document is read, so they exist even after a refused start.
    EXPECT_EQ(entries(data_), (std::vector<std::string>{"files", "plans", "snapshots", "workspace.json"}));
  }
}

TEST_F(StoreTest, FailedSaveLeavesDocumentAndMemoryAsTheyWere) {
  // "f…" belongs to an account whose workspace the document does not hold yet.
  seed(R"({"tasks":{
   "a0000000000000000000000000000000":{"id":"a0000000000000000000000000000000","kind":"compare_data","status":"succeeded","phase":"已完成","completed":0,"total":0,"createdAt":"c","updatedAt":"u","version":1,"owner":"local"},
   "f0000000000000000000000000000000":{"id":"f0000000000000000000000000000000","kind":"apply_plan","status":"verification_required","phase":"待核验","completed":0,"total":0,"createdAt":"c","updatedAt":"u","version":1,"owner":"account:bob"}}})");
  // failWrites is still false here; otherwise the save at the end of the opening would fail and no
  // repository would be returned.
  auto opened = openRepository(data_.string(), failable());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& repo = **opened;
  {
    std::lock_guard lock(repo.mu);
    storedTask t;
    t.ID = "b0000000000000000000000000000000";
    t.Kind = "compare_data";
    t.Status = "running";
    t.Owner = "local";
    // Added after the opening, so recovery does not touch this "running" task. It is stored with
    // version 1, since recordTask raises the 0 it starts with.
    repo.recordTask(t.ID, t);
    ASSERT_TRUE(repo.saveLocked().has_value());
  }
  // Taken after the last good save. The loop below compares with these three values on each pass,
  // so the second pass also shows that the first left nothing behind.
  const std::string document = readFile(data_ / "workspace.json");
  const std::string memory = json(repo.state);
  const uint64_t generation = repo.updates.generation();

  failWrites = true;
  // The two tasks take different ways back: "b…" belongs to the shared workspace, whose events and
  // counter are restored, while for "f…" a workspace is created during the update and has to be
  // erased.
  for (const char* id : {"b0000000000000000000000000000000", "f0000000000000000000000000000000"}) {
    SCOPED_TRACE(id);
    auto updated = repo.taskUpdate(id, [](storedTask& t) {
      t.Phase = "changed";
      t.Completed = 9;
    });
    ASSERT_FALSE(updated.has_value());
    EXPECT_THAT(updated.error().message(), HasSubstr("no space left"));
    EXPECT_EQ(readFile(data_ / "workspace.json"), document);
    EXPECT_EQ(json(repo.state), memory);
    // An empty leftover workspace would be written by the next successful save, so its absence is
    // checked on its own.
    EXPECT_FALSE(repo.state.Users.contains("account:bob"));
    EXPECT_EQ(repo.updates.generation(), generation) << "a failed save wakes no stream";
    EXPECT_EQ(entries(data_), (std::vector<std::string>{"files", "plans", "snapshots", "workspace.json"}));
  }

  // Once the disk takes writes again the same change goes through.
  failWrites = false;
  ASSERT_TRUE(repo.taskUpdate("b0000000000000000000000000000000", [](storedTask& t) { t.Phase = "changed"; })
                  .has_value());
  // Version 1 came from the first recording and 2 from this change; the failed attempt left no gap
  // in the count.
  EXPECT_EQ(repo.state.Tasks.at("b0000000000000000000000000000000").Version, 2u);
  EXPECT_EQ(repo.state.Events->back().Task.Phase, "changed");
  // One save raises the generation by exactly one, and the failed ones above added nothing.
  EXPECT_EQ(repo.updates.generation(), generation + 1);
  EXPECT_THAT(readFile(data_ / "workspace.json"), HasSubstr("\"phase\":\"changed\""));
}

TEST_F(StoreTest, TaskUpdateReachesOnlyKnownTasksInCanonicalForm) {
  auto opened = openRepository(data_.string());
  ASSERT_TRUE(opened.has_value());
  auto& repo = **opened;
  const std::string id = newID();
  {
    std::lock_guard lock(repo.mu);
    storedTask t;
    t.ID = id;
    t.Owner = "local";
    repo.recordTask(id, t);
    ASSERT_TRUE(repo.saveLocked().has_value());
  }
  const std::string before = readFile(data_ / "workspace.json");

  // An unknown identifier is refused: no ownerless task appears and nothing is saved.
  bool called = false;
  // A second random identifier, so it names no stored task. The refusal comes before `change` is
  // called, which the flag shows.
  auto missing = repo.taskUpdate(newID(), [&](storedTask&) { called = true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::NotFound));
  EXPECT_FALSE(called);
  EXPECT_EQ(repo.state.Tasks.size(), 1u);
  EXPECT_EQ(readFile(data_ / "workspace.json"), before);

  // The upper-cased identifier names the same task, never a second one.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(repo.taskUpdate(upper, [](storedTask& t) { t.Phase = "p"; }).has_value());
  // Had the upper-cased text been used as a key, the map would now hold two tasks.
  EXPECT_EQ(repo.state.Tasks.size(), 1u);
  EXPECT_EQ(repo.state.Tasks.at(id).Phase, "p");
}

TEST_F(StoreTest, EventsKeepTheNewest256AndCountOn) {
  auto opened = openRepository(data_.string());
  ASSERT_TRUE(opened.has_value());
  auto& repo = **opened;
  // Held for the whole test, since recordTask and workspaceLocked expect it. Calling taskUpdate,
  // connection or rule in here would lock the same mutex twice.
  std::lock_guard lock(repo.mu);
  storedTask t;
  t.ID = newID();
  t.Owner = "operator";
  // Not empty, so the last checks can tell the stored task, which keeps it, from the events, which
  // drop it.
  t.Result.text = R"({"r":1})";
  // From the second round on the stored task is passed back in, so its version builds up to 257.
  // Passing `t` each time would store version 1 again and again.
  for (int i = 0; i < 257; ++i) repo.recordTask(t.ID, repo.state.Tasks.contains(t.ID) ? repo.state.Tasks.at(t.ID) : t);

  // "local" and "operator" share one workspace, so its counter is the one that moved.
  EXPECT_EQ(&repo.workspaceLocked("local"), &repo.workspaceLocked("operator"));
  const auto& events = *repo.state.Events;
  // 257 recordings leave 256 events: number 1 was dropped, so the list runs from 2 to 257 while
  // the counter goes on.
  ASSERT_EQ(events.size(), 256u);
  EXPECT_EQ(events.front().ID, 2u);
  EXPECT_EQ(events.back().ID, 257u);
  EXPECT_EQ(repo.state.EventID, 257u);
  EXPECT_EQ(repo.state.Tasks.at(t.ID).Version, 257u);
  EXPECT_EQ(repo.state.Tasks.at(t.ID).Result.text, R"({"r":1})") << "the stored task keeps its result";
  EXPECT_TRUE(events.back().Task.Result.text.empty());
}

TEST_F(StoreTest, OwnersSeeTheirOwnWorkspace) {
  auto opened = openRepository(data_.string());
  ASSERT_TRUE(opened.has_value());
  auto& repo = **opened;
  {
    std::lock_guard lock(repo.mu);
    domain::Connection c;
    c.ID = "c1";
    c.Name = "shared";
    // "c1" is too short to be a valid identifier, so the lookups use it unchanged as the key.
    repo.workspaceLocked("local").Connections["c1"] = c;
    domain::RuleSet r;
    r.ID = "r1";
    repo.workspaceLocked("operator").Rules["r1"] = r;
    // Stored for "operator" alone, which lets the cases below tell the two shared owners apart.
    repo.credentials["operator/c1"] = "secret";
    c.Name = "ann's";
    repo.workspaceLocked("account:ann").Connections["c1"] = c;
  }
  struct Case {
    std::string owner, name, password;
    bool found, rule;
  };
  // "local" finds the shared connection but no password, because passwords are keyed by the owner
  // as given. "account:ann" has her own "c1" and no rule set; "account:bob" has neither, and still
  // gets empty values rather than an error.
  const std::vector<Case> cases = {
      {"local", "shared", "", true, true},
      {"operator", "shared", "secret", true, true},
      {"account:ann", "ann's", "", true, false},
      {"account:bob", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    auto [conn, password, found] = repo.connection(c.owner, "c1");
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(conn.Name, c.name);
    EXPECT_EQ(password, c.password);
    EXPECT_EQ(repo.rule(c.owner, "r1").second, c.rule);
  }
  // Passwords and upload marks stay in memory only.
  repo.markActiveUpload("u1", true);
  {
    // Released again before the next markActiveUpload, which takes the same non-recursive mutex.
    std::lock_guard lock(repo.mu);
    EXPECT_TRUE(repo.activeUploads.contains("u1"));
    // Saved while the password and the upload mark are both held in memory, so a leaked password
    // would show up in the document read below.
    ASSERT_TRUE(repo.saveLocked().has_value());
  }
  repo.markActiveUpload("u1", false);
  EXPECT_TRUE(repo.activeUploads.empty());
  const std::string document = readFile(data_ / "workspace.json");
  EXPECT_THAT(document, ::testing::Not(HasSubstr("secret")));
  // Map keys are written in order, so "account:ann" comes first. The lookup for "account:bob" made
  // an empty workspace too, which would follow it.
  EXPECT_THAT(document, HasSubstr("\"users\":{\"account:ann\":"));
}

// Connections and rule sets are found by any letter case of their identifier, as tasks are;
// names that are no identifier must match exactly.
TEST_F(StoreTest, LookupsTakeTheCanonicalIdentifier) {
  auto opened = openRepository(data_.string());
  ASSERT_TRUE(opened.has_value());
  auto& repo = **opened;
  const std::string id = newID();
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  {
    std::lock_guard lock(repo.mu);
    domain::Connection c;
    c.ID = id;
    repo.workspaceLocked("local").Connections[id] = c;
    // The credential key holds the lower-case identifier, so the upper-case lookup finds the
    // password only if the key is built from the canonical form.
    repo.credentials["local/" + id] = "secret";
    domain::RuleSet r;
    r.ID = id;
    repo.workspaceLocked("local").Rules[id] = r;
    r.ID = "built-in-rules";
    repo.workspaceLocked("local").Rules[r.ID] = r;
  }
  struct Case {
    std::string id;
    bool found;
  };
  // The third text has 31 characters, so it is no valid identifier, is left as it is and matches
  // nothing.
  const std::vector<Case> cases = {{id, true}, {upper, true}, {upper.substr(1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto [conn, password, found] = repo.connection("local", c.id);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(password, c.found ? "secret" : "");
    EXPECT_EQ(conn.ID, c.found ? id : "");
    auto [set, hasSet] = repo.rule("local", c.id);
    EXPECT_EQ(hasSet, c.found);
    EXPECT_EQ(set.ID, c.found ? id : "");
  }
  EXPECT_TRUE(repo.rule("local", "built-in-rules").second);
  // The hyphens and the length make this no identifier, so its case is not folded and the stored
  // lower-case key is not found.
  EXPECT_FALSE(repo.rule("local", "BUILT-IN-RULES").second);
}

TEST_F(StoreTest, RuleNamesLoseTheVersionSuffixOnce) {
  // Each pair is a stored name and the expected one. Only full-width brackets around a lower-case
  // "v" and at least one digit count, and only at the very end. One suffix is removed per name, so
  // "（v2）（v3）" keeps its first part, and a name that is nothing but a suffix becomes empty.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"映射（v2）", "映射"},
      {"映射（v12）", "映射"},
      {"（v1）", ""},
      {"映射(v2)", "映射(v2)"},
      {"映射（v2）x", "映射（v2）x"},
      {"映射（v）", "映射（v）"},
      {"映射v2）", "映射v2）"},
      {"映射（V2）", "映射（V2）"},
      {"映射（v2）（v3）", "映射（v2）"},
  };
  std::string history;
  for (const auto& [name, _] : names) {
    if (!history.empty()) history += ",";
    history += R"({"id":"h","label":"","source":"","target":"","createdAt":"","status":"success","applied":0,"skipped":0,"rowsInserted":0,"rowsUpdated":0,"results":[],"ruleName":")" +
               name + "\"}";
  }
  const std::string task =
      R"({"id":"%ID%","kind":"%KIND%","status":"succeeded","phase":"","completed":0,"total":0,"createdAt":"","updatedAt":"","version":1,"result":%RESULT%,"owner":"account:ann"})";
  auto makeTask = [&](std::string id, std::string kind, std::string result) {
    std::string t = task;
    // The lengths 4, 6 and 8 are those of the three placeholders; changing a placeholder's name
    // means changing its number here.
    t.replace(t.find("%ID%"), 4, id);
    t.replace(t.find("%KIND%"), 6, kind);
    t.replace(t.find("%RESULT%"), 8, result);
    return t;
  };
  // The final brace is left out so that each round can close the document with or without the
  // migration flag. The tasks differ in what should stop the change: "b" has no rule name, "c" is
  // of another kind, "d" has an array as its result and "e" has a number as its name. Only "a" and
  // the event's task "v" are to be changed.
  const std::string document =
      R"({"history":[)" + history + R"(],"users":{"account:ann":{"events":[{"id":1,"owner":"account:ann","task":)" +
      makeTask("v", "verify_plan", R"({"ruleName":"规则（v4）"})") + R"(}],"eventId":1}},"tasks":{)" + "\"a\":" +
      makeTask("a", "apply_plan", R"({"z":1,"ruleName":"规则（v3）","a":"<"})") + ",\"b\":" +
      makeTask("b", "apply_plan", R"({"z":1,"a":2})") + ",\"c\":" +
      makeTask("c", "compare_structure", R"({"ruleName":"规则（v3）"})") + ",\"d\":" +
      makeTask("d", "apply_plan", R"([1])") + ",\"e\":" + makeTask("e", "verify_plan", R"({"ruleName":5})") + "}";

  for (bool migrated : {false, true}) {
    SCOPED_TRACE(migrated);
    // The second round starts from the original text again, not from what the first one saved, so
    // the flag is the only difference between them.
    seed(migrated ? document + R"(,"plainRuleNames":true})" : document + "}");
    auto opened = openRepository(data_.string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto& state = (*opened)->state;
    EXPECT_TRUE(state.PlainRuleNames);
    ASSERT_EQ(state.History.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      // With the flag already set, a name that still looks versioned is kept, because it may no
      // longer be shortened.
      EXPECT_EQ(state.History[i].RuleName, migrated ? names[i].first : names[i].second) << names[i].first;
    }
    // A changed result is written anew with its members in key order, which is why "a" comes out
    // as a, ruleName, z. An unchanged one keeps its own order, as "b" shows with z before a, even
    // in the round that migrates.
    const std::map<std::string, std::string> results = {
        {"a", migrated ? R"({"z":1,"ruleName":"规则（v3）","a":"\u003c"})" : R"({"a":"\u003c","ruleName":"规则","z":1})"},
        {"b", R"({"z":1,"a":2})"},
        {"c", R"({"ruleName":"规则（v3）"})"},
        {"d", "[1]"},
        {"e", R"({"ruleName":5})"},
    };
    for (const auto& [id, result] : results) {
      auto encoded = storedJSON(state.Tasks.at(id).Result);
      ASSERT_TRUE(encoded.has_value());
      EXPECT_EQ(*encoded, result + "\n") << id;
    }
    // Events hold their own copies of tasks, so the migration has to reach them separately. The
    // seeded tasks are finished, so recovery adds no event and index 0 is still the seeded one.
    EXPECT_EQ(state.Users.at("account:ann").Events->at(0).Task.Result.text,
              migrated ? R"({"ruleName":"规则（v4）"})" : R"({"ruleName":"规则"})");
  }
}

TEST(StoreIdentifiers, ValidAndCanonical) {
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string id;
    bool valid;
    std::string canonical;
  };
  // The refused texts are 31 and 33 characters long, or 32 with a "g" or a space at the end. Each
  // must come back unchanged, even where it contains upper-case letters.
  const std::vector<Case> cases = {
      {hex32, true, "0123456789abcdef0123456789abcdef"},
      {std::string(32, 'F'), true, std::string(32, 'f')},
      {hex32.substr(1), false, hex32.substr(1)},
      {hex32 + "0", false, hex32 + "0"},
      {"0123456789abcdef0123456789abcdeg", false, "0123456789abcdef0123456789abcdeg"},
      {"0123456789abcdef0123456789abcde ", false, "0123456789abcdef0123456789abcde "},
      {"BUILT-IN-RULES", false, "BUILT-IN-RULES"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validID(c.id), c.valid) << c.id;
    EXPECT_EQ(canonicalID(c.id), c.canonical) << c.id;
  }
  const std::string id = newID();
  EXPECT_TRUE(validID(id));
  EXPECT_EQ(canonicalID(id), id) << "new identifiers are already lower case";
  EXPECT_NE(newID(), id);
}

TEST(StoreTime, NowIsUTCWithTrimmedFraction) {
  // These check the checker first: a fraction ending in zero, a dot without digits and a numeric
  // offset must be refused, or the loop below would prove little.
  for (std::string_view bad : {"2024-01-02T03:04:05.10Z", "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+00:00"}) {
    EXPECT_FALSE(rfc3339Nano(bad)) << bad;
  }
  // The fraction differs between readings, so repeating gives shorter fractions a chance to turn
  // up.
  for (int i = 0; i < 20; ++i) {
    std::string t = now();
    EXPECT_TRUE(rfc3339Nano(t)) << t;
  }
}

TEST_F(StoreTest, WriteJSONFileIsAtomicAndEscaped) {
  fs::create_directories(data_);
  const fs::path target = data_ / "plan.json";
  std::map<std::string, std::string> value = {{"b", "<a & b>\u2028"}, {"a", "x"}};
  // Without a writer this takes the streaming way; the failing call further down has one and so
  // takes the way that builds the text first. Both must leave the folder tidy.
  ASSERT_TRUE(writeJSONFile(target.string(), value).has_value());
  // The map puts "a" first. Besides the three HTML characters, the line separator U+2028 is
  // escaped as well.
  EXPECT_EQ(readFile(target), "{\"a\":\"x\",\"b\":\"\\u003ca \\u0026 b\\u003e\\u2028\"}\n");
  if (auto m = mode(target)) { EXPECT_EQ(*m, 0600u); }

  // A rename that cannot replace its target leaves no temporary file.
  fs::create_directories(data_ / "occupied" / "inside");
  // A folder that is not empty cannot be replaced by a renamed file, so the failure comes at the
  // last step, after the temporary file was written.
  auto failed = writeJSONFile((data_ / "occupied").string(), value);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(entries(data_), (std::vector<std::string>{"occupied", "plan.json"}));

  // A failing write leaves the previous document as it was. The temporary file it wrote to sat
  // beside the target, exclusive to us, in the form the retention sweep recognises.
  fs::path temp;
  auto broken = writeJSONFile(target.string(), std::map<std::string, std::string>{},
                              [&](platform::fs::Sink& sink, std::string_view) -> platform::Status {
                                // A reference cast, so a sink that is not a File would throw
                                // instead of giving a null pointer.
                                temp = dynamic_cast<platform::fs::File&>(sink).Path();
                                // Checked inside the writer because the temporary file exists only
                                // for the time of the write.
                                if (auto m = mode(temp)) { EXPECT_EQ(*m, 0600u); }
                                return platform::Fail("disk full");
                              });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(temp.parent_path(), data_);
  const std::string name = temp.filename().string();
  ASSERT_TRUE(name.starts_with(".vorn-") && name.ends_with(".tmp")) << name;
  // ".vorn-" has 6 characters and ".tmp" has 4, together 10. For ".vorn-123.tmp", 13 characters
  // long, the 3 from position 6 are "123".
  EXPECT_TRUE(allDigits(std::string_view(name).substr(6, name.size() - 10))) << name;
  EXPECT_EQ(broken.error().message(), "disk full");
  EXPECT_EQ(readFile(target), "{\"a\":\"x\",\"b\":\"\\u003ca \\u0026 b\\u003e\\u2028\"}\n");
  EXPECT_EQ(entries(data_), (std::vector<std::string>{"occupied", "plan.json"}));
}

TEST_F(StoreTest, SavesWakeWaitingStreams) {
  auto opened = openRepository(data_.string());
  ASSERT_TRUE(opened.has_value());
  auto& repo = **opened;
  using clock = std::chrono::steady_clock;

  uint64_t seen;
  {
    std::lock_guard lock(repo.mu);
    // Read under the store's mutex, as a stream does together with the document, so the number
    // belongs to the state that was read.
    seen = repo.updatesLocked();
  }
  // A save between reading and waiting is not missed.
  {
    std::lock_guard lock(repo.mu);
    ASSERT_TRUE(repo.saveLocked().has_value());
  }
  // The generation has already moved on, so the wait returns without sleeping and needs no
  // notification; the five seconds are only a limit.
  EXPECT_EQ(repo.waitForUpdate(platform::Context::Background(), seen, clock::now() + std::chrono::seconds(5)),
            updateSignal::wake::updated);

  // A save from another thread wakes a waiter.
  seen = repo.updates.generation();
  std::jthread saver([&] {
    // The pause makes it likely that the main thread is already waiting. The result is the same if
    // it is not, because the generation is compared before sleeping.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(repo.mu);
    (void)repo.saveLocked();
  });
  // Called without repo.mu; holding it here would keep the saver from saving until the wait had
  // run out.
  EXPECT_EQ(repo.waitForUpdate(platform::Context::Background(), seen, clock::now() + std::chrono::seconds(10)),
            updateSignal::wake::updated);
  saver.join();

  // Without a save the wait ends at its time or with its context.
  seen = repo.updates.generation();
  // No save is under way and this context is not cancelled, so only the time limit can end the
  // wait.
  EXPECT_EQ(repo.waitForUpdate(platform::Context::Background(), seen, clock::now() + std::chrono::milliseconds(30)),
            updateSignal::wake::timeout);
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Declared after ctx and cancel, so its destructor joins the thread before they are destroyed;
  // the lambda refers to `cancel`.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // The generation stays at `seen`, so `done` can come only from the cancelled context.
  EXPECT_EQ(repo.waitForUpdate(ctx, seen, clock::now() + std::chrono::seconds(10)), updateSignal::wake::done);
}

}  // namespace
}  // namespace vorn::workbench
