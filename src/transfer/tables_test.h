#pragma once
// Columns, indexes and tables built by hand for the planning, diff and verification tests: one
// table "orders" whose columns are nullable unless they are the key.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/records.h"

namespace vorn::transfer::fixture {

inline domain::Column col(std::string name, std::string type, bool nullable = true) {
  return domain::Column{.Name = std::move(name), .Type = std::move(type), .Nullable = nullable};
}
inline domain::Column key(std::string name, std::string type) {
  domain::Column c = col(std::move(name), std::move(type), false);
  c.PrimaryKey = true;
  return c;
}
// A key column, or a nullable one.
inline domain::Column column(std::string name, std::string type, bool key = false) {
  domain::Column c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  c.Nullable = !key;
  c.PrimaryKey = key;
  return c;
}
inline domain::Column withDefault(domain::Column c, std::optional<std::string> value) {
  c.DefaultValue = std::move(value);
  return c;
}
inline domain::Column owned(domain::Column c, std::string sequenceDefault) {
  c.DefaultValue = std::move(sequenceDefault);
  c.OwnedSequence = true;
  return c;
}
inline domain::DbIndex primaryIndex(std::string column) {
  return domain::DbIndex{
      .Name = "orders_pkey", .Columns = {std::move(column)}, .Unique = true, .Primary = true};
}
inline domain::DbIndex plainIndex(std::string name, std::string column) {
  return domain::DbIndex{.Name = std::move(name), .Columns = {std::move(column)}};
}
inline domain::DbTable table(std::vector<domain::Column> columns, std::vector<domain::DbIndex> indexes = {}) {
  return domain::DbTable{.Name = "orders",
                         .Kind = "table",
                         .Columns = std::move(columns),
                         .Indexes = std::move(indexes)};
}

}  // namespace vorn::transfer::fixture
