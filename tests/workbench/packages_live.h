#pragma once
// Version packages against the local servers: an export of a live schema, its download, its
// upload back and its validation, with the stored snapshot held against the live tables.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/json/reader.h"
#include "transfer/verify.h"
#include "workbench/compare_live.h"
#include "workbench/files.h"
#include "workbench/scope.h"

namespace vorn::workbench::testing {

class packageLive : public compareLive {
 protected:
  struct exported {
    std::string artifactID, name;
    std::string tableCount, rowCount;
  };

  taskOutcome runExport(const taskRequest& r, const platform::Context& ctx = platform::Context::Background()) {
    return exportPackage(ctx, liveJob("export_package"), r);
  }
  exported exportOf(const taskRequest& r) {
    auto out = runExport(r);
    EXPECT_FALSE(out.error) << out.error->message();
    if (out.error) return {};
    auto v = platform::json::Parse(*out.result.encoded());
    EXPECT_TRUE(v);
    return {std::string(v->find("artifactId")->asString()), std::string(v->find("name")->asString()),
            std::string(v->find("tableCount")->text()), std::string(v->find("rowCount")->text())};
  }

  // GET artifacts/{id}: the bytes, with the Content-Disposition header in `disposition`.
  std::string download(const std::string& id, std::string* disposition = nullptr) {
    RawClient c(addr_);
    c.Send(request("GET", "artifacts/" + id));
    auto r = c.Read(30s);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r) return {};
    if (disposition) *disposition = r->headers["content-disposition"];
    return r->body;
  }
  std::string uploadBack(const std::string& bytes) {
    RawClient c(addr_);
    c.Send(request("POST", "uploads?name=back.vorn", bytes));
    auto r = c.Read(30s);
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    auto v = r ? platform::json::Parse(r->body) : platform::Result<platform::json::Value>(platform::Fail("none"));
    return v && v->find("uploadId") ? std::string(v->find("uploadId")->asString()) : std::string();
  }
  // The identifier of the stored snapshot, read into `saved`.
  std::string validateOf(const std::string& uploadID, const std::string& kind, savedSnapshot& saved) {
    auto out = validatePackage(liveJob("validate_package"), taskRequest{.SyncKind = kind, .UploadID = uploadID});
    EXPECT_FALSE(out.error) << out.error->message();
    if (out.error) return {};
    auto v = platform::json::Parse(*out.result.encoded());
    std::string id(v->find("snapshotId")->asString());
    EXPECT_TRUE(readJSONFile(store().dir + "/snapshots/" + id + ".json", saved));
    return id;
  }

  std::set<std::string> fileNames() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(store().dir + "/files"))
      out.insert(e.path().filename().string());
    return out;
  }

  // Export, download, upload and validate `source` as a data package; the stored snapshot
  // must fingerprint like the live tables, and a compare of it against `target` (holding the
  // same rows) must plan no change.
  void closedLoop(const taskRequest& source, taskRequest target, const std::string& rows) {
    exported e = exportOf(source);
    ASSERT_TRUE(validID(e.artifactID));
    EXPECT_EQ(e.rowCount, rows);
    EXPECT_EQ(e.tableCount, std::to_string(source.Tables->size()));

    std::string up = uploadBack(download(e.artifactID));
    ASSERT_TRUE(validID(up));
    savedSnapshot saved;
    std::string snapshotID = validateOf(up, "data", saved);
    ASSERT_TRUE(validID(snapshotID));
    EXPECT_EQ(saved.Owner, "local");

    auto live = captureSource(platform::Context::Background(), liveJob("export_package"), source);
    ASSERT_TRUE(live) << live.error().message();
    ASSERT_EQ(saved.Snapshot.Tables.size(), live->Tables.size());
    for (std::size_t i = 0; i < live->Tables.size(); ++i) {
      SCOPED_TRACE(live->Tables[i].Name);
      auto stored = transfer::Fingerprint(saved.Snapshot.Tables[i]);
      auto current = transfer::Fingerprint(live->Tables[i]);
      ASSERT_TRUE(stored && current);
      EXPECT_EQ(*stored, *current);
    }

    target.Kind = "compare_data";
    target.SnapshotID = snapshotID;
    savedPlan plan = planOf(target);
    ASSERT_EQ(plan.Tables.size(), live->Tables.size());
    for (const auto& t : plan.Tables) EXPECT_TRUE(!t.Data || t.Data->empty()) << t.Name;
  }

  // An export of `r` that must fail with `message` while "files" stays exactly as it was;
  // with `stopAt` the export is stopped once its progress shows that phase, with `failAt` every
  // save of the workspace fails from then on.
  void exportLosesNothing(const taskRequest& r, const std::string& message, const std::string& stopAt = {},
                          const std::string& failAt = {}) {
    std::set<std::string> before = fileNames();
    auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
    auto stop = std::make_shared<platform::Context::CancelFunc>(std::move(cancel));
    // The document keeps earlier tasks' events, so a phase counts once it appears more often
    // than in the first save (the recording of this export's task).
    auto seen = std::make_shared<std::map<std::string, std::size_t>>();
    auto reached = [seen](std::string_view saved, const std::string& phase) {
      std::size_t n = 0;
      for (auto at = saved.find(phase); at != std::string_view::npos; at = saved.find(phase, at + 1)) ++n;
      auto [it, first] = seen->try_emplace(phase, n);
      return !first && n > it->second;
    };
    setHook([this, stop, stopAt, failAt, reached](std::string_view saved) {
      if (!stopAt.empty() && reached(saved, stopAt)) (*stop)();
      if (!failAt.empty() && reached(saved, failAt)) failSaves = 1000;
    });
    auto out = runExport(r, ctx);
    setHook({});
    failSaves = 0;
    ASSERT_TRUE(out.error);
    EXPECT_THAT(out.error->message(), ::testing::HasSubstr(message));
    if (!stopAt.empty()) {
      EXPECT_TRUE(out.error->Is(platform::ErrorKind::Canceled)) << out.error->message();
    }
    EXPECT_EQ(fileNames(), before);
  }
};

}  // namespace vorn::workbench::testing
