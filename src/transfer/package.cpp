/*
 * Turns a snapshot into a ZIP package and back, with verifyPackage as the shared gate: the writer
 * runs it before it produces anything, the reader runs it last on what it has decoded. Writing
 * registers producers for the row entries, then the schema, then the manifest, and they share one
 * content budget and one digest map through packageWriter. Reading goes the other way: directory
 * checks, manifest, digest list, schema, then the row entries in catalog order. Rows stream
 * through in chunks in both directions, so an entry is hashed and counted while it is encoded or
 * decoded.
 */
#include "transfer/package.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/crypto/hash.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/text/encoding.h"
#include "platform/text/format.h"
#include "platform/text/unicode.h"
#include "platform/time/time.h"
#include "transfer/helpers.h"

namespace vorn::transfer {

namespace crypto = platform::crypto;
namespace json = platform::json;
namespace text = platform::text;
namespace zip = platform::zip;
using domain::Row;
using domain::Snapshot;
using domain::SnapshotTable;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::int64_t maxArchiveBytes = 31457280;    // 30 MiB
constexpr std::int64_t maxContentBytes = 67108864;    // 64 MiB, all entries uncompressed
constexpr std::size_t minEntries = 2;
constexpr std::size_t maxEntries = 4096;
// With the manifest and the schema this adds up to maxEntries (4094 + 2 = 4096), so a package in
// which every table carries data still fits.
constexpr std::size_t maxTables = 4094;
// One byte below 8 MiB, so a row together with its line feed takes at most 8 MiB. Writer and
// reader both apply it.
constexpr std::size_t maxRowBytes = 8388607;          // one row's JSON, the line feed not counted
// Only a starting capacity for the reader's line buffer; longer rows make it grow.
constexpr std::size_t firstLineBuffer = 32768;
constexpr std::size_t readChunk = 65536;

constexpr std::string_view manifestName = "manifest.json";
constexpr std::string_view schemaName = "schema.json";

// Numbers start at 1 and have no leading zero: "data/12.ndjson" matches, "data/0.ndjson" and
// "data/01.ndjson" do not. Each table number thus has a single spelling, and no other directory or
// path form gets through. The static local compiles the pattern once, on first use.
const RE2& rowsEntryPattern() {
  static const RE2 pattern(R"(^data/[1-9][0-9]*\.ndjson$)");
  return pattern;
}

bool rowsEntryName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), rowsEntryPattern());
}

// ---- Writing ----

// A byte sink with a budget: a write that does not fit writes nothing and fails with `err`.
struct boundedWriter final : zip::Sink {
  // Not owned; it must outlive this object.
  zip::Sink* writer = nullptr;
  std::int64_t remaining = 0;
  Error err;

  boundedWriter(zip::Sink* w, std::int64_t budget, Error e)
      : writer(w), remaining(budget), err(std::move(e)) {}

  Result<std::size_t> Write(std::string_view bytes) override {
    // The whole write is checked before any byte is passed on. With 5 bytes remaining, a 5-byte
    // write succeeds, while a 6-byte write fails and leaves the 5 untouched.
    if (remaining < static_cast<std::int64_t>(bytes.size())) return Fail(err);
    Result<std::size_t> n = writer->Write(bytes);
    if (!n) return n;
    // Charges what the inner sink reports as taken, not what was offered.
    remaining -= static_cast<std::int64_t>(*n);
    return n;
  }
};

// Copies every byte into the entry being produced and into its digest.
struct entryTee final : zip::Sink {
  // Set anew before each piece, because the archive hands over its output string on every call.
  std::string* out = nullptr;
  // Runs on across all pieces of the entry, unlike `out`.
  crypto::SHA256Stream digest;

  Result<std::size_t> Write(std::string_view bytes) override {
    out->append(bytes);
    digest.write(bytes);
    return bytes.size();
  }
};

// Shared by the archive's own size limit and the bounded output in WritePackage, so either one
// reports the same message.
const Error& errCompressedTooLarge() {
  static const Error e("压缩后的版本包超过 30 MiB，请分批导出");
  return e;
}
const Error& errContentTooLarge() {
  static const Error e("版本包解包后超过 64 MiB，请分批导出");
  return e;
}

// Writes the next piece of an entry through the sink it is given; returns whether more follows.
using pieceWriter = std::function<Result<bool>(zip::Sink&)>;

struct packageWriter {
  zip::Writer archive;
  // Uncompressed bytes still free for the entries not yet produced.
  std::int64_t contentBudget = maxContentBytes;
  // Entry name to hex digest, filled as digested entries finish. The manifest takes its copy from
  // here.
  std::map<std::string, std::string> digests;

  packageWriter()
      : archive(zip::WriterOptions{.maxSize = static_cast<std::size_t>(maxArchiveBytes),
                                   .overflow = errCompressedTooLarge(),
                                   .blockSize = 4096}) {}

  // Adds an entry whose bytes `produce` writes, piece by piece, when the archive asks for them.
  Status add(std::string name, pieceWriter produce, bool digested) {
    // State that has to survive between the calls for one entry. It lives on the heap behind a
    // shared pointer because `bounded` keeps the address of `tee`, and copies of the callback must
    // go on using the same digest and budget.
    struct entryState {
      entryTee tee;
      std::optional<boundedWriter> bounded;
    };
    auto state = std::make_shared<entryState>();
    // The callback captures `this`, so the packageWriter must stay where it is until the archive
    // has asked for its last piece.
    return archive.Add(
        name, [this, name, produce = std::move(produce), digested,
               state](std::string& out) -> Result<bool> {
          // Created on the first piece, not in add(), so that it starts from what earlier entries
          // left. If the first entry used 10 of the 64 MiB, the second starts with 54. This relies
          // on one entry being finished before the next begins.
          if (!state->bounded) state->bounded.emplace(&state->tee, contentBudget, errContentTooLarge());
          state->tee.out = &out;
          Result<bool> more = produce(*state->bounded);
          // On an error, or while more pieces follow, the closing steps below must not run: the
          // digest and the budget are final only after the last piece.
          if (!more || *more) return more;
          contentBudget = state->bounded->remaining;
          if (digested) digests[name] = text::HexEncode(std::string_view(
              reinterpret_cast<const char*>(state->tee.digest.sum().data()), 32));
          return false;
        });
  }
};

// For entries that consist of a single piece: the false on success means that nothing follows.
Result<bool> writeAll(zip::Sink& sink, std::string_view bytes) {
  Result<std::size_t> n = sink.Write(bytes);
  if (!n) return Fail(n.error());
  return false;
}

// Leaves DataPath null and RowCount 0. WritePackage fills both for tables with data, taking the
// count from the actual rows rather than from t.RowCount.
archiveTable archiveTableOf(const SnapshotTable& t) {
  archiveTable a;
  a.Name = t.Name;
  a.Comment = t.Comment;
  a.Kind = t.Kind;
  a.Columns = t.Columns;
  a.Indexes = t.Indexes;
  a.Definition = t.Definition;
  a.ForeignKeys = t.ForeignKeys;
  a.IncludeStructure = t.IncludeStructure;
  a.IncludeData = t.IncludeData;
  return a;
}

// ---- Reading ----

const Error& errExtraContent() {
  static const Error e("JSON 条目包含多余内容");
  return e;
}

// Pulls the next piece of an entry; an empty piece is the end.
using pieceSource = std::function<Result<std::string_view>()>;

// Decodes exactly one JSON value into `out`; anything after it but white space is refused.
template <class T>
Status decodeOne(const pieceSource& source, T& out) {
  json::Decoder decoder(source);
  Result<std::optional<json::Value>> v = decoder.next();
  if (!v) return Fail(v.error());
  // The entry was empty or held nothing but white space.
  if (!v->has_value()) return Fail("unexpected end of JSON input");
  if (Status s = json::FromValue(std::move(**v), out); !s) return s;
  // To report that no value follows, the decoder has to reach the end of the source, which also
  // lets readEntry count and hash the tail. A syntax error in the tail is reported as extra
  // content too.
  Result<std::optional<json::Value>> second = decoder.next();
  if (!second || second->has_value()) return Fail(errExtraContent());
  return {};
}

// Cells are scalars: null, booleans, numbers and strings pass, nested values do not.
bool validValue(const json::Value& v) { return !v.isArray() && !v.isObject(); }

// Checks the parsed JSON before it is converted to a Row; the overload below checks rows that are
// already decoded, for verifyPackage.
bool validRow(const json::Value& row) {
  if (!row.isObject()) return false;
  for (const auto& member : row.asObject()) {
    if (!validValue(member.second)) return false;
  }
  return true;
}

bool validRow(const Row& row) {
  for (const auto& [name, value] : row) {
    if (!validValue(value)) return false;
  }
  return true;
}

// Covers blank lines, surplus rows and missing rows alike.
const Error& errRowCount() {
  static const Error e("数据行数与清单不一致");
  return e;
}

// The rows of one table, line by line: at most one line is held besides the decoded rows.
Status decodeRows(const pieceSource& source, SnapshotTable& table, std::uint64_t entrySize) {
  // The caller must have set table.Rows and a RowCount that is not negative, since the count is
  // cast to unsigned below. As an example of the bound, two rows "{}" and "{}" with one line feed
  // between them take 5 bytes, and (5 + 1) / 3 gives 2.
  std::vector<Row>& rows = *table.Rows;
  // A hostile count must not reserve more than the entry can fill: n rows take at least 3n - 1
  // bytes ("{}" lines). Reserving avoids the doubling peak of a growing list of millions of rows.
  rows.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(table.RowCount), (entrySize + 1) / 3)));
  // Collects a line whose parts arrive in different pieces.
  std::string line;
  line.reserve(firstLineBuffer);

  auto takeLine = [&]() -> Status {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    l = text::TrimSpace(l);
    // A blank line is refused even between valid rows. The count is tested before parsing, so a
    // surplus row costs no decoding and the list does not grow past RowCount.
    if (l.empty() || rows.size() >= static_cast<std::size_t>(table.RowCount)) {
      return Fail(errRowCount());
    }
    Result<json::Value> v = json::Parse(l);
    if (!v || !validRow(*v)) return Fail("数据行格式不正确");
    Result<Row> row = json::FromValue<Row>(std::move(*v));
    if (!row) return Fail("数据行格式不正确");
    rows.push_back(std::move(*row));
    return {};
  };

  for (;;) {
    // The view points into readEntry's buffer, which the next call overwrites, so an unfinished
    // line has to be copied into `line` first.
    Result<std::string_view> piece = source();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) break;
    std::string_view rest = *piece;
    while (!rest.empty()) {
      std::size_t lf = rest.find('\n');
      // Without a line feed `lf` is npos, and substr then takes all of the rest.
      std::string_view part = rest.substr(0, lf);
      // Tested before appending, so the buffer stays within the limit even when no line feed ever
      // comes. A carriage return counts towards it here.
      if (line.size() + part.size() > maxRowBytes) return Fail("单行数据超过 8 MiB");
      line.append(part);
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
      if (Status s = takeLine(); !s) return s;
      line.clear();
    }
  }
  // Accepts a last row without a line feed. For "{}\n{}" the loop takes the first row and this
  // takes the second; for "{}\n" the line is empty here, so no blank row is seen.
  if (!line.empty()) {
    if (Status s = takeLine(); !s) return s;
  }
  // Only too few rows can fail here, as takeLine has already refused surplus ones. An empty entry
  // with a RowCount of 0 passes.
  if (rows.size() != static_cast<std::size_t>(table.RowCount)) return Fail(errRowCount());
  return {};
}

struct packageReader {
  // Not owned; ReadPackage keeps the archive open while this is in use.
  zip::Archive* archive = nullptr;
  std::unordered_map<std::string, std::size_t> index;  // entry name to directory position

  // Reads entry `name` through `decode`, at most its declared size + 1 bytes, digesting what
  // it delivers, and checks size and digest.
  Status readEntry(const std::string& name, std::string_view digest,
                   const std::function<Status(const pieceSource&, std::uint64_t)>& decode) {
    auto found = index.find(name);
    if (found == index.end()) return Fail(text::Sprintf("版本包缺少条目 %s", name));
    const zip::Entry& entry = archive->Entries()[found->second];
    // The extra byte exposes an entry that inflates beyond its declared size. If 10 bytes are
    // declared and 12 are there, reading gets past 10 and the entry is refused, without inflating
    // the rest.
    Result<std::unique_ptr<zip::EntryReader>> opened =
        archive->OpenEntry(found->second, entry.Size + 1);
    if (!opened) return Fail(text::Sprintf("无法打开版本包条目 %s", name));
    std::unique_ptr<zip::EntryReader> stream = std::move(*opened);

    crypto::SHA256Stream sha;
    std::uint64_t delivered = 0;
    std::string buffer(readChunk, '\0');
    // Each call reuses `buffer`, so a piece is valid only until the next one. Hashing here means
    // that the digest covers the very bytes the decoder sees, in one pass.
    pieceSource source = [&]() -> Result<std::string_view> {
      Result<std::size_t> n = stream->Read(buffer.data(), buffer.size());
      if (!n) return Fail(n.error());
      std::string_view piece(buffer.data(), *n);
      sha.write(piece);
      delivered += *n;
      return piece;
    };
    // Decoding comes before the digest check, so damaged content that no longer parses is reported
    // as invalid and not as a checksum failure.
    if (Status s = decode(source, entry.Size); !s) {
      return Fail(text::Errorf("版本包条目 %s 无效：%w", name, s.error()));
    }
    if (delivered != entry.Size) return Fail(text::Sprintf("版本包条目 %s 的大小无效", name));
    // An empty digest skips the check. The manifest needs this, since it cannot list its own
    // digest.
    if (!digest.empty()) {
      crypto::Digest32 sum = sha.sum();
      std::string hex =
          text::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
      // A text comparison, so the case of the hex digits matters.
      if (hex != digest) return Fail(text::Sprintf("版本包文件 %s 的 SHA-256 校验失败", name));
    }
    return {};
  }
};

}  // namespace

Status verifyPackage(const Snapshot& s) {
  if (text::TrimSpace(s.Name).empty() || text::TrimSpace(s.ID).empty() ||
      !supportedEngine(s.Engine)) {
    return Fail("版本包清单信息不完整");
  }
  if (!platform::time::ParseRFC3339(s.CreatedAt)) return Fail("版本包的采集时间无效");
  if (s.Tables.empty() || s.Tables.size() > maxTables) return Fail("版本包的对象数量不在允许范围内");
  // An empty kind is allowed and puts no restriction on the mix of structure and data.
  if (!s.PackageKind.empty() && s.PackageKind != "structure" && s.PackageKind != "data") {
    return Fail("版本包类型无效");
  }
  // The views point into the snapshot's own strings, which do not change during the check.
  std::unordered_set<std::string_view> names;
  for (const SnapshotTable& t : s.Tables) {
    // A table needs a unique valid name, a known kind and at least one of structure and data. With
    // IncludeData the rows must be set, though they may be empty; without it they must be unset or
    // empty. WritePackage relies on this when it dereferences Rows.
    bool defined = validIdentifier(t.Name) && names.insert(t.Name).second &&
                   (t.Kind == "table" || t.Kind == "view") &&
                   (t.IncludeStructure || t.IncludeData) &&
                   (t.IncludeData ? t.Rows.has_value() : (!t.Rows || t.Rows->empty()));
    if (!defined) return Fail(text::Sprintf("版本包对象 %q 的定义无效", t.Name));
    // The kind binds every table: "structure" allows no data at all, and "data" allows only
    // tables, not views, and without their structure.
    if ((s.PackageKind == "structure" && (!t.IncludeStructure || t.IncludeData)) ||
        (s.PackageKind == "data" && (t.Kind != "table" || !t.IncludeData || t.IncludeStructure))) {
      return Fail("版本包类型与文件内容不一致");
    }
    // Serves twice: it finds duplicate columns, then checks the field names of the rows. A row may
    // leave out a declared column but may not name an undeclared one, so a data-only table must
    // still list its columns.
    std::unordered_set<std::string_view> columns;
    for (const domain::Column& c : t.Columns) {
      if (!validIdentifier(c.Name) || text::TrimSpace(c.Type).empty() ||
          !columns.insert(c.Name).second) {
        return Fail(text::Sprintf("版本包表 %q 含无效字段定义", t.Name));
      }
    }
    if (!t.Rows) continue;
    for (const Row& row : *t.Rows) {
      if (!validRow(row)) return Fail(text::Sprintf("版本包表 %q 的数据行格式无效", t.Name));
      for (const auto& [name, value] : row) {
        if (!columns.contains(name)) {
          return Fail(text::Sprintf("版本包表 %q 的数据包含未声明字段 %q", t.Name, name));
        }
      }
    }
  }
  return {};
}

Status WritePackage(zip::Sink& writer, const Snapshot& snapshot) {
  if (Status s = verifyPackage(snapshot); !s) return s;

  // Caps what actually reaches the caller's sink, in addition to the limit inside the archive.
  boundedWriter output(&writer, maxArchiveBytes, errCompressedTooLarge());
  packageWriter p;

  // Shared pointers let the producers, which std::function may copy, refer to one catalog and one
  // summary list.
  auto catalog = std::make_shared<archiveCatalog>();
  auto summaries = std::make_shared<std::vector<tableSummary>>();
  catalog->Tables.reserve(snapshot.Tables.size());
  summaries->reserve(snapshot.Tables.size());
  for (std::size_t i = 0; i < snapshot.Tables.size(); ++i) {
    const SnapshotTable& t = snapshot.Tables[i];
    archiveTable a = archiveTableOf(t);
    if (t.IncludeData) {
      // Numbered by position in the snapshot, not by a count of data entries: if only the first
      // and third tables carry data, the names are data/1.ndjson and data/3.ndjson.
      std::string name = text::Sprintf("data/%d.ndjson", i + 1);
      const std::vector<Row>& rows = *t.Rows;
      a.DataPath = name;
      a.RowCount = static_cast<int32_t>(rows.size());
      // The cursor and the line buffer are shared by all calls for this entry: the cursor
      // remembers the next row, and the buffer is reused from row to row.
      auto next = std::make_shared<std::size_t>(0);
      auto line = std::make_shared<std::string>();
      Status added = p.add(
          name,
          [&rows, next, line](zip::Sink& sink) -> Result<bool> {
            // Needed for a table without rows, whose entry stays empty.
            if (*next == rows.size()) return false;
            line->clear();
            if (Status s = json::Marshal(rows[(*next)++], *line); !s) return Fail(s.error());
            // Measured before the line feed is added, as maxRowBytes does not include it.
            if (line->size() > maxRowBytes) return Fail("单行数据超过 8 MiB");
            line->push_back('\n');
            Result<std::size_t> n = sink.Write(std::string_view(*line).substr(0, line->size() - 1));
            if (!n) return Fail(n.error());
            n = sink.Write("\n");
            if (!n) return Fail(n.error());
            // The last row and the end of the entry are reported together: three rows return true,
            // true, false.
            return *next < rows.size();
          },
          true);
      if (!added) return added;
    }
    // Has to come before the move below, which gives `a` away.
    summaries->push_back(tableSummary{
        .Name = t.Name, .Structure = t.IncludeStructure, .Data = t.IncludeData, .RowCount = a.RowCount});
    catalog->Tables.push_back(std::move(a));
  }

  // Added after the loop, when the catalog holds all tables with their data paths and row counts.
  Status added = p.add(
      std::string(schemaName),
      [catalog](zip::Sink& sink) -> Result<bool> {
        Result<std::string> text = json::Marshal(*catalog);
        if (!text) return Fail(text.error());
        text->push_back('\n');
        return writeAll(sink, *text);
      },
      true);
  if (!added) return added;

  // The manifest is produced last, when the archive asks for it: only then is every digest known.
  added = p.add(
      std::string(manifestName),
      [&snapshot, &p, summaries](zip::Sink& sink) -> Result<bool> {
        // Files lists every entry but the manifest itself, which is added undigested. ReadPackage
        // counts on that when it expects one entry more than Files has.
        manifestJSON m{.Format = "vorn",
                       .FormatVersion = 1,
                       .ID = snapshot.ID,
                       .Name = snapshot.Name,
                       .PackageKind = snapshot.PackageKind,
                       .Engine = snapshot.Engine,
                       .SourceVersion = snapshot.SourceVersion,
                       .SourceMode = snapshot.SourceMode,
                       .Connection = snapshot.ConnectionName,
                       .Database = snapshot.Database,
                       .Schema = snapshot.Schema,
                       .CreatedAt = snapshot.CreatedAt,
                       .Description = snapshot.Description,
                       .Files = p.digests,
                       .Tables = *summaries};
        Result<std::string> text = json::Marshal(m);
        if (!text) return Fail(text.error());
        text->push_back('\n');
        return writeAll(sink, *text);
      },
      false);
  if (!added) return added;

  // The producers hold references to `snapshot` and `p`, so the archive must be completed here,
  // while both are alive.
  return p.archive.Close(output);
}

Result<Snapshot> ReadPackage(zip::ReaderAt& reader, std::int64_t size) {
  if (size < 1 || size > maxArchiveBytes) return Fail("版本包为空或超过 30 MiB");
  Result<std::unique_ptr<zip::Archive>> opened = zip::Archive::Open(reader, size);
  if (!opened) return Fail("无法读取 Vorn 版本包");
  zip::Archive& archive = **opened;
  const std::vector<zip::Entry>& entries = archive.Entries();
  if (entries.size() < minEntries || entries.size() > maxEntries) return Fail("版本包条目数量无效");

  packageReader r{.archive = &archive, .index = {}};
  // Counts down the declared sizes; readEntry later holds each entry it reads to its declared
  // size.
  std::uint64_t budget = maxContentBytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& e = entries[i];
    if (e.Name != manifestName && e.Name != schemaName && !rowsEntryName(e.Name)) {
      return Fail("版本包含有无效条目");
    }
    // A repeated name would make it unclear which entry a digest belongs to, so the index takes
    // each name once.
    if (!r.index.emplace(e.Name, i).second || !e.Regular) {
      return Fail("版本包条目重复或不是普通文件");
    }
    // Compared before subtracting, so the unsigned budget cannot wrap around.
    if (e.Size > budget) return Fail("版本包解包后超过 64 MiB");
    budget -= e.Size;
  }

  manifestJSON manifest;
  Status read = r.readEntry(std::string(manifestName), {},
                            [&](const pieceSource& source, std::uint64_t) {
                              return decodeOne(source, manifest);
                            });
  if (!read) return Fail(read.error());
  // Two format names are accepted, though WritePackage writes only "vorn". The extra entry in the
  // count is the manifest.
  if ((manifest.Format != "vorn" && manifest.Format != "vorn2") || manifest.FormatVersion != 1 ||
      entries.size() != manifest.Files.size() + 1) {
    return Fail("版本包格式、版本或清单条目无效");
  }
  // Entry names are unique and the counts already agree, so finding each entry in Files also
  // proves that Files names nothing else. A digest must be 64 hex digits, that is 32 bytes.
  for (const zip::Entry& e : entries) {
    if (e.Name == manifestName) continue;
    auto digest = manifest.Files.find(e.Name);
    if (digest == manifest.Files.end() || digest->second.size() != 64 ||
        !text::HexDecode(digest->second)) {
      return Fail("版本包缺少有效的文件摘要");
    }
  }

  archiveCatalog catalog;
  read = r.readEntry(std::string(schemaName), manifest.Files.at(std::string(schemaName)),
                     [&](const pieceSource& source, std::uint64_t) {
                       return decodeOne(source, catalog);
                     });
  if (!read) return Fail(read.error());
  // The summaries are compared with the catalog by position below, so the two lists must be
  // equally long.
  if (catalog.Tables.empty() ||
      (manifest.Tables && manifest.Tables->size() != catalog.Tables.size())) {
    return Fail("版本包缺少有效的表结构");
  }

  // Files and Tables are not moved out, because the loop below still reads them.
  Snapshot s{.ID = std::move(manifest.ID),
             .Name = std::move(manifest.Name),
             .PackageKind = std::move(manifest.PackageKind),
             .Engine = std::move(manifest.Engine),
             .SourceVersion = std::move(manifest.SourceVersion),
             .SourceMode = std::move(manifest.SourceMode),
             .ConnectionName = std::move(manifest.Connection),
             .Database = std::move(manifest.Database),
             .Schema = std::move(manifest.Schema),
             .CreatedAt = std::move(manifest.CreatedAt),
             .Description = std::move(manifest.Description),
             .Tables = {}};
  // Collects the names in use; the two fixed entries count from the start.
  std::set<std::string> referenced = {std::string(manifestName), std::string(schemaName)};
  s.Tables.reserve(catalog.Tables.size());
  for (std::size_t j = 0; j < catalog.Tables.size(); ++j) {
    archiveTable& a = catalog.Tables[j];
    // A data path must be present exactly when data is included, and a table without data must
    // declare 0 rows. Ruling out negative counts here is what makes the casts in decodeRows valid.
    if (a.RowCount < 0 || a.IncludeData != a.DataPath.has_value() ||
        (!a.IncludeData && a.RowCount != 0)) {
      return Fail("版本包的数据清单不完整");
    }
    // Must run before the moves below, which empty a.Name.
    if (manifest.Tables) {
      const tableSummary& summary = (*manifest.Tables)[j];
      if (summary.Name != a.Name || summary.Structure != a.IncludeStructure ||
          summary.Data != a.IncludeData || summary.RowCount != a.RowCount) {
        return Fail("版本包清单和表结构的摘要不一致");
      }
    }
    SnapshotTable t;
    t.Name = std::move(a.Name);
    t.Comment = std::move(a.Comment);
    t.Kind = std::move(a.Kind);
    t.Columns = std::move(a.Columns);
    t.Indexes = std::move(a.Indexes);
    // Set for every table: decodeRows appends to it, and verifyPackage accepts an empty list where
    // no data is included.
    t.Rows.emplace();
    t.Definition = std::move(a.Definition);
    t.ForeignKeys = std::move(a.ForeignKeys);
    t.IncludeStructure = a.IncludeStructure;
    t.IncludeData = a.IncludeData;
    t.RowCount = a.RowCount;
    if (a.IncludeData) {
      const std::string& path = *a.DataPath;
      // The insert fails when two tables name the same entry, so a row entry is read for one table
      // at most.
      if (!rowsEntryName(path) || !referenced.insert(path).second) {
        return Fail("版本包的数据文件无效或重复引用");
      }
      auto digest = manifest.Files.find(path);
      // Stays empty only if Files lacks the path. Every entry in the archive was found in Files
      // above, so such a path has no entry either, and readEntry fails on it before the digest
      // matters.
      std::string_view expected;
      if (digest != manifest.Files.end()) expected = digest->second;
      read = r.readEntry(path, expected, [&](const pieceSource& source, std::uint64_t entrySize) {
        return decodeRows(source, t, entrySize);
      });
      if (!read) return Fail(read.error());
    }
    s.Tables.push_back(std::move(t));
  }
  // Every referenced name was read successfully and entry names are unique, so equal counts mean
  // that nothing is left over. With three data tables 2 + 3 = 5 names are expected, and a sixth
  // entry fails here.
  if (referenced.size() != entries.size()) return Fail("版本包含有未声明的内容");
  // Runs last because it needs the decoded rows. It applies the same rules as WritePackage, among
  // them the engine, the capture time and the declared columns.
  if (Status v = verifyPackage(s); !v) return Fail(v.error());
  return s;
}

}  // namespace vorn::transfer
