#pragma once
// PostgreSQL-family column facts that depend on the server build (protected byte columns) or on
// the catalog around a column (KingbaseES owned sequences), and the target re-checks run just
// before a plan is applied.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/adapter.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sql/db.h"

namespace vorn::database {

// The live build and compatibility mode: pg_catalog.version(), then SHOW database_mode on
// KingbaseES or SHOW sql_compatibility on openGauss.
struct pgInstance {
  std::string version;
  std::string mode;
};
platform::Result<pgInstance> pgProtectedInstance(const platform::Context& ctx, std::string_view engine, queryer q);

// Sets PGProtectedStorage of every column of a protected byte type: "unverified" unless the
// build is a known one and the catalog shows the column "encrypted" or "bare".
platform::Status readPGProtectedStorage(const platform::Context& ctx, std::string_view engine, queryer q,
                                        std::string_view schema, std::string_view table,
                                        std::vector<domain::Column>& columns);

// KingbaseES: sets OwnedSequence of each column whose default draws from a sequence that the
// column alone owns and uses. `typeDependent` holds the indexes of columns that depend on a
// user-defined type (they are never candidates).
platform::Status readKingbaseOwnedSequences(const platform::Context& ctx, queryer q, std::string_view schema,
                                            std::string_view table, std::vector<domain::Column>& columns,
                                            const std::set<std::size_t>& typeDependent);

platform::Result<bool> kingbaseOwnsDefaultSequence(const platform::Context& ctx, queryer q, std::string_view schema,
                                                   std::string_view table, std::string_view column,
                                                   std::string_view defaultText);

// The target re-checks. `tx` may be null where the caller has no transaction; the checks that
// need one then answer false.
platform::Result<bool> checkPGProtectedTarget(const platform::Context& ctx, std::string_view engine,
                                              platform::sql::Tx* tx, std::string_view version, std::string_view mode);
platform::Result<bool> checkOpenGaussSparseTarget(const platform::Context& ctx, std::string_view engine,
                                                  platform::sql::Tx* tx, std::string_view version,
                                                  std::string_view mode);
// Without a transaction the table queries run on `pool`, with no lock and no version test.
platform::Result<bool> checkLocalFieldUpdateTarget(const platform::Context& ctx, std::string_view engine,
                                                   queryer pool, platform::sql::Tx* tx,
                                                   std::string_view schema, std::string_view table,
                                                   std::string_view version, std::string_view mode);

}  // namespace vorn::database
