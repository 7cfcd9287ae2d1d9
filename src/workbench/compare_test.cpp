// What the compare flow decides without a database: scope keys, reading stored JSON files,
// offline sources, stored plans and the rule set a compare may use.
#include "workbench/compare.h"

#include <cctype>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs/temp_dir_testing.h"
#include "platform/http/recorder.h"
#include "platform/json/writer.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The key is built from the engine, host, port and database alone. The host is lower-cased and
// loses a trailing dot, and an IPv6 address stands in brackets so that its colons cannot be
// mistaken for the one before the port.
TEST(ScopeKey, NamesTheServerAndDatabaseOnly) {
  const domain::Connection base{.ID = "a", .Engine = "KingbaseES", .Host = "db.example", .Port = 54321,
                                .Username = "u", .Mode = "mysql"};
  const domain::Scope scope{.ConnectionID = "a", .Database = "sales", .Schema = "public"};
  struct row {
    const char* name;
    std::function<void(domain::Connection&, domain::Scope&)> change;
    std::string key;
  };
  const std::vector<row> rows = {
      {"as saved", [](auto&, auto&) {}, "KingbaseES/db.example:54321/sales"},
      {"letter case and a trailing dot", [](auto& c, auto&) { c.Host = "DB.Example."; },
       "KingbaseES/db.example:54321/sales"},
      {"another schema, connection, user and mode",
       [](auto& c, auto& s) {
         // ID, user name, mode and schema all differ here, yet the key stays the same: two saved
         // connections that reach one database must give one key.
         c.ID = "b";
         c.Username = "other";
         c.Mode = "";
         s.ConnectionID = "b";
         s.Schema = "audit";
       },
       "KingbaseES/db.example:54321/sales"},
      {"another database", [](auto&, auto& s) { s.Database = "hr"; }, "KingbaseES/db.example:54321/hr"},
      {"IPv6", [](auto& c, auto& s) {
         c.Engine = "openGauss";
         c.Host = "fd00::1";
         c.Port = 5432;
         s.Database = "postgres";
       },
       "openGauss/[fd00::1]:5432/postgres"},
      {"IPv6 saved in brackets", [](auto& c, auto& s) {
         // A host saved with its brackets must not get a second pair, and its hex digits are
         // lower-cased like any other host, so this gives the same key as the bare "fd00::1"
         // above.
         c.Engine = "openGauss";
         c.Host = "[FD00::1]";
         c.Port = 5432;
         s.Database = "postgres";
       },
       "openGauss/[fd00::1]:5432/postgres"},
  };
  for (const row& r : rows) {
    // Each row changes fresh copies, so that no change carries over into the next row.
    domain::Connection c = base;
    domain::Scope s = scope;
    r.change(c, s);
    EXPECT_EQ(scopeKey(c, s), r.key) << r.name;
  }
}

// A server over a fresh data folder, whose store the flows use; nothing listens.
class storedFiles : public ::testing::Test {
 protected:
  // An ASSERT that fails here makes googletest skip the test body, so the tests may use server_
  // without checking it.
  void SetUp() override {
    Options o;
    o.DataDir = dir_.path() + "/data";
    o.Version = "1.0.5";
    o.Assets.add("index.html", "<html><head></head><body></body></html>");
    auto s = New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  repository& store() { return server_->workspaceStore(); }
  // The job borrows the server as a raw pointer, so it must not outlive the fixture. The owner
  // decides whose stored files the job may read.
  job jobOf(std::string owner = "local") { return job{server_.get(), newID(), std::move(owner), ""}; }

  // Stores the snapshot under a new id in the form sourceFor reads, with the owner inside the
  // file. EXPECT is used because googletest's ASSERT macros only work in functions that return
  // void.
  std::string writeSnapshot(const std::string& owner, const domain::Snapshot& snapshot) {
    const std::string id = newID();
    EXPECT_TRUE(writeJSONFile(store().dir + "/snapshots/" + id + ".json", savedSnapshot{owner, snapshot}));
    return id;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on, though it is marked as
  // failed.
  void writeFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(platform::fs::WriteFileAtomic(path, text));
  }

  // Declared before server_, so it is destroyed after it: the data folder still exists while the
  // server shuts down.
  platform::fs::testing::TempDir dir_{"vorn-compare"};
  std::unique_ptr<Server> server_;
};

// The text holds a second object and loose words after the first value. Reading must stop at the
// end of the first, so the owner stays "o" and the rest is no error. The unknown key "later" is
// passed over.
TEST_F(storedFiles, ReadJSONFileKeepsNumberTextIgnoresUnknownKeysAndStopsAfterTheFirstValue) {
  const std::string path = store().dir + "/snapshots/x.json";
  writeFile(path, R"({"owner":"o","later":{"x":1},"snapshot":{"engine":"KingbaseES","tables":[)"
                  R"({"name":"t","rows":[{"n":123456789012345678901234567890.50,"e":1E400}]}]}} {"owner":"p"} garbage)");
  savedSnapshot got;
  ASSERT_TRUE(readJSONFile(path, got));
  EXPECT_EQ(got.Owner, "o");
  ASSERT_EQ(got.Snapshot.Tables.size(), 1u);
  const domain::Row& row = got.Snapshot.Tables[0].Rows->at(0);
  // Neither number survives a conversion to double: the first has more digits than one holds, and
  // 1E400 is beyond its range. Comparing the text proves that the digits are kept as written,
  // including the trailing zero.
  EXPECT_EQ(row.at("n").numberText(), "123456789012345678901234567890.50");
  EXPECT_EQ(row.at("e").numberText(), "1E400");

  EXPECT_FALSE(readJSONFile(store().dir + "/snapshots/missing.json", got));
  // Only what follows a complete value may be ignored; a value that is itself cut off is a
  // failure.
  writeFile(path, R"({"owner":)");
  EXPECT_FALSE(readJSONFile(path, got));
}

// Makes a table with one integer key column and rows whose ids run from 0 to rows - 1. Rows is set
// even when there are none, so "collected but empty" stays distinct from "absent".
domain::SnapshotTable storedTable(std::string name, bool structure, bool data, int rows) {
  domain::SnapshotTable t;
  t.Name = std::move(name);
  t.Kind = "table";
  t.Columns = {domain::Column{.Name = "id", .Type = "integer", .PrimaryKey = true}};
  t.IncludeStructure = structure;
  t.IncludeData = data;
  t.RowCount = rows;
  t.Rows = std::vector<domain::Row>{};
  for (int i = 0; i < rows; ++i) t.Rows->push_back(domain::Row{{"id", platform::json::Value(i)}});
  return t;
}

// Each row asks sourceFor for one kind and selection. An empty error text means the call must
// succeed and keep exactly the tables in `want`; otherwise the message must match and `want` is
// unused.
TEST_F(storedFiles, OfflineSourceIsNarrowedToTheKindAndSelection) {
  domain::Snapshot snapshot{.ID = "s1", .Name = "pkg", .PackageKind = "data", .Engine = "KingbaseES",
                            .Schema = "public", .CreatedAt = "2026-01-01T00:00:00Z"};
  snapshot.Tables = {storedTable("a", true, true, 2), storedTable("b", true, false, 0),
                     storedTable("c", true, true, 3)};
  const std::string mine = writeSnapshot("local", snapshot);
  const std::string others = writeSnapshot("account:eve", snapshot);
  domain::Snapshot structureOnly = snapshot;
  // Only the flags are cleared and the rows stay in place, so the refusal below must come from
  // IncludeData and not from finding no rows.
  for (auto& t : structureOnly.Tables) t.IncludeData = false;
  const std::string noData = writeSnapshot("local", structureOnly);
  // Written and then removed, which gives a well-formed id without a file, unlike "../workspace",
  // which is no id at all. Both must give the same message as another owner's snapshot, so the
  // answer does not tell the cases apart.
  const std::string deleted = writeSnapshot("local", snapshot);
  std::filesystem::remove(store().dir + "/snapshots/" + deleted + ".json");

  using names = std::vector<std::string>;
  struct row {
    const char* name;
    std::string id, kind;
    std::optional<names> tables;
    std::string error;
    names want{};
  };
  const std::vector<row> rows = {
      {"another owner's snapshot", others, "structure", std::nullopt, "离线快照不可用，请重新打开文件。"},
      {"a deleted file", deleted, "structure", std::nullopt, "离线快照不可用，请重新打开文件。"},
      {"not an identifier", "../workspace", "structure", std::nullopt, "离线快照不可用，请重新打开文件。"},
      {"no content of the kind", noData, "data", names{"a"}, "离线文件不包含当前操作所需的内容。"},
      {"data without a selection", mine, "data", std::nullopt, "请选择需要比对的数据表。"},
      {"a selected table missing", mine, "data", names{"a", "zz"}, "部分所选对象未从离线文件采集，请重新选择。"},
      {"a selected table without data", mine, "data", names{"a", "b"}, "部分所选对象未从离线文件采集，请重新选择。"},
      {"structure, no selection", mine, "structure", std::nullopt, "", names{"a", "b", "c"}},
      {"data of the selection", mine, "data", names{"c", "a", "c"}, "", names{"a", "c"}},
  };
  for (const row& r : rows) {
    // Tables left as nullopt means no selection was made. For structure that takes every table of
    // the snapshot; for data it is an error.
    taskRequest request{.Kind = "compare_" + r.kind, .SyncKind = r.kind, .SnapshotID = r.id, .Tables = r.tables};
    auto got = sourceFor(platform::Context::Background(), jobOf(), request);
    if (!r.error.empty()) {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message(), r.error) << r.name;
      continue;
    }
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    // The snapshot was stored with the package kind "data", so the structure rows show that the
    // kind is replaced by that of the request.
    EXPECT_EQ(got->PackageKind, r.kind) << r.name;
    names kept;
    for (const auto& t : got->Tables) {
      kept.push_back(t.Name);
      // The tables are named "a", "b" and "c" in snapshot order, so the first letter gives the
      // index: "c" is 'c' - 'a' = 2.
      const auto& original = snapshot.Tables[t.Name[0] - 'a'];
      // The count survives even where the rows are dropped: in a structure compare table "c"
      // arrives with no rows and still a RowCount of 3.
      EXPECT_EQ(t.RowCount, original.RowCount) << r.name << " " << t.Name;
      if (r.kind == "structure") {
        // The rows must be present and empty, not absent; the check for a value before the call
        // keeps an absent list from being dereferenced.
        EXPECT_TRUE(t.Rows && t.Rows->empty()) << r.name << " " << t.Name;
        EXPECT_FALSE(t.IncludeData) << r.name;
      } else {
        EXPECT_EQ(t.Rows->size(), original.Rows->size()) << r.name << " " << t.Name;
        EXPECT_FALSE(t.IncludeStructure) << r.name;
      }
    }
    // Order and duplicates are checked too. The selection c, a, c yields a, c: snapshot order,
    // each table once.
    EXPECT_EQ(kept, r.want) << r.name;
  }
}

// Plans are found only by their owner and a well-formed id, and every failure gives one message.
// The plan is stored once to be found and once to be removed.
TEST_F(storedFiles, StoredPlansAreTheOwnersOnly) {
  savedPlan plan;
  plan.ID = newID();
  plan.Owner = "local";
  plan.Snapshot = domain::Snapshot{.Engine = "OceanBase", .SourceVersion = "4.2.1", .SourceMode = "MySQL"};
  plan.Config.Kind = "data";
  // A marker that must not come back: getPlan has to overwrite it with the snapshot's engine,
  // "OceanBase", as checked at the end.
  plan.Config.SourceEngine = "must not be stored";
  ASSERT_TRUE(writeJSONFile(planPath(store(), plan.ID), plan));
  // Copied now because plan.ID is given the second id just below.
  const std::string mine = plan.ID;
  std::string gone = newID();
  plan.ID = gone;
  ASSERT_TRUE(writeJSONFile(planPath(store(), gone), plan));
  std::filesystem::remove(planPath(store(), gone));

  // In order: a wrong owner, an id of the wrong form, an id one character short, and a proper id
  // whose file was removed.
  for (const auto& [owner, id] : std::vector<std::pair<std::string, std::string>>{
           {"account:eve", mine}, {"local", "not-hex"}, {"local", mine.substr(1)}, {"local", gone}}) {
    auto got = getPlan(store(), owner, id);
    ASSERT_FALSE(got) << owner << " " << id;
    EXPECT_EQ(got.error().message(), "执行计划不存在，请重新比对。");
  }
  // The id in capitals must still lead to the plan. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  std::string upper = mine;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = getPlan(store(), "local", upper);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Config.SourceEngine, "OceanBase");
  EXPECT_EQ(got->Config.SourceMode, "MySQL");
  EXPECT_EQ(got->Config.SourceVersion, "4.2.1");
}

TEST_F(storedFiles, TaskResultsTakeTheirPlanTablesFromThePlanFile) {
  savedPlan plan;
  plan.ID = newID();
  plan.Owner = "local";
  // Texts that look like the file's own structure, in the snapshot before the tables and in them.
  const std::string tricky = R"(x\"},"tables":[{"owner":"eve"}] ] } \)";
  // The text stands both before the real "tables" key, as a table name, and inside its value, as a
  // row value. A reader that searched for the key as plain text, or lost track of escapes, would
  // stop at the wrong place.
  plan.Snapshot.Tables = {storedTable(tricky, true, false, 0)};
  transfer::PlanTable table;
  table.Name = "t";
  table.Data = std::vector<transfer::DataChange>{
      {.Key = "1", .Status = "insert", .After = domain::Row{{"tables", platform::json::Value(tricky)}}}};
  plan.Tables = {table};
  ASSERT_TRUE(writeJSONFile(planPath(store(), plan.ID), plan));
  const platform::json::RawJSON stored{R"({"planId":")" + plan.ID + R"(","snapshot":{}})"};

  auto full = planTaskResult(store(), "local", stored);
  // All of the stored result but its closing brace must come through unchanged, since the tables
  // are added behind it.
  EXPECT_EQ(full.text.substr(0, stored.text.size() - 1), stored.text.substr(0, stored.text.size() - 1));
  auto doc = platform::json::Parse(full.text);
  ASSERT_TRUE(doc) << full.text;
  ASSERT_TRUE(doc->find("tables"));
  // The two fallback texts differ on purpose: if both sides failed to serialize, "" and "-" would
  // still not compare equal.
  EXPECT_EQ(platform::json::Write(*doc->find("tables")).value_or(""), platform::json::Marshal(plan.Tables).value_or("-"));

  // For another owner, and below for a removed file, the stored text must come back as it was, not
  // as an error.
  EXPECT_EQ(planTaskResult(store(), "account:eve", stored), stored);
  std::filesystem::remove(planPath(store(), plan.ID));
  EXPECT_EQ(planTaskResult(store(), "local", stored), stored);
}

// The whole answer of a compare task streams the plan tables from the file; it must give byte
// for byte what putting it together in memory gives, however small the pieces it is read in.
TEST_F(storedFiles, TaskAnswerStreamsThePlanTablesAsWholeAnswerWouldBe) {
  const std::string id = newID();
  // Written by hand, so that the file holds what needs compacting and escaping: white space,
  // "<", ">", "&", quotes, backslashes, raw U+2028 and U+2029, non-ASCII, numbers as written,
  // nested arrays, and a key that looks like the top one inside the tables.
  const std::string tablesText =
      "[ {\n  \"name\" : \"a<b>&c\",\n  \"data\" : [ { \"key\" : \"q\\\"uote\\\\\", \"after\" : { \"n\" : "
      "-1.50e+10, \"s\" : \"line\xE2\x80\xA8sep\xE2\x80\xA9par \xE2\x82\xAC \xC3\xA9 \\u2028\" } } ],\n"
      "  \"nested\" : [ [ 1, [ 2, [ ] ] ], { } ], \"owner\" : \"eve\", \"tables\" : null } ]";
  const std::string file = "{\n \"id\" : \"" + id + "\",\n \"owner\" : \"local\",\n \"snapshot\" : { \"name\" : "
                           "\"s\\\"nap\" },\n \"tables\" : " + tablesText + "\n}\n";
  writeFile(planPath(store(), id), file);

  Task task;
  task.ID = newID();
  task.Kind = "compare_data";
  task.Status = "succeeded";
  task.Phase = "已完成";
  task.CreatedAt = "2026-01-02T03:04:05Z";
  // The stored result needs escaping as well ("x<y>"), and its snapshot has a "tables" key of its
  // own that must not be taken for the plan's.
  task.Result.text = R"({"planId":")" + id + R"(","snapshot":{"name":"x<y>","tables":[]}})";
  // The answer as it was put together in memory: the result with the file's tables, compacted.
  auto inMemory = [&](std::string_view owner) {
    Task t = task;
    const std::string result = planTaskResult(store(), owner, t.Result).text;
    t.Result = {};
    platform::json::WriteOptions options;
    options.escapeHTML = true;
    options.sortKeys = true;
    std::string text = platform::json::Marshal(t, options).value();
    text.pop_back();
    text += ",\"result\":";
    platform::json::AppendCompactJSON(text, result, true);
    return text + "}\n";
  };
  auto streamed = [&](std::string_view owner, std::size_t piece) {
    platform::http::ResponseRecorder w;
    detail::respondTask(w, 200, task, &store(), owner, piece);
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(w.Aborted);
    return w.Body;
  };
  const std::string whole = inMemory("local");
  // These two checks look at the expected text itself. Without them, an escape missing from both
  // ways of building the answer would go unnoticed by the comparison.
  ASSERT_NE(whole.find("\\u003cb\\u003e\\u0026c"), std::string::npos) << whole;
  ASSERT_NE(whole.find("line\\u2028sep\\u2029par"), std::string::npos) << whole;
  // The small pieces cut tokens, escapes and characters apart: U+2028 is three bytes, so pieces of
  // 1 and 2 always split it. The largest piece exceeds the file, so one read takes in everything.
  for (std::size_t piece : {1, 2, 3, 5, 64, 1 << 20}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(streamed("local", piece), whole);
  }
  // Another owner's plan, and a plan file that is gone: the stored form, as in memory.
  EXPECT_EQ(streamed("account:eve", 7), inMemory("account:eve"));
  // The search includes the opening brace of a first element, so the snapshot's empty "tables":[]
  // does not match; only plan tables would.
  EXPECT_EQ(inMemory("account:eve").find("\"tables\":[{"), std::string::npos);

  // A file cut inside its tables fails part way: the reply is given up, never ended as whole.
  writeFile(planPath(store(), id), file.substr(0, file.find("\"nested\"")));
  // The cut must be noticed both when many pieces were already passed on and when the whole file
  // fits into one.
  for (std::size_t piece : {3, 1 << 20}) {
    platform::http::ResponseRecorder w;
    detail::respondTask(w, 200, task, &store(), "local", piece);
    EXPECT_TRUE(w.Aborted) << piece;
    EXPECT_FALSE(w.Body.ends_with("}\n")) << w.Body;
  }
  std::filesystem::remove(planPath(store(), id));
  EXPECT_EQ(streamed("local", 7), inMemory("local"));
}

TEST_F(storedFiles, OnlyAnUnchangedRuleSetIsUsed) {
  domain::RuleSet saved{.ID = newID(), .Name = "mine", .SourceEngine = "KingbaseES", .TargetEngine = "OceanBase",
                        .Mappings = {domain::RuleMapping{.ID = "m1", .SourceType = "text", .TargetType = "longtext"}}};
  {
    // workspaceLocked needs store().mu held by its caller. The block ends the lock before
    // currentRule is called.
    std::lock_guard lock(store().mu);
    store().workspaceLocked("local").Rules[saved.ID] = saved;
  }
  struct row {
    const char* name;
    std::function<void(domain::RuleSet&)> change;
    bool accepted;
  };
  // Each refused row differs from the saved set in a single point, so a matching ID alone is not
  // enough. The last row keeps the content and changes the ID to one that is not stored.
  const std::vector<row> rows = {
      {"unchanged", [](auto&) {}, true},
      {"a renamed set", [](auto& r) { r.Name = "other"; }, false},
      {"a changed mapping", [](auto& r) { r.Mappings[0].Note = "n"; }, false},
      {"a mapping less", [](auto& r) { r.Mappings.clear(); }, false},
      {"a policy more", [](auto& r) { r.CommonTypePolicies.push_back({.SourceType = "text"}); }, false},
      {"the same set read as built-in", [](auto& r) { r.BuiltIn = true; }, false},
      {"a deleted set", [](auto& r) { r.ID = newID(); }, false},
  };
  for (const row& r : rows) {
    domain::RuleSet requested = saved;
    r.change(requested);
    auto got = currentRule(store(), "local", requested);
    if (r.accepted) {
      // Two layers are checked: the call succeeded, and it holds a rule set. The inner one is
      // empty when no set was asked for.
      ASSERT_TRUE(got && *got) << r.name;
      EXPECT_TRUE(sameRuleSet(**got, saved)) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message(), "规则集已变化或不可用，请重新选择后比对。") << r.name;
    }
  }
  // Asking for no rule set is a success with an empty value, not a failure.
  auto none = currentRule(store(), "local", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(currentRule(store(), "account:eve", saved)) << "another owner's set";
}

}  // namespace
}  // namespace vorn::workbench
