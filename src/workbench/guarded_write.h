#pragma once
// The guarded write of one plan table to its target: the statements of the table run in one
// transaction where the engine and the statements allow it, after every condition of the target
// that the plan relied on has been checked again inside that transaction, after the target has
// been re-read and found as the plan saw it, and after a recovery intent has been stored. The
// write answers whether the target may have been changed, so that an uncertain outcome keeps its
// intent and is settled later.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/adapter.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/record.h"
#include "platform/sql/db.h"
#include "transfer/plan_records.h"

namespace vorn::workbench {

// The recovery intent of one table write, stored as compact JSON in the apply task's "pending".
struct applyIntent {
  std::string PlanID;
  std::string Table;
  std::vector<std::string> Tables;  // the apply request's names, order and repetitions kept
  std::string BeforeHash;           // fingerprint of the re-read target; empty: it did not exist
  std::optional<int64_t> RowsCleared;  // truncate-insert into an existing table: its rows
  // The request's column selection for this one table, when the request has an entry for it.
  std::map<std::string, std::vector<std::string>> StructureColumns;
};

// Reads the target table as the plan kind needs it, on the pool or inside `tx`; none when
// `present` is false (the apply task's table state reader).
using tableStateFunc = std::function<platform::Result<std::optional<domain::DbTable>>(
    const platform::Context& ctx, database::Adapter& adapter, platform::sql::Tx* tx,
    const domain::Scope& target, std::string_view table, std::string_view kind, bool present)>;

// Stores the recovery intent from the before-hash and the cleared-row count.
using recordIntentFunc =
    std::function<platform::Status(const std::string& beforeHash, std::optional<int64_t> rowsCleared)>;

// The outcome of a write. `changed` is false when the target is known to be as before the call
// (nothing ran, or everything ran in a transaction that was rolled back), true when the write
// committed and, with an error, when the outcome on the target is uncertain.
struct targetWrite {
  bool changed = false;
  std::optional<platform::Error> error;
};

// Writes one plan table. `config` carries the apply request's column selection; `present` tells
// whether the table existed in the target schema when its turn began.
targetWrite writeTarget(const platform::Context& ctx, database::Adapter& adapter, const domain::Scope& target,
                        const transfer::PlanTable& table, const transfer::PlanConfig& config, bool present,
                        const recordIntentFunc& recordIntent, const tableStateFunc& tableState);

// Both the plan's target and the current table are absent, or both present with equal
// fingerprints. A fingerprint that cannot be computed matches nothing.
bool matchTarget(const transfer::PlanTable& table, const std::optional<domain::DbTable>& current);
// For truncate-insert over an existing table only the structure counts, since the table is
// emptied anyway; otherwise matchTarget.
bool matchesPreview(const transfer::PlanTable& table, const std::optional<domain::DbTable>& current);

// The selected optional column changes are still safe on the target (KingbaseES and openGauss,
// inside `tx` only): the table is locked, is a plain table, a dropped column is used by nothing
// but its own default, and no value is longer than a shortened column allows.
platform::Status checkOptionalStructureChanges(const platform::Context& ctx, database::Adapter& adapter,
                                               platform::sql::Tx* tx, std::string_view engine,
                                               std::string_view schema, std::string_view table,
                                               const std::vector<transfer::StructureAction>& optional);

// Every catalog reference in the source rows still names, on the target and inside `tx`, the
// object found when the plan was made.
platform::Status recheckPGCatalogReferences(const platform::Context& ctx, database::Adapter& adapter,
                                            platform::sql::Tx* tx, const transfer::PlanTable& table,
                                            const transfer::PlanConfig& config);

// Moves each ascending sequence owned by a column of the table up to that column's maximum when
// the maximum has reached the sequence's next value (KingbaseES and openGauss, inside `tx`).
// Never moves a sequence back. A copy with explicit keys leaves such sequences behind.
platform::Status advanceOwnedSequences(const platform::Context& ctx, database::Adapter& adapter, platform::sql::Tx& tx,
                                       std::string_view schema, std::string_view table);

}  // namespace vorn::workbench

template <>
struct vorn::platform::json::Record<vorn::workbench::applyIntent> {
  using T = vorn::workbench::applyIntent;
  static constexpr std::string_view name = "applyIntent";
  static constexpr auto fields =
      std::make_tuple(Field("planId", &T::PlanID), Field("table", &T::Table), Field("tables", &T::Tables),
                      Field("beforeHash", &T::BeforeHash, OmitEmpty),
                      Field("rowsCleared", &T::RowsCleared, OmitEmpty),
                      Field("structureColumns", &T::StructureColumns, OmitEmpty));
};
