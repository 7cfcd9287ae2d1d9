// The light views of a compare task's answers over a stored plan: the summary and the slices of
// a table's lists, through the task API.
#include "workbench/plan_views.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "workbench/compare.h"
#include "workbench/scope.h"
#include "workbench/task_server_test.h"

namespace vorn::workbench {
namespace {

namespace json = platform::json;

// A value that looks like the file's own structure.
const std::string tricky = R"(x\"},"data":[{"status":"insert"}],"dataSql":["y"]} ] \)";

domain::Row row(int id, const std::string& note) { return {{"id", json::Value(id)}, {"note", json::Value(note)}}; }

// Keeps one plan both on disk and in memory: the server answers from the file, while the tests
// derive their expected texts from `plan`. A change to the setup therefore carries over to most
// expectations, but not to the totals and offsets written out as numbers.
class planViews : public testing::taskServer {
 protected:
  void SetUp() override {
    start();
    // The server must be started first, since the plan file goes under its store. The owner has to
    // be the one the test calls run as, or no view would open the plan.
    plan.ID = newID();
    plan.Owner = "local";
    transfer::PlanTable a;
    a.Name = "a";
    a.WriteMode = "upsert";
    a.Source.Name = "a";
    // Both row lists of "a" hold something, so a summary that forgot to empty one of them would
    // show it.
    a.Source.Rows = std::vector<domain::Row>{row(1, tricky), row(2, "y")};
    a.Target = domain::DbTable{.Name = "a", .Rows = std::vector<domain::Row>{row(2, "old")}};
    a.Data = std::vector<transfer::DataChange>{};
    // Statuses 0 to 2 are inserts, 3 and 4 updates, so the summary must give 5, 3 and 2. Each
    // change also carries the misleading text in a value, where a reader that searched for
    // "status" without following strings would count too many.
    for (int i = 0; i < 5; ++i)
      a.Data->push_back({.Key = std::to_string(i), .Status = i < 3 ? "insert" : "update", .After = row(i, tricky)});
    a.DataSQL.emplace();
    // The number comes before the shared text, so that neighbouring statements differ and a slice
    // off by one is noticed.
    for (int i = 0; i < 4; ++i) a.DataSQL->push_back("INSERT " + std::to_string(i) + tricky);
    transfer::PlanTable b;
    // Its lists stay unset rather than empty: the summary has to keep them null and count them as
    // 0, and a page of them is an empty list.
    b.Name = "b";
    plan.Tables = {a, b};
    ASSERT_TRUE(writeJSONFile(planPath(server_->workspaceStore(), plan.ID), plan));

    // A compare whose result names the plan, as the compare body leaves it.
    taskBodies bodies;
    // The result holds just the plan's ID and an empty snapshot, no tables. Whatever "tables" an
    // answer shows must therefore have been read from the plan file.
    bodies["compare_data"] = [this](const platform::Context&, const job&, const taskRequest&) {
      return taskOutcome{taskResult::of(json::RawJSON{R"({"planId":")" + plan.ID + R"(","snapshot":{}})"}),
                         std::nullopt};
    };
    // A result without "planId", for the case of a finished task that is not a compare.
    bodies["apply_plan"] = [](const platform::Context&, const job&, const taskRequest&) {
      return taskOutcome{taskResult::of(json::RawJSON{R"({"ok":true})"}), std::nullopt};
    };
    server_->setTaskBodies(std::move(bodies));
    id = submit("compare_data");
  }

  // Posts a task, waits for it to succeed and returns its ID. The request ID is derived from the
  // kind, so submitting one kind twice repeats a request instead of starting a new task. The text
  // stays in `submitted` for exactly that use.
  std::string submit(const std::string& kind, const std::string& query = "") {
    submitted = R"({"requestId":"request-)" + kind + R"(","kind":")" + kind + R"(","planId":")" + plan.ID + R"("})";
    auto accepted = call("POST", "tasks" + query, submitted);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // string does not allow.
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    const std::string task = accepted.task().ID;
    EXPECT_EQ(finished(task).Status, "succeeded");
    return task;
  }

  // The plan tables as the summary gives them.
  std::string summaryTables() {
    std::string out = "[";
    // Taken by value, because the lists are cleared below while `plan` must keep them for the full
    // form.
    for (transfer::PlanTable t : plan.Tables) {
      int64_t inserts = 0, updates = 0;
      const int64_t changes = t.Data ? static_cast<int64_t>(t.Data->size()) : 0;
      // An unset list becomes an empty one here and leaves both counts at 0. All counts must be
      // taken before the clearing.
      for (const auto& c : t.Data.value_or(std::vector<transfer::DataChange>{})) (c.Status == "insert" ? inserts : updates)++;
      const int64_t statements = t.DataSQL ? static_cast<int64_t>(t.DataSQL->size()) : 0;
      // Clearing keeps the optional set, which gives [] in the text; an unset one stays null.
      if (t.Data) t.Data->clear();
      if (t.DataSQL) t.DataSQL->clear();
      if (t.Source.Rows) t.Source.Rows->clear();
      if (t.Target && t.Target->Rows) t.Target->Rows->clear();
      std::string text = json::Marshal(t).value();
      // The closing brace is dropped so that the counts become the last members of the same
      // object; the text added next closes it again.
      text.pop_back();
      text += ",\"dataCount\":" + std::to_string(changes) + ",\"insertCount\":" + std::to_string(inserts) +
              ",\"updateCount\":" + std::to_string(updates) + ",\"dataSqlCount\":" + std::to_string(statements) + "}";
      // `out` starts as "[", so a length above 1 means that a table is already there and a comma
      // is due.
      out += (out.size() > 1 ? "," : "") + text;
    }
    return out + "]";
  }

  savedPlan plan;
  std::string id, submitted;
};

// The normal form of a JSON text, so that texts compare by value.
std::string normal(std::string_view text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << text;
  return doc ? json::Write(*doc).value_or("") : "";
}
std::string member(std::string_view text, std::string_view key) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << text;
  const json::Value* v = doc ? doc->find(key) : nullptr;
  return v ? json::Write(*v).value_or("") : "<none>";
}

TEST_F(planViews, TheSummaryEmptiesTheListsAndCountsThem) {
  const std::string full = normal(json::Marshal(plan.Tables).value());
  const std::string summary = normal(summaryTables());
  const struct {
    std::string method, path, tables;
  } cases[] = {
      {"GET", "tasks/" + id, full},
      {"GET", "tasks/" + id + "/result", full},
      {"GET", "tasks/" + id + "?view=summary", summary},
      {"GET", "tasks/" + id + "/result?view=summary", summary},
      {"GET", "tasks/" + id + "?view=other", full},
      // The answer to a repeated submission carries the task as it stands.
      {"POST", "tasks?view=summary", summary},
      {"POST", "tasks", full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = call(c.method, c.path, c.method == "POST" ? submitted : "");
    ASSERT_EQ(got.status, c.method == "POST" ? 202 : 200) << got.body;
    // For the POST cases this also shows that the repeated request found the first task and did
    // not start another.
    EXPECT_EQ(got.task().ID, id);
    EXPECT_EQ(member(member(got.body, "result"), "tables"), c.tables);
    EXPECT_EQ(member(member(got.body, "result"), "planId"), "\"" + plan.ID + "\"");
  }
}

TEST_F(planViews, APageIsASliceOfOneList) {
  // Builds the expected list from entries `from` up to but not including `to`, so a page cut short
  // by the end of the list is written with the real end: offset 4 and limit 2 over five changes is
  // 4 to 5.
  auto items = [&](const std::string& list, size_t from, size_t to) {
    const transfer::PlanTable& a = plan.Tables[0];
    std::string out = "[";
    for (size_t i = from; i < to; ++i) {
      out += (i > from ? "," : "") +
             (list == "data" ? json::Marshal((*a.Data)[i]).value() : json::Marshal((*a.DataSQL)[i]).value());
    }
    return normal(out + "]");
  };
  // `total` is the length of the whole list, whatever the slice: offset 5 of five changes gives no
  // items but still 5.
  const struct {
    std::string query;
    int64_t offset, total;
    std::string items;
  } cases[] = {
      {"table=a&list=data&offset=0&limit=2", 0, 5, items("data", 0, 2)},
      {"table=a&list=data&offset=4&limit=2", 4, 5, items("data", 4, 5)},
      {"table=a&list=data&offset=5&limit=2", 5, 5, "[]"},
      {"table=a&list=dataSql&offset=1&limit=2", 1, 4, items("dataSql", 1, 3)},
      // Out of range or unreadable: limit 100, offset 0.
      {"table=a&list=data&limit=0", 0, 5, items("data", 0, 5)},
      {"table=a&list=data&offset=-3&limit=501", 0, 5, items("data", 0, 5)},
      {"table=a&list=dataSql&offset=x&limit=500", 0, 4, items("dataSql", 0, 4)},
      // A table without changes.
      {"table=b&list=data", 0, 0, "[]"},
      {"table=b&list=dataSql", 0, 0, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = call("GET", "tasks/" + id + "/result?" + c.query);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(member(got.body, "table"), c.query.starts_with("table=a") ? "\"a\"" : "\"b\"");
    // The answer carries the offset that was used, not the one asked for: -3 comes back as 0.
    EXPECT_EQ(member(got.body, "offset"), std::to_string(c.offset));
    EXPECT_EQ(member(got.body, "total"), std::to_string(c.total));
    EXPECT_EQ(member(got.body, "items"), c.items);
  }
}

TEST_F(planViews, APageOfNothingIsNotFound) {
  const std::string other = submit("apply_plan");
  // The third case shows that "list" alone already asks for a page and is refused, instead of
  // being ignored and answered with the whole task.
  const struct {
    std::string path;
  } cases[] = {
      {"tasks/" + id + "?table=a&list=rows"},
      {"tasks/" + id + "?table=zz&list=data"},
      {"tasks/" + id + "?list=data"},
      {"tasks/" + other + "?table=a&list=data"},  // no compare result
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = call("GET", c.path);
    EXPECT_EQ(got.status, 404) << got.body;
    EXPECT_EQ(got.code(), "NOT_FOUND");
    // Code and message are the same for each cause, so the answer does not tell which one applied.
    EXPECT_EQ(got.message(), "找不到此任务接口。");
  }
  // Another owner's plan file is not read.
  plan.Owner = "account:eve";
  // Written over the same path. The task and its result are unchanged, so the refusal can come
  // only from the owner inside the plan file.
  ASSERT_TRUE(writeJSONFile(planPath(server_->workspaceStore(), plan.ID), plan));
  EXPECT_EQ(call("GET", "tasks/" + id + "?table=a&list=data").status, 404);
}

}  // namespace
}  // namespace vorn::workbench
