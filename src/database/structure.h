#pragma once
// The table structure reader: one table, view or foreign table of a schema as a DbTable, with
// its columns and their engine facts, indexes, primary key, outgoing foreign keys or view
// definition. OceanBase is read from information_schema (ENUM and SET members from its internal
// catalog in schema `oceanbase`); KingbaseES and openGauss from pg_catalog. Nothing is cached
// between calls.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/adapter.h"
#include "domain/records.h"
#include "platform/context/context.h"
#include "platform/error/error.h"

namespace vorn::database {

// Reads the table `name` of `schema`, which the caller has already scoped (scopedSchema).
platform::Result<domain::DbTable> readScopedTable(const platform::Context& ctx, std::string_view engine, queryer q,
                                                  std::string_view schema, std::string_view name);

// Whether a foreign key (the table's own included) references the table.
platform::Result<bool> hasIncomingForeignKeyScoped(const platform::Context& ctx, std::string_view engine,
                                                   queryer q, std::string_view schema, std::string_view table);

// The name check every read starts with: "表名称不能为空或包含空字符。".
platform::Status checkTableName(std::string_view name);

// An OceanBase COLUMN_DEFAULT as a default expression: text types get a quoted literal, date
// and time types a quoted literal unless the default is CURRENT_TIMESTAMP[(n)].
std::string mysqlDefault(std::string_view type, std::string_view value);

// A COLUMN_DEFAULT of the MySQL protocol as a default expression, by the server's form: MariaDB
// (its version text names it) reports the expression itself, literals quoted and escaped and the
// text NULL for a default of NULL (nullopt here: no default); OceanBase, like MySQL, the bare
// value, read by mysqlDefault.
std::optional<std::string> mysqlColumnDefault(std::string_view version, std::string_view type,
                                              std::string_view value);

// The ENUM/SET members of OceanBase's extended type info: a LEB128 count, then per member a
// LEB128 length, that many bytes of UTF-8 and a NUL, and nothing after. nullopt when malformed.
std::optional<std::vector<std::string>> decodeOceanChoiceMembers(std::string_view bytes);

}  // namespace vorn::database
