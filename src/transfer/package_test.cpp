/*
 * Checks WritePackage and ReadPackage against each other and against exact text, entirely on
 * in-memory archives. The writer tests compare entry order, entry bytes and refusal messages. The
 * refusal tests write a small valid snapshot, unpack it into editable entries, change one thing,
 * rebuild the archive and read it again. An edit that goes through put also refreshes the SHA-256
 * digest in the manifest, so the reader gets past the checksum and reaches the rule under test.
 * Cases whose expected error is empty must succeed, which pins down what the formats tolerate as
 * well as what they refuse.
 */
#include "transfer/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/crypto/hash.h"
#include "platform/fs/temp_dir_testing.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/zip/archive_builder_testing.h"

namespace vorn::transfer {
namespace {

namespace json = platform::json;
namespace zip = platform::zip;
using domain::Column;
using domain::Row;
using domain::Snapshot;
using domain::SnapshotTable;
using json::Value;
using platform::Result;
using platform::Status;
using zip::testing::BuilderEntry;

using stringSink = zip::StringSink;

// Takes the number as text, so a spelling such as 1.50 can be checked digit for digit after a
// round trip.
Value num(std::string_view text) { return Value::Number(text); }

// The optional decides whether the table carries data: nullopt means no data at all, while an
// empty vector means data with zero rows, which still gets its own empty entry in the package.
SnapshotTable table(std::string name, bool structure, std::optional<std::vector<Row>> rows,
                    std::vector<std::string> columns = {"id", "v"}) {
  SnapshotTable t;
  t.Name = std::move(name);
  t.Kind = "table";
  for (std::string& c : columns) t.Columns.push_back(Column{.Name = std::move(c), .Type = "int"});
  t.IncludeStructure = structure;
  t.IncludeData = rows.has_value();
  t.Rows = std::move(rows);
  return t;
}

// Every field but the tables is fixed, including the creation time, so the expected manifest can
// be spelled out as literal text and repeated writes can be compared byte for byte.
Snapshot snapshot(std::vector<SnapshotTable> tables) {
  return Snapshot{.ID = "s1",
                  .Name = "nightly",
                  .Engine = "OceanBase",
                  .ConnectionName = "prod",
                  .Database = "shop",
                  .Schema = "shop",
                  .CreatedAt = "2026-01-02T03:04:05Z",
                  .Tables = std::move(tables)};
}

Result<std::string> write(const Snapshot& s) {
  stringSink sink;
  Status st = WritePackage(sink, s);
  if (!st) return platform::Fail(st.error());
  return sink.out;
}

// A size of -2 stands for the archive's real length. It cannot be -1 or 0, because the size tests
// pass those as literal arguments.
Result<Snapshot> read(const std::string& archive, std::int64_t size = -2) {
  zip::BytesReaderAt source(archive);
  return ReadPackage(source, size == -2 ? static_cast<std::int64_t>(archive.size()) : size);
}

// Folds success and failure into one string, so a table of cases needs a single comparison and a
// wrongly accepted archive shows up as "(accepted)" in the failure output.
std::string errorOf(const Result<Snapshot>& r) { return r ? "(accepted)" : r.error().message(); }

// The entries of an archive in directory order, as stored entries the test builder rewrites.
std::vector<BuilderEntry> unpack(const std::string& archive) {
  zip::BytesReaderAt source(archive);
  auto a = zip::Archive::Open(source, static_cast<std::int64_t>(archive.size()));
  EXPECT_TRUE(a);
  std::vector<BuilderEntry> out;
  if (!a) return out;
  for (std::size_t i = 0; i < (*a)->Entries().size(); ++i) {
    auto r = (*a)->OpenEntry(i, (*a)->Entries()[i].Size);
    EXPECT_TRUE(r);
    // Only the name and the data are carried over; the other builder fields keep their defaults
    // until a case overrides them.
    BuilderEntry e{.name = (*a)->Entries()[i].Name};
    char buf[65536];
    // A read of zero bytes ends the entry, so one longer than the 65536-byte buffer is gathered
    // over several passes.
    for (;;) {
      auto n = (*r)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      e.data.append(buf, *n);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The line feed matches the one that ends schema.json and manifest.json as written, so re-encoding
// an entry keeps the layout of the format.
std::string jsonText(const Value& v) {
  return *json::Write(v) + "\n";
}

// A valid package as stored entries, and the edits hostile cases make to it.
struct package {
  std::vector<BuilderEntry> entries;

  // Returns the first entry of that name, or null. The pointer goes into the vector, so adding an
  // entry can invalidate it. The JSON helpers below use the result unchecked and therefore need
  // schema.json and manifest.json to be present.
  BuilderEntry* find(std::string_view name) {
    for (BuilderEntry& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  // Parses a fresh copy each time; a change to it has no effect on the package until setManifest
  // stores it.
  Value manifest() { return *json::Parse(find("manifest.json")->data); }
  // No digest needs updating here, because the manifest's files map covers the data and schema
  // entries but not the manifest itself.
  void setManifest(const Value& m) { find("manifest.json")->data = jsonText(m); }
  void editManifest(const std::function<void(Value&)>& edit) {
    Value m = manifest();
    edit(m);
    setManifest(m);
  }
  // Replaces or adds an entry and records its digest in the manifest.
  void put(const std::string& name, std::string data) {
    if (BuilderEntry* e = find(name)) {
      e->data = std::move(data);
    } else {
      // Inserting at the front keeps schema.json and manifest.json behind the data entries, which
      // is the order the writer uses.
      entries.insert(entries.begin(), BuilderEntry{.name = name, .data = std::move(data)});
    }
    // The entry is looked up again because the insertion above may have moved the entries, and its
    // data argument has been moved from by now.
    std::string digest = platform::crypto::SHA256Hex(find(name)->data);
    editManifest([&](Value& m) {
      Value* files = m.find("files");
      // Overwriting a digest that is already there keeps each name in the files map once;
      // appending blindly would leave two members with the same key.
      if (Value* d = files->find(name)) {
        *d = Value(digest);
      } else {
        files->asObject().emplace_back(name, Value(digest));
      }
    });
  }
  // Storing through put renews the schema's digest. With setManifest's direct assignment instead,
  // each schema edit would end in the SHA-256 failure rather than in the check the case is meant
  // for.
  void editSchema(const std::function<void(Value&)>& edit) {
    Value s = *json::Parse(find("schema.json")->data);
    edit(s);
    put("schema.json", jsonText(s));
  }
  // Overrides that a case sets on an entry, such as size, method, flags or external, go to the
  // builder along with the data.
  std::string build() const { return zip::testing::BuildArchive(entries); }
};

// Tables a (structure only), b (data, two rows) and c (data, no rows).
Snapshot threeTables() {
  // Data paths follow the table's position counted from 1, not the number of data files: b is
  // second and gets data/2.ndjson, c gets data/3.ndjson, and a leaves number 1 unused. The text
  // "x" in an int column shows that values are not checked against the declared type.
  return snapshot({table("a", true, std::nullopt),
                   table("b", true, std::vector<Row>{Row{{"id", num("1")}, {"v", num("1.50")}},
                                                     Row{{"id", num("2")}, {"v", Value("x")}}}),
                   table("c", false, std::vector<Row>{})});
}

package validPackage() {
  // Goes through the real writer, so the starting point of each refusal case follows the format
  // the reader is expected to accept.
  Result<std::string> archive = write(threeTables());
  EXPECT_TRUE(archive) << archive.error().message();
  return package{unpack(*archive)};
}

TEST(WritePackage, WritesTheEntriesAndRecordsOfTheFormat) {
  Snapshot s = threeTables();
  s.Tables[1].RowCount = 10;  // the rows carried count, not this field
  s.Tables[0].Comment = "<a&b>";
  Result<std::string> archive = write(s);
  ASSERT_TRUE(archive) << archive.error().message();
  package p{unpack(*archive)};

  std::vector<std::string> names;
  for (const BuilderEntry& e : p.entries) names.push_back(e.name);
  // The manifest comes last and holds the digests of the entries before it.
  EXPECT_THAT(names, ::testing::ElementsAre("data/2.ndjson", "data/3.ndjson", "schema.json",
                                            "manifest.json"));
  // One JSON object per line, each ended by a line feed, with 1.50 keeping its trailing zero.
  EXPECT_EQ(p.find("data/2.ndjson")->data, "{\"id\":1,\"v\":1.50}\n{\"id\":2,\"v\":\"x\"}\n");
  EXPECT_EQ(p.find("data/3.ndjson")->data, "");

  std::string cols = R"([{"name":"id","type":"int","nullable":false},{"name":"v","type":"int","nullable":false}])";
  EXPECT_EQ(p.find("schema.json")->data,
            R"({"tables":[)"
            R"({"name":"a","comment":"\u003ca\u0026b\u003e","kind":"table","columns":)" + cols +
                R"(,"indexes":[],"includeStructure":true,"includeData":false,"dataPath":null,"rowCount":0},)"
                R"({"name":"b","comment":"","kind":"table","columns":)" + cols +
                R"(,"indexes":[],"includeStructure":true,"includeData":true,"dataPath":"data/2.ndjson","rowCount":2},)"
                R"({"name":"c","comment":"","kind":"table","columns":)" + cols +
                R"(,"indexes":[],"includeStructure":false,"includeData":true,"dataPath":"data/3.ndjson","rowCount":0}]})"
                "\n");
  EXPECT_EQ(p.find("manifest.json")->data,
            R"({"format":"vorn","formatVersion":1,"id":"s1","name":"nightly","engine":"OceanBase",)"
            R"("connectionName":"prod","database":"shop","schema":"shop","createdAt":"2026-01-02T03:04:05Z",)"
            R"("files":{"data/2.ndjson":")" + platform::crypto::SHA256Hex(p.find("data/2.ndjson")->data) +
                R"(","data/3.ndjson":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
                R"("schema.json":")" + platform::crypto::SHA256Hex(p.find("schema.json")->data) +
                R"("},"tables":[{"name":"a","structure":true,"data":false,"rowCount":0},)"
                R"({"name":"b","structure":true,"data":true,"rowCount":2},)"
                R"({"name":"c","structure":false,"data":true,"rowCount":0}]})"
                "\n");

  // Zip headers normally carry a modification time. Zero in the four date and time fields keeps
  // the clock out of the archive, which the byte comparison below depends on.
  for (const zip::testing::RawHeader& h : zip::testing::ReadHeaders(*archive)) {
    EXPECT_EQ(h.method, zip::MethodDeflate) << h.name;
    // The fields are joined with OR, so the result is zero only if all four are.
    EXPECT_EQ(h.date | h.time | h.localDate | h.localTime, 0) << h.name;
  }
  Result<std::string> again = write(s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *archive);

  // A structure-only snapshot: schema and manifest only, and an empty column list is [].
  Result<std::string> bare = write(snapshot({table("a", true, std::nullopt, {})}));
  ASSERT_TRUE(bare);
  package q{unpack(*bare)};
  // Without data there is no data entry, not even an empty one, and the files map then lists
  // schema.json alone.
  ASSERT_EQ(q.entries.size(), 2u);
  EXPECT_THAT(q.find("schema.json")->data, ::testing::HasSubstr(R"("columns":[],"indexes":[])"));
  EXPECT_EQ(q.manifest().find("files")->asObject().size(), 1u);
}

TEST(WritePackage, RefusesWhatBreaksTheLimits) {
  // Builds a row whose JSON has exactly the requested length. For 8388607 bytes the text is
  // 8388599 characters; that row is accepted, and one byte more is refused.
  auto rowOfBytes = [](std::size_t jsonBytes) {
    // {"v":"…"} is 8 bytes around the text.
    return Row{{"v", Value(std::string(jsonBytes - 8, 'x'))}};
  };
  // These tables have structure only and would add no data entries, so the refusal comes from the
  // number of tables and not from the number of files.
  std::vector<SnapshotTable> many;
  for (int i = 0; i < 4095; ++i) many.push_back(table("t" + std::to_string(i), true, std::nullopt));

  // Bytes that do not compress: 40 MiB of them pass the content budget but not the archive's.
  std::string noise;
  // A fixed seed gives the same bytes on every run. The characters span 90 values from '!' to 'z',
  // about 6.5 bits each, so compression can save only about a fifth: 40 MiB still takes more than
  // 32 MiB, above the 30 MiB archive limit.
  std::uint32_t seed = 7;
  for (int i = 0; i < 1 << 20; ++i) {
    seed = seed * 1103515245u + 12345u;
    noise.push_back(static_cast<char>('!' + (seed >> 16) % 90));
  }
  std::vector<Row> noisy;
  // Each row is the same noise shifted by one byte. The repeats lie about 1 MiB apart, far outside
  // deflate's 32 KiB window, so they do not compress away. With i at most 39 and 100 bytes held
  // back, each substr has its full length.
  for (int i = 0; i < 40; ++i) noisy.push_back(Row{{"v", Value(noise.substr(i, noise.size() - 100))}});
  std::vector<Row> plentiful;
  // The opposite of the noise: 70 rows of one repeated letter shrink to very little, so only the
  // 64 MiB limit on unpacked content can stop them. Each row stays well under the 8 MiB row limit.
  for (int i = 0; i < 70; ++i) plentiful.push_back(Row{{"v", Value(std::string(1 << 20, 'a'))}});

  struct Case {
    const char* what;
    Snapshot s;
    std::string error;  // empty: written
  };
  const Case cases[] = {
      {"row of 8388607 bytes", snapshot({table("t", false, std::vector<Row>{rowOfBytes(8388607)}, {"v"})}), ""},
      {"row of 8388608 bytes", snapshot({table("t", false, std::vector<Row>{rowOfBytes(8388608)}, {"v"})}),
       "单行数据超过 8 MiB"},
      {"4095 tables", snapshot(std::move(many)), "版本包的对象数量不在允许范围内"},
      {"70 MiB of content", snapshot({table("t", false, std::move(plentiful), {"v"})}),
       "版本包解包后超过 64 MiB，请分批导出"},
      {"40 MiB of noise", snapshot({table("t", false, std::move(noisy), {"v"})}),
       "压缩后的版本包超过 30 MiB，请分批导出"},
      {"undeclared member", snapshot({table("t", false, std::vector<Row>{Row{{"x", num("1")}}})}),
       R"(版本包表 "t" 的数据包含未声明字段 "x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stringSink sink;
    Status st = WritePackage(sink, c.s);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    if (!c.error.empty()) {
      // A refused snapshot must leave the sink untouched, even where the limit is only found after
      // compressing, as with the noise.
      EXPECT_TRUE(sink.out.empty());
    }
  }
}

TEST(ReadPackage, ReadsBackWhatWasWritten) {
  Snapshot s = threeTables();
  s.PackageKind = "";
  s.Description = "with <html> & more";
  // This is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so it
  // survives only if numbers travel as text. The null checks that a present null stays a member of
  // the row.
  s.Tables[1].Rows->push_back(Row{{"id", num("18446744073709551615")}, {"v", Value(nullptr)}});
  // Beyond the range of a double, which would turn it into minus infinity.
  s.Tables[1].Rows->push_back(Row{{"id", num("-1e400")}, {"v", Value(true)}});
  Result<std::string> archive = write(s);
  ASSERT_TRUE(archive) << archive.error().message();
  Result<Snapshot> back = read(*archive);
  ASSERT_TRUE(back) << back.error().message();

  // The expected snapshot is adjusted to what reading gives: a table without data comes back with
  // an empty row list, and RowCount is the number of rows read.
  for (SnapshotTable& t : s.Tables) {
    if (!t.Rows) t.Rows.emplace();
    t.RowCount = static_cast<int32_t>(t.Rows->size());
  }
  EXPECT_EQ(*json::Marshal(*back), *json::Marshal(s));
  // Checked separately from the JSON comparison: the value must still be a number, with its
  // written digits intact.
  EXPECT_EQ(back->Tables[1].Rows->at(0).at("v").kind(), Value::Kind::Number);
  EXPECT_EQ(*json::Write(back->Tables[1].Rows->at(0).at("v")), "1.50");
}

// Runs `check` with an empty folder as the working directory and confirms that neither it nor
// its parent gained anything.
void onNothingWritten(const std::function<void()>& check) {
  platform::fs::testing::TempDir outer("vorn-package");
  // The working folder sits one level below the temporary one, so a file written through a name
  // like ../schema.json would land in outer, where it is counted.
  std::filesystem::path work = std::filesystem::path(outer.path()) / "work";
  std::filesystem::create_directory(work);
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(work);
  check();
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary folder goes away.
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(work));
  std::size_t inOuter = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(outer.path())) ++inOuter;
  // The one entry expected in outer is the work folder itself.
  EXPECT_EQ(inOuter, 1u);
}

// Makes one edit per case and compares the full message, so a case also fails if a different check
// refuses the archive first.
TEST(ReadPackage, RefusesEveryHostileArchiveWithItsMessage) {
  using Edit = std::function<void(package&)>;
  // The names are well formed and distinct, which leaves the count as the reason for refusal.
  auto entriesNamed = [](std::size_t n) {
    return [n](package& p) {
      p.entries.clear();
      for (std::size_t i = 0; i < n; ++i) p.entries.push_back({.name = "data/" + std::to_string(i + 1) + ".ndjson"});
    };
  };
  // The added entry gets no digest in the manifest; its name alone has to be enough for the
  // expected message.
  auto named = [](std::string name) {
    return [name](package& p) { p.entries.push_back({.name = name, .data = "{}"}); };
  };
  // Zip archives made on Unix keep the file mode in the upper 16 bits of this field, hence the
  // shifts by 16 below: 0120777 is a symbolic link and 040755 a directory.
  auto schemaMode = [](std::uint32_t external) {
    return [external](package& p) { p.find("schema.json")->external = external; };
  };
  // Replaces the rows of table b, whose schema still declares two rows. The digest is renewed, so
  // line counting and row parsing are what get tested.
  auto rows = [](std::string data) {
    return [data](package& p) { p.put("data/2.ndjson", data); };
  };
  // The index counts from 0, so 1 is table b and 2 is table c. The key must already exist in the
  // table's schema. Captures are copies because the returned edit outlives the helper's arguments.
  auto schemaTable = [](std::size_t j, std::string key, Value v) {
    return [=](package& p) {
      p.editSchema([&](Value& s) { *s.find("tables")->asArray()[j].find(key) = v; });
    };
  };
  // Covers both kinds of case: changing a member such as formatVersion, and adding one such as x
  // that the manifest lacks.
  auto manifestKey = [](std::string key, Value v) {
    return [=](package& p) {
      p.editManifest([&](Value& m) {
        if (Value* at = m.find(key)) {
          *at = v;
        } else {
          m.asObject().emplace_back(key, v);
        }
      });
    };
  };
  Value validManifest = validPackage().manifest();
  std::string schemaDigest(validManifest.find("files")->find("schema.json")->asString());
  std::string upper = schemaDigest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* what;
    Edit edit;
    std::string error;  // empty: accepted
  };
  // The order of the reader's checks shows in the messages. Some deviations are accepted: unknown
  // manifest members, another format name, missing or null summaries, and rows with CR LF or
  // without a final line feed. An empty summary array is refused, though, unlike a null one.
  const Case cases[] = {
      {"the package itself", [](package&) {}, ""},
      {"one entry", [](package& p) { p.entries.resize(1); }, "版本包条目数量无效"},
      {"4097 entries", entriesNamed(4097), "版本包条目数量无效"},
      {"100000 entries", entriesNamed(100000), "版本包条目数量无效"},
      {"../schema.json", named("../schema.json"), "版本包含有无效条目"},
      {"/schema.json", named("/schema.json"), "版本包含有无效条目"},
      {"backslash", named("data\\1.ndjson"), "版本包含有无效条目"},
      {"C:/schema.json", named("C:/schema.json"), "版本包含有无效条目"},
      {"C:schema.json", named("C:schema.json"), "版本包含有无效条目"},
      {"./schema.json", named("./schema.json"), "版本包含有无效条目"},
      {"data/../manifest.json", named("data/../manifest.json"), "版本包含有无效条目"},
      {"Schema.json", named("Schema.json"), "版本包含有无效条目"},
      {"data/0.ndjson", named("data/0.ndjson"), "版本包含有无效条目"},
      {"data/01.ndjson", named("data/01.ndjson"), "版本包含有无效条目"},
      {"data/1.json", named("data/1.json"), "版本包含有无效条目"},
      {"extra.txt", named("extra.txt"), "版本包含有无效条目"},
      {"directory data/", [](package& p) { p.entries.push_back({.name = "data/", .external = 040755u << 16}); },
       "版本包含有无效条目"},
      {"two schema.json", [](package& p) { p.entries.push_back(*p.find("schema.json")); },
       "版本包条目重复或不是普通文件"},
      {"schema.json a link", schemaMode(0120777u << 16), "版本包条目重复或不是普通文件"},
      {"schema.json a directory", schemaMode(040755u << 16), "版本包条目重复或不是普通文件"},
      {"manifest declared at 65 MiB", [](package& p) { p.find("manifest.json")->size = 65u << 20; },
       "版本包解包后超过 64 MiB"},
      {"schema declared below its data", [](package& p) { p.find("schema.json")->size = 10; },
       "版本包条目 schema.json 无效：unexpected end of JSON input"},
      {"schema declared one below", [](package& p) {
         // One byte less only cuts the final line feed. The JSON is still complete, so the size
         // check has to catch it; the cut to 10 bytes above fails earlier, in the parser.
         BuilderEntry* e = p.find("schema.json");
         e->size = static_cast<std::uint32_t>(e->data.size() - 1);
       }, "版本包条目 schema.json 的大小无效"},
      {"schema declared above its data", [](package& p) {
         BuilderEntry* e = p.find("schema.json");
         e->size = static_cast<std::uint32_t>(e->data.size() + 5);
       }, "版本包条目 schema.json 无效：JSON 条目包含多余内容"},
      {"a changed byte", [](package& p) { p.find("schema.json")->data.back() = ' '; },
       "版本包文件 schema.json 的 SHA-256 校验失败"},
      {"an upper-case digest", [&](package& p) { p.editManifest([&](Value& m) { *m.find("files")->find("schema.json") = Value(upper); }); },
       "版本包文件 schema.json 的 SHA-256 校验失败"},
      {"a 31-byte digest", [&](package& p) { p.editManifest([&](Value& m) { *m.find("files")->find("schema.json") = Value(schemaDigest.substr(2)); }); },
       "版本包缺少有效的文件摘要"},
      {"100000 files members", [](package& p) {
         p.editManifest([](Value& m) {
           for (int i = 0; i < 100000; ++i) m.find("files")->asObject().emplace_back("f" + std::to_string(i), Value("0"));
         });
       }, "版本包格式、版本或清单条目无效"},
      {"bzip2 schema", [](package& p) { p.find("schema.json")->method = 12; }, "无法打开版本包条目 schema.json"},
      {"encrypted schema", [](package& p) { p.find("schema.json")->flags = 1; }, "无法打开版本包条目 schema.json"},
      {"unreferenced data/7.ndjson", [](package& p) { p.put("data/7.ndjson", "{}\n"); },
       "版本包含有未声明的内容"},
      {"unknown manifest members", manifestKey("x", Value("y")), ""},
      {"manifest followed by a value", [](package& p) { p.find("manifest.json")->data += "{}"; },
       "版本包条目 manifest.json 无效：JSON 条目包含多余内容"},
      {"format vorn2", manifestKey("format", Value("vorn2")), ""},
      {"format version 2", manifestKey("formatVersion", num("2")), "版本包格式、版本或清单条目无效"},
      {"no summaries", [](package& p) { p.editManifest([](Value& m) { std::erase_if(m.asObject(), [](auto& e) { return e.first == "tables"; }); }); }, ""},
      {"null summaries", manifestKey("tables", Value(nullptr)), ""},
      {"empty summaries", manifestKey("tables", Value::MakeArray()), "版本包缺少有效的表结构"},
      {"a summary that differs", [](package& p) {
         // Only the manifest's summary of b changes, to 3 rows against 2 in the schema, so the two
         // disagree while all digests still match.
         p.editManifest([](Value& m) { *m.find("tables")->asArray()[1].find("rowCount") = num("3"); });
       }, "版本包清单和表结构的摘要不一致"},
      {"data without a path", schemaTable(1, "dataPath", Value(nullptr)), "版本包的数据清单不完整"},
      {"a path used twice", schemaTable(2, "dataPath", Value("data/2.ndjson")), "版本包的数据文件无效或重复引用"},
      {"a path to a missing entry", [](package& p) {
         // Table c now points to data/9.ndjson, which leaves data/3.ndjson unreferenced too. The
         // missing entry is the one reported.
         p.editSchema([](Value& s) { *s.find("tables")->asArray()[2].find("dataPath") = Value("data/9.ndjson"); });
       }, "版本包缺少条目 data/9.ndjson"},
      {"a blank line between rows", rows("{\"id\":1,\"v\":1}\n\n{\"id\":2,\"v\":2}\n"),
       "版本包条目 data/2.ndjson 无效：数据行数与清单不一致"},
      {"a trailing empty line", rows("{\"id\":1,\"v\":1}\n{\"id\":2,\"v\":2}\n\n"),
       "版本包条目 data/2.ndjson 无效：数据行数与清单不一致"},
      {"no final line feed, CR LF", rows("{\"id\":1,\"v\":1}\r\n{\"id\":2,\"v\":2}"), ""},
      {"a nested object", rows("{\"id\":1,\"v\":{}}\n{\"id\":2,\"v\":2}\n"),
       "版本包条目 data/2.ndjson 无效：数据行格式不正确"},
      {"an array value", rows("{\"id\":[1],\"v\":1}\n{\"id\":2,\"v\":2}\n"),
       "版本包条目 data/2.ndjson 无效：数据行格式不正确"},
      {"a null line", rows("null\n{\"id\":2,\"v\":2}\n"), "版本包条目 data/2.ndjson 无效：数据行格式不正确"},
      {"an over-long line", rows(std::string(8388608, ' ') + "\n"),
       "版本包条目 data/2.ndjson 无效：单行数据超过 8 MiB"},
      {"an undeclared member", rows("{\"id\":1,\"x\":1}\n{\"id\":2,\"v\":2}\n"),
       R"(版本包表 "b" 的数据包含未声明字段 "x")"},
      {"kind data with structure", manifestKey("packageKind", Value("data")), "版本包类型与文件内容不一致"},
  };
  onNothingWritten([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      package p = validPackage();
      // Each case edits its own fresh package, so no edit carries over to the next.
      c.edit(p);
      EXPECT_EQ(errorOf(read(p.build())), c.error.empty() ? "(accepted)" : c.error);
    }
  });
}

TEST(ReadPackage, RefusesArchivesBySizeAndShape) {
  std::string archive = *write(threeTables());
  // 100 MiB of zeros, declared truthfully, compress to little.
  zip::Writer bomb;
  // The counter is shared, so copies of the callback continue one count instead of each starting
  // at zero.
  auto zeros = std::make_shared<int>(0);
  ASSERT_TRUE(bomb.Add("schema.json", [zeros](std::string& out) -> Result<bool> {
    // Each call supplies 1 MiB and returns whether more follows: calls 1 to 99 return true and
    // call 100 returns false, which gives 100 MiB.
    out.assign(1 << 20, '\0');
    return ++*zeros < 100;
  }));
  ASSERT_TRUE(bomb.Add("manifest.json", [](std::string& out) -> Result<bool> {
    out = "{}";
    return false;
  }));
  stringSink bombed;
  ASSERT_TRUE(bomb.Close(bombed));

  struct Case {
    const char* what;
    std::string bytes;
    std::int64_t size;
    std::string error;
  };
  // 30 MiB is 31457280 bytes. The stated size is judged before the content: one byte more is
  // refused although the archive itself is tiny, while exactly 30 MiB passes and then fails
  // because a run of x is no zip. The cut archives lose the directory's end record, which sits at
  // the end of a zip.
  const Case cases[] = {
      {"size 0", archive, 0, "版本包为空或超过 30 MiB"},
      {"negative size", archive, -1, "版本包为空或超过 30 MiB"},
      {"one byte above 30 MiB", archive, 31457281, "版本包为空或超过 30 MiB"},
      {"30 MiB passes the size check", std::string(31457280, 'x'), 31457280, "无法读取 Vorn 版本包"},
      {"cut at its middle", archive.substr(0, archive.size() / 2), -2, "无法读取 Vorn 版本包"},
      {"cut at its last byte", archive.substr(0, archive.size() - 1), -2, "无法读取 Vorn 版本包"},
      {"a zip bomb", bombed.out, -2, "版本包解包后超过 64 MiB"},
  };
  onNothingWritten([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(errorOf(read(c.bytes, c.size)), c.error);
    }
  });
}

}  // namespace
}  // namespace vorn::transfer
