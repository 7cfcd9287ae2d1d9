/*
 * Opens the databases a task names and builds the source snapshot a comparison works from.
 * sourceFor is the entry: without a snapshot identifier it goes to captureSource, which opens the
 * scope, lists the schema and reads table by table; with one it reads the stored file and narrows
 * it. Both ways check that the snapshot holds as many tables as were selected, so a missing table
 * fails the task instead of being left out silently. Database errors are turned into user messages
 * on the way out.
 */
#include "workbench/scope.h"

#include <set>
#include <utility>

#include "database/rows.h"
#include "platform/text/unicode.h"
#include "transfer/manual_columns.h"
#include "workbench/connections.h"
#include "workbench/server.h"

namespace vorn::workbench {
namespace {

constexpr std::string_view invalidScope = "请指定有效的连接、数据库和 Schema。";
constexpr std::string_view noDataTables = "请选择需要比对或采集数据的表。";
constexpr std::string_view overBudget = "所选范围超过单次采集 100000 行，请分批选择。";
constexpr std::string_view missingSource = "有来源对象不存在或不支持当前任务，请重新选择。";
constexpr std::string_view snapshotUnavailable = "离线快照不可用，请重新打开文件。";
constexpr std::string_view snapshotLacksKind = "离线文件不包含当前操作所需的内容。";
constexpr std::string_view snapshotNoTables = "请选择需要比对的数据表。";
constexpr std::string_view snapshotMissingTable = "部分所选对象未从离线文件采集，请重新选择。";

// A set, so a name sent twice counts once; the later size checks against the collected tables rely
// on that. No list and an empty list both give an empty selection.
std::set<std::string> selectionOf(const taskRequest& request) {
  std::set<std::string> names;
  if (request.Tables) names.insert(request.Tables->begin(), request.Tables->end());
  return names;
}

bool carries(const domain::SnapshotTable& table, std::string_view kind) {
  return kind == "structure" ? table.IncludeStructure : table.IncludeData;
}

}  // namespace

platform::Error databaseError(const platform::Error& err, std::string_view prefix) {
  std::string message(prefix);
  message += classifyDatabaseFailure(err, "").message;
  return platform::Error(std::move(message),
                         err.Is(platform::ErrorKind::Canceled) ? platform::ErrorKind::Canceled : platform::ErrorKind::None);
}

platform::Result<openedScope> openScope(const platform::Context& ctx, repository& store, std::string_view owner,
                                        std::string_view connectionID, std::string_view database,
                                        std::string_view schema) {
  auto [connection, password, found] = store.connection(owner, connectionID);
  if (!found || database.empty() || schema.empty()) return platform::Fail(std::string(invalidScope));
  auto adapter = database::Open(ctx, connection, password, database);
  if (!adapter) return platform::Fail(databaseError(adapter.error()));
  return openedScope{std::move(connection), std::move(*adapter)};
}

// Hosts "DB1." and "db1" both give "db1"; "[A:B]" and "a:b" both give "[a:b]", as saved brackets
// are removed first and put back because of the colon. With port 5432 and database "shop" the key
// then ends in "[a:b]:5432/shop". The schema is not part of it, so two schemas of one database
// share a key.
std::string scopeKey(const domain::Connection& connection, const domain::Scope& scope) {
  std::string host = platform::text::ASCIILower(connection.Host);
  // A host saved in brackets names the same address as the bare one.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.pop_back();
  std::string address = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return connection.Engine + "/" + address + ":" + std::to_string(connection.Port) + "/" + scope.Database;
}

platform::Result<domain::Snapshot> captureSource(const platform::Context& ctx, const job& j,
                                                 const taskRequest& request) {
  repository& store = j.server->workspaceStore();
  auto opened = openScope(ctx, store, j.owner, request.Source.ConnectionID, request.Source.Database,
                          request.Source.Schema);
  if (!opened) return platform::Fail(std::move(opened.error()));
  // Declared before the transaction, so the transaction ends before the adapter closes.
  database::Adapter adapter = std::move(opened->adapter);
  const domain::Connection& connection = opened->connection;
  const std::string& schema = request.Source.Schema;
  const bool data = request.SyncKind == "data";

  j.progress("读取来源目录", "", 0, 0);
  auto info = adapter.Info(ctx);
  if (!info) return platform::Fail(databaseError(info.error()));
  auto tables = adapter.Tables(ctx, schema);
  if (!tables) return platform::Fail(databaseError(tables.error()));

  std::set<std::string> selection = selectionOf(request);
  if (data && selection.empty()) return platform::Fail(std::string(noDataTables));
  // For a structure capture no selection means the whole schema; data must be asked for table by
  // table.
  if (selection.empty())
    for (const domain::DbTable& t : *tables) selection.insert(t.Name);

  domain::Snapshot snapshot{.ID = newID(),
                            .Name = connection.Name + " · 数据库快照",
                            .PackageKind = request.SyncKind,
                            .Engine = connection.Engine,
                            .SourceVersion = info->Version,
                            .SourceMode = info->Mode,
                            .ConnectionName = connection.Name,
                            .Database = request.Source.Database,
                            .Schema = schema,
                            .CreatedAt = now()};

  std::optional<platform::sql::Tx> tx;
  if (data) {
    // The selected tables are read in one transaction, so that they show the same moment and rows
    // of one table are not newer than those of another.
    auto begun = adapter.BeginTx(ctx, database::kPageTxOptions);
    if (!begun) {
      return platform::Fail(
          platform::Error("无法为所选表建立一致性快照: " + classifyDatabaseFailure(begun.error(), "").message,
                          begun.error().Is(platform::ErrorKind::Canceled) ? platform::ErrorKind::Canceled
                                                                          : platform::ErrorKind::None));
    }
    tx.emplace(std::move(*begun));
  }

  std::int64_t budget = rowBudget;
  const auto total = static_cast<int32_t>(selection.size());
  for (domain::DbTable& listed : *tables) {
    if (!selection.contains(listed.Name)) continue;
    // A selected view or other non-table is passed over here and then fails the count check after
    // the loop.
    if (data && listed.Kind != "table") continue;
    j.progress("读取来源对象", listed.Name, static_cast<int32_t>(snapshot.Tables.size()), total);
    const std::string prefix = listed.Name + ": ";
    // For data the structure is read in the same transaction, so columns and rows belong together.
    auto structure = data ? adapter.TxTable(ctx, *tx, schema, listed.Name) : adapter.Table(ctx, schema, listed.Name);
    if (!structure) return platform::Fail(databaseError(structure.error(), prefix));

    domain::SnapshotTable table;
    static_cast<domain::DbTable&>(table) = std::move(*structure);
    table.IncludeStructure = !data;
    table.IncludeData = data;
    table.Rows = std::vector<domain::Row>{};
    if (data) {
      auto preserve = request.PreserveLocalFields.find(listed.Name);
      const bool preserved = preserve != request.PreserveLocalFields.end() && preserve->second;
      // Rows stay unset, unlike the empty list of a table without rows, when a compare_data task
      // meets a table that is not marked to preserve local fields and for which
      // ManualDataSourceIssue returns nothing. Such a table spends no budget.
      const bool manual = request.Kind == "compare_data" && !preserved &&
                          !transfer::ManualDataSourceIssue(table.Columns, connection.Engine);
      if (manual) {
        table.Rows.reset();
      } else {
        // One row more than the budget is requested, which is enough to tell a full budget from an
        // exceeded one. After 99,990 rows the next table is asked for 11: 10 rows leave 0 and
        // pass, 11 leave -1 and end the capture. With 0 left, a later table read here must be
        // empty.
        auto page = database::TxRows(adapter, ctx, *tx, schema, listed.Name, budget + 1, 0);
        if (!page) return platform::Fail(databaseError(page.error(), prefix));
        budget -= static_cast<std::int64_t>(page->size());
        if (budget < 0) return platform::Fail(std::string(overBudget));
        table.RowCount = static_cast<int32_t>(page->size());
        table.Rows = page->takeRows();
      }
    }
    snapshot.Tables.push_back(std::move(table));
  }
  if (snapshot.Tables.empty() || snapshot.Tables.size() != selection.size())
    return platform::Fail(std::string(missingSource));
  if (tx) {
    if (auto committed = tx->Commit(); !committed) return platform::Fail(databaseError(committed.error()));
  }
  return snapshot;
}

platform::Result<domain::Snapshot> sourceFor(const platform::Context& ctx, const job& j, const taskRequest& request) {
  if (request.SnapshotID.empty()) return captureSource(ctx, j, request);
  repository& store = j.server->workspaceStore();
  savedSnapshot saved;
  // The order matters: the identifier is checked before it becomes part of a path, and Owner is
  // filled in only by reading the file. All three failures give one message, so a caller cannot
  // tell another owner's snapshot from a missing one.
  if (!validID(request.SnapshotID) ||
      !readJSONFile(store.dir + "/snapshots/" + canonicalID(request.SnapshotID) + ".json", saved) ||
      saved.Owner != j.owner)
    return platform::Fail(std::string(snapshotUnavailable));

  const std::string& kind = request.SyncKind;
  domain::Snapshot& snapshot = saved.Snapshot;
  bool any = false;
  for (const domain::SnapshotTable& t : snapshot.Tables) any = any || carries(t, kind);
  if (!any) return platform::Fail(std::string(snapshotLacksKind));
  const std::set<std::string> selection = selectionOf(request);
  if (kind == "data" && selection.empty()) return platform::Fail(std::string(snapshotNoTables));

  std::vector<domain::SnapshotTable> kept;
  for (domain::SnapshotTable& t : snapshot.Tables) {
    // A selected table stored without this kind is skipped, and the count check below then refuses
    // the request.
    if (!carries(t, kind) || (!selection.empty() && !selection.contains(t.Name))) continue;
    if (kind == "structure") {
      t.Rows = std::vector<domain::Row>{};
      t.IncludeData = false;
    } else {
      t.IncludeStructure = false;
    }
    kept.push_back(std::move(t));
  }
  if (kept.empty() || (!selection.empty() && kept.size() != selection.size()))
    return platform::Fail(std::string(snapshotMissingTable));
  snapshot.PackageKind = kind;
  snapshot.Tables = std::move(kept);
  // snapshot is a reference into saved, so without the move it would be copied.
  return std::move(snapshot);
}

}  // namespace vorn::workbench
