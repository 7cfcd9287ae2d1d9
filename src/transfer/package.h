#pragma once
// Version packages: the offline form of a captured source. A package is a ZIP archive holding
// "data/N.ndjson" (the rows of table N, counted from 1, for the tables whose data is
// included), "schema.json" (the structure of every table) and "manifest.json" (the descriptive
// fields, the SHA-256 of every other entry and a summary per table).
//
// Uploaded packages are outside input: ReadPackage decides entry count, names, modes and the
// content budget from the directory before anything is inflated, reads each entry once with a
// bounded stream, digesting while decoding, and keeps everything in memory. Nothing is ever
// extracted or written to disk. Both operations keep no state; they may run concurrently.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "platform/error/error.h"
#include "platform/zip/zip.h"

namespace vorn::transfer {

// Writes `snapshot` as a package into `writer`. The tables with IncludeData carry their rows.
// On failure nothing usable is in the sink; the caller discards it.
platform::Status WritePackage(platform::zip::Sink& writer, const domain::Snapshot& snapshot);

// Validates the package of `size` bytes in `reader` completely and returns its snapshot, which
// plans take like a live capture. Every fault has its own message; with several faults the
// first in reading order wins.
platform::Result<domain::Snapshot> ReadPackage(platform::zip::ReaderAt& reader, std::int64_t size);

// The consistency rules both operations apply to a snapshot.
platform::Status verifyPackage(const domain::Snapshot& snapshot);

// ---- The records of the format ----

struct tableSummary {
  std::string Name{};
  bool Structure = false;
  bool Data = false;
  int32_t RowCount = 0;
};

struct manifestJSON {
  std::string Format{};
  int32_t FormatVersion = 0;
  std::string ID{};
  std::string Name{};
  std::string PackageKind{};
  std::string Engine{};
  std::string SourceVersion{};
  std::string SourceMode{};
  std::string Connection{};
  std::string Database{};
  std::string Schema{};
  std::string CreatedAt{};
  std::string Description{};
  std::map<std::string, std::string> Files{};  // entry name to lower-case hex SHA-256
  // Missing or null: the reader skips the comparison with the catalog.
  std::optional<std::vector<tableSummary>> Tables{};
};

struct archiveTable {
  std::string Name{};
  std::string Comment{};
  std::string Kind{};
  std::vector<domain::Column> Columns{};
  std::vector<domain::DbIndex> Indexes{};
  std::string Definition{};
  std::vector<domain::ForeignKey> ForeignKeys{};
  bool IncludeStructure = false;
  bool IncludeData = false;
  std::optional<std::string> DataPath{};  // null when the data is not included
  int32_t RowCount = 0;
};

struct archiveCatalog {
  std::vector<archiveTable> Tables{};
};

}  // namespace vorn::transfer

namespace vorn::platform::json {

template <>
struct Record<transfer::tableSummary> {
  using T = transfer::tableSummary;
  static constexpr std::string_view name = "tableSummary";
  static constexpr auto fields =
      std::make_tuple(Field("name", &T::Name), Field("structure", &T::Structure),
                      Field("data", &T::Data), Field("rowCount", &T::RowCount));
};

template <>
struct Record<transfer::manifestJSON> {
  using T = transfer::manifestJSON;
  static constexpr std::string_view name = "manifestJSON";
  static constexpr auto fields = std::make_tuple(
      Field("format", &T::Format), Field("formatVersion", &T::FormatVersion),
      Field("id", &T::ID), Field("name", &T::Name),
      Field("packageKind", &T::PackageKind, OmitEmpty), Field("engine", &T::Engine),
      Field("sourceVersion", &T::SourceVersion, OmitEmpty),
      Field("sourceMode", &T::SourceMode, OmitEmpty), Field("connectionName", &T::Connection),
      Field("database", &T::Database), Field("schema", &T::Schema),
      Field("createdAt", &T::CreatedAt), Field("description", &T::Description, OmitEmpty),
      Field("files", &T::Files), Field("tables", &T::Tables));
};

template <>
struct Record<transfer::archiveTable> {
  using T = transfer::archiveTable;
  static constexpr std::string_view name = "archiveTable";
  static constexpr auto fields = std::make_tuple(
      Field("name", &T::Name), Field("comment", &T::Comment), Field("kind", &T::Kind),
      Field("columns", &T::Columns), Field("indexes", &T::Indexes),
      Field("definition", &T::Definition, OmitEmpty),
      Field("foreignKeys", &T::ForeignKeys, OmitEmpty),
      Field("includeStructure", &T::IncludeStructure), Field("includeData", &T::IncludeData),
      Field("dataPath", &T::DataPath), Field("rowCount", &T::RowCount));
};

template <>
struct Record<transfer::archiveCatalog> {
  using T = transfer::archiveCatalog;
  static constexpr std::string_view name = "archiveCatalog";
  static constexpr auto fields = std::make_tuple(Field("tables", &T::Tables));
};

}  // namespace vorn::platform::json
