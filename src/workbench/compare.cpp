#include "workbench/compare.h"

#include <system_error>
#include <thread>
#include <utility>

#include "database/catalog_refs.h"
#include "database/rows.h"
#include "platform/os/os.h"
#include "platform/text/unicode.h"
#include "transfer/catalog_references.h"
#include "transfer/manual_columns.h"
#include "transfer/plan.h"
#include "transfer/verify.h"
#include "workbench/connections.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

constexpr std::string_view preserveRefused = "保留目标字段仅适用于选中表的按主键更新。";
constexpr std::string_view sameScope = "来源和目标是同一个数据库范围。";
constexpr std::string_view planMissing = "执行计划不存在，请重新比对。";


// Skips the JSON value that starts at `at` in a document this program wrote; the position after
// it, or npos when the text ends first.
std::size_t skipValue(std::string_view doc, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == '"') {
      for (++i; i < doc.size() && doc[i] != '"'; ++i)
        if (doc[i] == '\\') ++i;
      if (i >= doc.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
      return i;
    }
  }
  return depth == 0 ? doc.size() : std::string_view::npos;
}

// The raw text of one member's value of the top-level object, found without building the
// document: a plan file's tables can be hundreds of MB.
std::optional<std::string_view> topLevelMember(std::string_view doc, std::string_view key) {
  auto space = [&](std::size_t i) {
    while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\n' || doc[i] == '\r' || doc[i] == '\t')) ++i;
    return i;
  };
  std::size_t i = space(0);
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  for (i = space(i + 1); i < doc.size() && doc[i] == '"';) {
    const std::size_t keyEnd = skipValue(doc, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    auto name = platform::json::Unmarshal<std::string>(doc.substr(i, keyEnd - i));
    i = space(keyEnd);
    if (!name || i >= doc.size() || doc[i] != ':') return std::nullopt;
    const std::size_t start = space(i + 1);
    const std::size_t end = skipValue(doc, start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    if (*name == key) return doc.substr(start, end - start);
    i = space(end);
    if (i >= doc.size() || doc[i] != ',') return std::nullopt;
    i = space(i + 1);
  }
  return std::nullopt;
}

std::string writeModeOf(const taskRequest& request, const std::string& table) {
  auto it = request.WriteModes.find(table);
  return it == request.WriteModes.end() ? std::string() : it->second;
}

bool preserveRequested(const taskRequest& request, const std::string& table) {
  auto it = request.PreserveLocalFields.find(table);
  return it != request.PreserveLocalFields.end() && it->second;
}

// The snapshot as the plan file keeps it: every table's row list empty, its row count kept.
// `snapshot` is left as it was; its tables are only set aside while the other fields are copied,
// since a plain copy would copy every row just to drop it.
domain::Snapshot withoutRows(domain::Snapshot& snapshot) {
  domain::Snapshot out;
  std::vector<domain::SnapshotTable> tables = std::move(snapshot.Tables);
  out = snapshot;
  snapshot.Tables = std::move(tables);
  out.Tables.reserve(snapshot.Tables.size());
  for (const domain::SnapshotTable& t : snapshot.Tables) {
    domain::SnapshotTable copy;
    copy.Name = t.Name;
    copy.Comment = t.Comment;
    copy.Kind = t.Kind;
    copy.Columns = t.Columns;
    copy.Indexes = t.Indexes;
    copy.Rows = std::vector<domain::Row>{};
    copy.Definition = t.Definition;
    copy.ForeignKeys = t.ForeignKeys;
    copy.IncludeStructure = t.IncludeStructure;
    copy.IncludeData = t.IncludeData;
    copy.RowCount = t.RowCount;
    out.Tables.push_back(std::move(copy));
  }
  return out;
}

// The rows a data table holds once the plan is applied: the target's rows and the planned
// inserts, or the planned inserts alone after a truncate. Updates change no count.
std::size_t plannedRows(const transfer::PlanTable& plan) {
  std::size_t rows = 0;
  if (plan.WriteMode != "truncate-insert" && plan.Target && plan.Target->Rows) rows = plan.Target->Rows->size();
  if (plan.Data)
    for (const transfer::DataChange& change : *plan.Data)
      if (change.Status == "insert") ++rows;
  return rows;
}

// The target reads of a data compare that need nothing from the source: which tables are there
// and each selected table with its rows, made while the source is captured. Kept as they came,
// errors too, and used in the order the compare would have made them.
struct earlyTargetReads {
  std::optional<platform::Result<std::set<std::string>>> present;
  std::map<std::string, platform::Result<std::optional<domain::DbTable>>> tables;  // read with rows
};

// Reads what it can until the first failure, which the compare reports only when it reaches it.
void readTargetEarly(const platform::Context& ctx, database::Adapter& adapter, const taskRequest& request,
                     earlyTargetReads& out) noexcept {
  try {
    out.present = tablePresence(ctx, adapter, request.Target.Schema);
    if (!*out.present) return;
    for (const std::string& name : *request.Tables) {
      if (ctx.err()) return;
      if (writeModeOf(request, name) == "truncate-insert" || out.tables.contains(name)) continue;
      auto state = tableState(ctx, adapter, nullptr, request.Target, name, "data", (*out.present)->contains(name));
      const bool failed = !state;
      out.tables.emplace(name, std::move(state));
      if (failed) return;
    }
  } catch (...) {
    // Out of memory or threads: the compare reads again what is missing, as it would anyway.
    out.tables.clear();
    out.present.reset();
  }
}

platform::Result<compareResult> comparePlan(const platform::Context& ctx, const job& j, taskRequest request) {
  repository& store = j.server->workspaceStore();
  const std::string kind = request.Kind == "compare_structure" ? "structure" : "data";
  request.SyncKind = kind;
  const bool data = kind == "data";
  std::set<std::string> selection;
  if (request.Tables) selection.insert(request.Tables->begin(), request.Tables->end());

  for (const auto& [table, preserve] : request.PreserveLocalFields) {
    if (!preserve) continue;
    const std::string mode = writeModeOf(request, table);
    if (!data || !selection.contains(table) || !(mode.empty() || mode == "upsert"))
      return platform::Fail(std::string(preserveRefused));
  }

  auto opened = openScope(ctx, store, j.owner, request.Target.ConnectionID, request.Target.Database,
                          request.Target.Schema);
  if (!opened) return platform::Fail(std::move(opened.error()));
  database::Adapter& adapter = opened->adapter;
  const domain::Connection& targetConnection = opened->connection;
  const domain::Scope& target = request.Target;
  auto info = adapter.Info(ctx);
  if (!info) return platform::Fail(databaseError(info.error()));
  const std::string targetKey = scopeKey(targetConnection, target);

  if (request.SnapshotID.empty()) {
    auto [source, password, found] = store.connection(j.owner, request.Source.ConnectionID);
    if (found && scopeKey(source, request.Source) == targetKey && request.Source.Schema == target.Schema)
      return platform::Fail(std::string(sameScope));
  }

  // The target is read on a thread of its own while the source is captured; a failure of the
  // source still wins, and stops the reads.
  earlyTargetReads early;
  std::optional<domain::Snapshot> snapshot;
  {
    auto [readCtx, stopReads] = platform::Context::WithCancel(ctx);
    std::jthread reader;
    if (data && request.Tables && !request.Tables->empty()) {
      try {
        reader = std::jthread([&, c = readCtx] { readTargetEarly(c, adapter, request, early); });
      } catch (const std::system_error&) {
        // No thread to be had: everything is read after the source, in turn.
      }
    }
    auto captured = sourceFor(ctx, j, request);
    if (!captured) {
      stopReads();
      return platform::Fail(std::move(captured.error()));
    }
    if (reader.joinable()) reader.join();
    snapshot = std::move(*captured);
  }
  auto present = early.present ? std::move(*early.present) : tablePresence(ctx, adapter, target.Schema);
  if (!present) return platform::Fail(std::move(present.error()));

  std::vector<domain::DbTable> targets;
  std::map<std::string, bool> referenced;
  std::map<std::string, bool> allowPreserving;
  const auto total = static_cast<int32_t>(snapshot->Tables.size());
  for (std::size_t index = 0; index < snapshot->Tables.size(); ++index) {
    const domain::SnapshotTable& source = snapshot->Tables[index];
    const std::string& name = source.Name;
    const std::string prefix = name + ": ";
    j.progress("读取目标并比对", name, static_cast<int32_t>(index), total);
    const bool manual = data && !transfer::ManualDataSourceIssue(source.Columns, snapshot->Engine);
    const std::string mode = writeModeOf(request, name);
    const bool truncate = data && mode == "truncate-insert";
    const std::string readKind = manual || truncate ? "structure" : kind;
    std::optional<platform::Result<std::optional<domain::DbTable>>> state;
    // Used only while the task runs: a stop by now ends the compare at this table, as the read
    // it would have made here does.
    if (readKind == "data" && !ctx.err()) {
      if (auto it = early.tables.find(name); it != early.tables.end()) {
        state = std::move(it->second);
        early.tables.erase(it);
      }
    }
    if (!state) state = tableState(ctx, adapter, nullptr, target, name, readKind, present->contains(name));
    if (!*state) return platform::Fail(std::move(state->error()));
    if (!**state) continue;
    domain::DbTable table = std::move(***state);

    if (data && readKind == "structure") {
      table.Rows.reset();
      if (!manual) {
        // The apply re-reads a truncated table whole for its recovery record, so a table it
        // cannot read is refused here rather than planned.
        if (table.Kind == "table") {
          auto probe = database::Rows(adapter, ctx, target.Schema, name, 1, rowBudget);
          if (!probe) return platform::Fail(databaseError(probe.error(), prefix));
          if (!probe->empty()) return platform::Fail(prefix + std::string(tooManyTargetRows));
        }
        auto incoming = adapter.HasIncomingForeignKey(ctx, nullptr, target.Schema, name);
        if (!incoming) return platform::Fail(databaseError(incoming.error(), prefix + "无法检查引用目标表的外键。"));
        if (*incoming) referenced[name] = true;
      }
    }

    if (manual && (mode.empty() || mode == "upsert")) {
      auto candidates = transfer::PreservableLocalFields(source.Columns, table.Columns, snapshot->Engine,
                                                         snapshot->SourceMode, info->Engine, info->Mode);
      if (!candidates.empty()) {
        auto allowed = adapter.CheckLocalFieldUpdateTarget(ctx, nullptr, target.Schema, name, info->Version, info->Mode);
        const bool allow = allowed && *allowed;
        allowPreserving[name] = allow;
        if (allow && preserveRequested(request, name)) {
          auto withRows = tableState(ctx, adapter, nullptr, target, name, "data", true);
          if (!withRows) return platform::Fail(std::move(withRows.error()));
          if (*withRows) table = std::move(**withRows);
        }
      }
    }
    targets.push_back(std::move(table));
  }

  transfer::PlanConfig config{
      .Kind = kind,
      .TargetEngine = targetConnection.Engine,
      .TargetMode = info->Mode,
      .TargetVersion = info->Version,
      .TargetSchema = targetConnection.Engine == domain::EngineOceanBase ? target.Database : target.Schema,
      .WriteModes = request.WriteModes.empty() ? std::nullopt : std::optional(request.WriteModes),
      .ReferencedTargetTables = std::move(referenced),
      .PreserveLocalFields = request.PreserveLocalFields,
      .AllowPreservingFields = std::move(allowPreserving),
  };
  if (data && config.TargetEngine != domain::EngineOceanBase && snapshot->Engine == config.TargetEngine &&
      !snapshot->SourceMode.empty() &&
      platform::text::ASCIILower(snapshot->SourceMode) == platform::text::ASCIILower(info->Mode))
    config.PGReferenceOIDs = previewPGCatalogReferences(ctx, adapter, *snapshot);
  if (snapshot->Engine != config.TargetEngine) {
    auto rule = currentRule(store, j.owner, request.Rule);
    if (!rule) return platform::Fail(std::move(rule.error()));
    config.Rule = std::move(*rule);
  }

  // The rows of a large table are planned on a few threads side by side; the plan is the same.
  config.RunJobs = planJobs();

  savedPlan plan;
  plan.Snapshot = withoutRows(*snapshot);
  auto tables = transfer::MakePlan(std::move(*snapshot), std::move(targets), config);
  if (!tables) return platform::Fail(std::move(tables.error()));
  // What the planning threads freed stays in arenas of their own, which the plan file's
  // buffers taken on this thread cannot reuse: hand it back first.
  platform::os::ReleaseFreedMemory();
  if (data) {
    // A table beyond what one read can take back could never be verified after the apply.
    for (const transfer::PlanTable& t : *tables)
      if (plannedRows(t) > static_cast<std::size_t>(rowBudget))
        return platform::Fail(t.Name + ": " + std::string(tooManyTargetRows));
  }

  plan.ID = newID();
  plan.Owner = j.owner;
  plan.CreatedAt = now();
  plan.Target = target;
  plan.TargetKey = targetKey;
  config.RunJobs = nullptr;
  plan.Config = std::move(config);
  plan.Tables = std::move(*tables);
  if (auto written = writeJSONFile(planPath(store, plan.ID), plan); !written) return platform::Fail(written.error());
  const auto planned = static_cast<int32_t>(plan.Tables.size());
  j.progress("已完成比对", "", planned, planned);
  return compareResult{std::move(plan.ID), std::move(plan.Snapshot)};
}

}  // namespace

platform::JobRunner planJobs() {
  return platform::JobsOn(platform::WorkersPerCore(8));
}

std::string planPath(const repository& store, std::string_view id) {
  return store.dir + "/plans/" + canonicalID(id) + ".json";
}

taskOutcome compare(const platform::Context& ctx, const job& j, const taskRequest& request) {
  auto result = comparePlan(ctx, j, request);
  if (!result) return {{}, std::move(result.error())};
  return {taskResult::of(std::move(*result)), std::nullopt};
}

platform::Result<savedPlan> getPlan(repository& store, std::string_view owner, std::string_view id) {
  savedPlan plan;
  if (!validID(id) || !readJSONFile(planPath(store, id), plan) || plan.Owner != owner)
    return platform::Fail(std::string(planMissing));
  plan.Config.SourceEngine = plan.Snapshot.Engine;
  plan.Config.SourceMode = plan.Snapshot.SourceMode;
  plan.Config.SourceVersion = plan.Snapshot.SourceVersion;
  return plan;
}

platform::Result<std::optional<domain::DbTable>> tableState(const platform::Context& ctx, database::Adapter& adapter,
                                                            platform::sql::Tx* tx, const domain::Scope& target,
                                                            std::string_view table, std::string_view kind,
                                                            bool present) {
  if (!present) return std::optional<domain::DbTable>{};
  const std::string prefix = std::string(table) + ": ";
  auto read = tx ? adapter.TxTable(ctx, *tx, target.Schema, table) : adapter.Table(ctx, target.Schema, table);
  if (!read) return platform::Fail(databaseError(read.error(), prefix));
  if (kind == "data" && read->Kind == "table") {
    auto page = database::readRows(adapter, ctx, tx, target.Schema, table, rowBudget + 1, 0);
    if (!page) return platform::Fail(databaseError(page.error(), prefix));
    if (static_cast<std::int64_t>(page->size()) > rowBudget) return platform::Fail(std::string(tooManyTargetRows));
    read->Rows = page->takeRows();
  }
  if (!read->Rows) read->Rows = std::vector<domain::Row>{};
  return std::optional<domain::DbTable>(std::move(*read));
}

platform::Result<std::set<std::string>> tablePresence(const platform::Context& ctx, database::Adapter& adapter,
                                                      std::string_view schema) {
  auto tables = adapter.Tables(ctx, schema);
  if (!tables) return platform::Fail(databaseError(tables.error()));
  std::set<std::string> names;
  for (const domain::DbTable& t : *tables) names.insert(t.Name);
  return names;
}

std::map<std::string, std::string> previewPGCatalogReferences(const platform::Context& ctx,
                                                              database::Adapter& adapter,
                                                              const domain::Snapshot& snapshot) {
  std::map<std::string, std::string> resolved;
  std::set<std::string> seen;
  for (const domain::SnapshotTable& table : snapshot.Tables) {
    for (const domain::PGCatalogReference& ref : transfer::PGCatalogReferences(table)) {
      std::string wire = ref.Wire();
      if (!seen.insert(wire).second) continue;
      auto oid = database::VerifyPGCatalogReference(adapter, ctx, nullptr, ref, "");
      if (oid) resolved.emplace(std::move(wire), std::move(*oid));
    }
  }
  return resolved;
}

std::optional<std::string> planTablesText(repository& store, std::string_view owner, std::string_view id) {
  if (!validID(id)) return std::nullopt;
  auto text = platform::fs::ReadFile(planPath(store, id));
  if (!text) return std::nullopt;
  auto stored = topLevelMember(*text, "owner");
  auto tables = topLevelMember(*text, "tables");
  if (!stored || !tables || platform::json::Unmarshal<std::string>(*stored).value_or("") != owner) return std::nullopt;
  // Kept in the file's own buffer: a copy would double what a large plan costs.
  const std::size_t start = static_cast<std::size_t>(tables->data() - text->data());
  const std::size_t size = tables->size();
  text->erase(0, start);
  text->resize(size);
  return std::move(*text);
}

planTablesReader::planTablesReader(platform::fs::InputFile file, std::size_t piece)
    : file_(std::move(file)), stream_([this](char* into, std::size_t size) { return file_.Read(into, size); }, piece) {}

std::unique_ptr<planTablesReader> planTablesReader::open(repository& store, std::string_view owner,
                                                         std::string_view id, std::size_t piece) {
  if (!validID(id)) return nullptr;
  const std::string path = planPath(store, id);
  // The owner before the first byte of the tables goes out. The file has it second, so this
  // first pass reads one small piece.
  {
    auto file = platform::fs::OpenForReading(path);
    if (!file) return nullptr;
    jsonStream s([&file](char* into, std::size_t size) { return file->Read(into, size); }, 4096);
    std::optional<std::string> stored;
    s.enter('{');
    while (!stored && s.next('}')) {
      if (s.key() == "owner") {
        stored = platform::json::Unmarshal<std::string>(s.value()).value_or("");
      } else {
        s.skip();
      }
    }
    if (!stored || *stored != owner) return nullptr;
  }
  auto file = platform::fs::OpenForReading(path);
  if (!file) return nullptr;
  std::unique_ptr<planTablesReader> reader(new planTablesReader(std::move(*file), piece));
  jsonStream& s = reader->stream_;
  s.enter('{');
  while (s.next('}')) {
    if (s.key() == "tables") return s.peek() == '\0' ? nullptr : std::move(reader);
    s.skip();
  }
  return nullptr;
}

platform::json::RawJSON planTaskResult(repository& store, std::string_view owner,
                                       const platform::json::RawJSON& stored) {
  auto result = platform::json::Unmarshal<compareResult>(stored.text);
  if (!result || !stored.text.ends_with('}')) return stored;
  auto tables = planTablesText(store, owner, result->PlanID);
  if (!tables) return stored;
  platform::json::RawJSON full;
  full.text.reserve(stored.text.size() + tables->size() + 12);
  full.text.append(stored.text, 0, stored.text.size() - 1);
  full.text += ",\"tables\":";
  full.text += *tables;
  full.text += '}';
  return full;
}

}  // namespace vorn::workbench
