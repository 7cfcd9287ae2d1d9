// Fuzzes the version package reader with a valid package as the starting point: the input is a
// list of edits (two bytes of offset, one byte to XOR in) applied to the package's bytes, or,
// when it starts with "PK", an archive of its own. Every input must either be refused with an
// error or read into a snapshot that passes the package rules, without a sanitizer report and
// without touching the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/zip/zip.h"
#include "transfer/package.h"

using namespace vorn;

namespace {

const std::string& validPackage() {
  static const std::string archive = [] {
    domain::SnapshotTable a;
    a.Name = "a";
    a.Kind = "view";
    a.Definition = "select 1";
    a.IncludeStructure = true;
    a.Columns = {domain::Column{.Name = "x", .Type = "int"}};
    domain::SnapshotTable b;
    b.Name = "b";
    b.Kind = "table";
    b.IncludeStructure = true;
    b.IncludeData = true;
    b.Columns = {domain::Column{.Name = "id", .Type = "int"}, domain::Column{.Name = "v", .Type = "text"}};
    b.Indexes = {domain::DbIndex{.Name = "PRIMARY", .Columns = {"id"}, .Unique = true, .Primary = true}};
    b.Rows.emplace();
    for (int i = 0; i < 5; ++i) {
      b.Rows->push_back(domain::Row{{"id", platform::json::Value::Number(std::to_string(i))},
                                    {"v", platform::json::Value("row <" + std::to_string(i) + ">")}});
    }
    domain::Snapshot s{.ID = "id", .Name = "fuzz", .Engine = "KingbaseES", .ConnectionName = "c",
                       .Database = "d", .Schema = "public", .CreatedAt = "2026-01-02T03:04:05Z",
                       .Tables = {a, b}};
    platform::zip::StringSink sink;
    if (!transfer::WritePackage(sink, s)) std::abort();
    return sink.out;
  }();
  return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string archive;
  if (input.starts_with("PK")) {
    archive = input;
  } else {
    archive = validPackage();
    for (std::size_t i = 0; i + 3 <= input.size(); i += 3) {
      std::size_t at = (static_cast<std::uint8_t>(input[i]) | (static_cast<std::uint8_t>(input[i + 1]) << 8)) %
                       archive.size();
      archive[at] = static_cast<char>(archive[at] ^ input[i + 2]);
    }
  }
  platform::zip::BytesReaderAt source(archive);
  platform::Result<domain::Snapshot> s =
      transfer::ReadPackage(source, static_cast<std::int64_t>(archive.size()));
  if (s && !transfer::verifyPackage(*s)) std::abort();
  return 0;
}
