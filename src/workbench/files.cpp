/*
 * Receives, serves, checks and produces version packages, which lie as files in the store's files
 * folder. A package can be fetched or checked once addArtifact has recorded it with its owner, so
 * upload and export write and close the file first and record it last, with a guard that deletes
 * it if a step fails. Uploads and downloads move their bytes through wrappers that renew a
 * connection deadline before each read or write. validatePackage saves an upload's snapshot as
 * JSON, and exportPackage writes a captured one and reads it back; both turn their result or error
 * into a task outcome.
 */
#include "workbench/files.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/http/mime.h"
#include "platform/http/serve_content.h"
#include "platform/json/record.h"
#include "platform/text/unicode.h"
#include "platform/zip/zip.h"
#include "transfer/package.h"
#include "workbench/reply.h"
#include "workbench/scope.h"
#include "workbench/server.h"

namespace vorn::workbench {

namespace http = platform::http;
namespace fs = platform::fs;
namespace text = platform::text;
using platform::Fail;
using platform::Status;

namespace {

struct uploadReply {
  std::string UploadID;
};

struct validateResult {
  std::string SnapshotID;
  domain::Snapshot Snapshot;  // the rows left out, their count kept
};

struct exportResult {
  std::string ArtifactID;
  std::string Name;
  std::int64_t TableCount = 0;
  std::int64_t RowCount = 0;
};

constexpr std::string_view uploadMissing = "找不到已上传的版本包。";
constexpr std::string_view uploadUnreadable = "无法读取已上传的版本包。";
constexpr std::string_view kindMismatch = "版本包类型与当前同步任务不一致。";
constexpr std::string_view exportIncomplete = "请选择导出对象并填写版本名称。";
constexpr std::string_view readBackFailed = "生成包读回失败: ";

// A package file read at random offsets, as the zip directory needs; a short read happens only
// at the end of the file.
class fileReaderAt final : public platform::zip::ReaderAt {
 public:
  explicit fileReaderAt(fs::InputFile& file) : file_(file) {}
  platform::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) override {
    // Each turn asks for what is still missing at the matching place: with n = 100 and a first
    // read of 60 bytes, the second asks for 40 bytes at offset + 60.
    std::size_t done = 0;
    while (done < n) {
      auto got = file_.ReadAt(buf + done, n - done, offset + static_cast<std::int64_t>(done));
      if (!got) return Fail(std::move(got.error()));
      if (*got == 0) break;
      done += *got;
    }
    return done;
  }

 private:
  fs::InputFile& file_;
};

// A package written straight into its file.
class fileSink final : public platform::zip::Sink {
 public:
  explicit fileSink(fs::File& file) : file_(file) {}
  platform::Result<std::size_t> Write(std::string_view bytes) override {
    if (auto st = file_.Write(bytes); !st) return Fail(std::move(st.error()));
    return bytes.size();
  }

 private:
  fs::File& file_;
};

std::string snapshotPath(const repository& store, std::string_view id) {
  return store.dir + "/snapshots/" + canonicalID(id) + ".json";
}

// An empty kind fits any package; otherwise one table must carry what the kind needs.
bool fitsKind(const domain::Snapshot& snapshot, std::string_view kind) {
  // An empty kind is settled before the tables are looked at, because any_of over no tables is
  // false. A kind other than "structure" or "data" fits no package.
  if (kind.empty()) return true;
  return std::any_of(snapshot.Tables.begin(), snapshot.Tables.end(), [&](const domain::SnapshotTable& t) {
    return (kind == "structure" && t.IncludeStructure) || (kind == "data" && t.IncludeData);
  });
}

// The name after its last slash or backslash, lower-cased from its last dot on; "" without a
// dot.
std::string uploadExtension(std::string_view name) {
  // Only the last path part counts, so that a dot in a folder name is not taken for the extension:
  // "a.b\Pack.VORN" gives ".vorn" and "a.b/pack" gives nothing.
  auto slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : text::ToLower(base.substr(dot));
}

// Looks at no slashes, since packageName has replaced them by then, and keeps the case, since its
// callers compare with EqualFold.
std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// The request body read through the rolling deadline.
class transferReader : public http::Reader {
 public:
  transferReader(http::Reader& body, const transferDeadline& deadline) : body_(body), deadline_(deadline) {}
  platform::Result<std::size_t> Read(std::span<char> into) override {
    // Renewed before the read, so the wait for the next bytes gets a new step. A renewal that
    // fails ends the transfer like a failed read.
    if (auto st = deadline_.refresh(); !st) return Fail(st.error());
    return body_.Read(into);
  }

 private:
  http::Reader& body_;
  const transferDeadline& deadline_;
};

// The reply written through the rolling deadline; the header and status pass through.
class transferWriter : public http::ResponseWriter {
 public:
  transferWriter(http::ResponseWriter& w, const transferDeadline& deadline) : w_(w), deadline_(deadline) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::string_view data) override {
    if (auto st = deadline_.refresh(); !st) return st;
    return w_.Write(data);
  }
  Status Flush() override { return w_.Flush(); }
  Status SetReadDeadline(http::Deadline d) override { return w_.SetReadDeadline(d); }
  Status SetWriteDeadline(http::Deadline d) override { return w_.SetWriteDeadline(d); }
  int StatusCode() const override { return w_.StatusCode(); }
  void Abort() override { w_.Abort(); }

 private:
  http::ResponseWriter& w_;
  const transferDeadline& deadline_;
};

// Runs `undo` on the way out unless dismissed.
template <class F>
class onExit {
 public:
  // Guards run in the reverse order of their declaration, which the functions below rely on. What
  // undo captures by reference must be declared before the guard.
  explicit onExit(F undo) : undo_(std::move(undo)) {}
  ~onExit() {
    if (armed_) undo_();
  }
  // A copy would run the undo a second time.
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;
  void dismiss() { armed_ = false; }

 private:
  F undo_;
  bool armed_ = true;
};

}  // namespace

}  // namespace vorn::workbench

// Declared before the functions that use these types, because a specialization must be seen before
// the first use that would instantiate the template.
template <>
struct vorn::platform::json::Record<vorn::workbench::uploadReply> {
  static constexpr std::string_view name = "uploadReply";
  static constexpr auto fields = std::make_tuple(Field("uploadId", &vorn::workbench::uploadReply::UploadID));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::validateResult> {
  using T = vorn::workbench::validateResult;
  static constexpr std::string_view name = "validateResult";
  static constexpr auto fields = std::make_tuple(Field("snapshotId", &T::SnapshotID), Field("snapshot", &T::Snapshot));
};

template <>
struct vorn::platform::json::Record<vorn::workbench::exportResult> {
  using T = vorn::workbench::exportResult;
  static constexpr std::string_view name = "exportResult";
  static constexpr auto fields = std::make_tuple(Field("artifactId", &T::ArtifactID), Field("name", &T::Name),
                                                 Field("tableCount", &T::TableCount),
                                                 Field("rowCount", &T::RowCount));
};

namespace vorn::workbench {

Status transferDeadline::refresh() const {
  // With end 60 s away and a step of 10 s, each renewal allows 10 s more until 50 s have passed.
  // From then on the deadline stays at end, so a slow trickle cannot stretch the transfer past the
  // whole time.
  auto next = std::min(end, std::chrono::steady_clock::now() + step);
  auto st = set(next);
  // A connection without deadline support carries on without one instead of failing the transfer.
  if (!st && st.error().Is(http::ErrNotSupported)) return {};
  return st;
}

// Turns a name given by a user into a file name ending in .vorn: "a/b" becomes "a-b.vorn",
// "x.vorn2" becomes "x.vorn", and "x.VORN" keeps its ending as it is.
std::string packageName(std::string_view name) {
  std::string_view trimmed = text::TrimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    auto [rune, size] = text::DecodeRune(trimmed, i);
    i += static_cast<size_t>(size);
    constexpr std::u32string_view unsafe = U"/\\<>:\"|?*";
    if (rune < 0x20 || unsafe.find(rune) != std::u32string_view::npos) {
      out.push_back('-');
    } else {
      text::AppendRune(out, rune);  // an invalid byte arrives as U+FFFD
    }
  }
  // Six is the length of ".vorn2". The cut comes before the empty check, so a bare ".vorn2"
  // becomes "Vorn" and then "Vorn.vorn".
  if (text::EqualFold(extensionOf(out), ".vorn2")) out.resize(out.size() - 6);
  if (out.empty()) out = "Vorn";
  if (!text::EqualFold(extensionOf(out), ".vorn")) out += ".vorn";
  return out;
}

// The ID passes through canonicalID, as the keys of the artifact map do, so spellings with the
// same canonical form lead to the same record and file.
std::string packageFilePath(const repository& store, std::string_view id) {
  return store.dir + "/files/" + canonicalID(id);
}

Status addArtifact(repository& store, const std::string& owner, const std::string& id, const std::string& name) {
  std::lock_guard lock(store.mu);
  auto [it, added] = store.state.Artifacts.insert_or_assign(canonicalID(id), artifact{name, owner});
  // The save writes the state as it stands, so the entry goes in first and comes out again if the
  // save fails; otherwise memory would list a file that the document does not.
  if (auto st = store.saveLocked(); !st) {
    store.state.Artifacts.erase(it);
    return st;
  }
  return {};
}

// Another owner's file is reported just like an absent one, so a reply does not reveal that it
// exists. Requests for a stored file pass this check before a path is built from their ID.
std::optional<artifact> findArtifact(repository& store, std::string_view owner, std::string_view id) {
  if (!validID(id)) return std::nullopt;
  std::lock_guard lock(store.mu);
  auto it = store.state.Artifacts.find(canonicalID(id));
  if (it == store.state.Artifacts.end() || it->second.Owner != owner) return std::nullopt;
  return it->second;
}

void serveUpload(http::ResponseWriter& w, http::Request& r, repository& store, const std::string& owner,
                 const transferTimes& times) {
  transferDeadline deadline{[&w](http::Deadline d) { return w.SetReadDeadline(d); },
                            std::chrono::steady_clock::now() + times.whole, times.step};
  // The deadline belongs to the connection, which may serve further requests, so it is taken off
  // again on every way out.
  onExit clearDeadline([&w] { (void)w.SetReadDeadline(std::nullopt); });
  if (!deadline.refresh()) return problem(w, 500, "UPLOAD_UNAVAILABLE", "无法准备文件接收，请重试。");

  std::string name = r.Query().Get("name");
  std::string ext = uploadExtension(name);
  // The limit counts bytes: 81 Chinese characters of three UTF-8 bytes plus ".vorn" make 248 and
  // still fit.
  if ((ext != ".vorn" && ext != ".vorn2") || name.size() > 250)
    return problem(w, 400, "INVALID_PACKAGE", "请选择 Vorn 版本包（.vorn）。");
  // Refuses a declared length before a file is created; SetBodyLimit below covers a body that
  // declares none.
  if (r.ContentLength > maxPackageBytes) return problem(w, 413, "PACKAGE_LIMIT", "压缩后的版本包超过 30 MiB。");

  // Marked before the file exists, so that the retention sweep never takes a file being received.
  std::string id = newID();
  store.markActiveUpload(id, true);
  onExit unmark([&store, &id] { store.markActiveUpload(id, false); });

  std::string path = packageFilePath(store, id);
  auto file = fs::CreateExclusive(path);
  if (!file) return problem(w, 500, "STORE_FAILED", "创建临时文件失败。");
  // Declared last, so it runs first: the partial file is dealt with before the ID loses its mark.
  // It closes before deleting, since Windows can refuse to remove an open file.
  onExit remove([&file, &path] {
    if (file->IsOpen()) (void)file->Close();
    (void)fs::RemoveFile(path);
  });

  r.SetBodyLimit(maxPackageBytes);
  transferReader body(r.Body(), deadline);
  std::array<char, 64 << 10> buf;
  for (;;) {
    auto n = body.Read(buf);
    // The client's part: gone, stalled, too slow or above the limit.
    if (!n) return problem(w, 413, "UPLOAD_INCOMPLETE", "文件上传中断或超过大小限制。");
    if (*n == 0) break;
    // Our own part (a full disk, a file-size limit) is no fault of the client's.
    if (!file->Write(std::string_view(buf.data(), *n))) return problem(w, 500, "STORE_FAILED", "保存上传文件失败。");
  }
  // The || keeps addArtifact from running when Close fails, so a file whose last bytes were not
  // stored is not recorded.
  if (!file->Close() || !addArtifact(store, owner, id, packageName(name)))
    return problem(w, 500, "STORE_FAILED", "保存上传文件失败。");
  // From here the file belongs to the recorded artifact; removing it would leave an entry without
  // a file.
  remove.dismiss();
  respond(w, 201, uploadReply{id});
}

void serveArtifactFile(http::ResponseWriter& w, http::Request& r, repository& store, const std::string& owner,
                       const std::string& id, const transferTimes& times) {
  auto found = findArtifact(store, owner, id);
  if (!found) return problem(w, 404, "ARTIFACT_MISSING", "找不到文件。");
  auto file = fs::OpenForReading(packageFilePath(store, id));
  if (!file) return problem(w, 404, "ARTIFACT_MISSING", "文件已过期或不可访问。");
  auto info = file->Stat();
  if (!info) return problem(w, 500, "STORE_FAILED", "读取文件失败。");

  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", http::FormatMediaType("attachment", {{"filename", found->Name}}));
  transferDeadline deadline{[&w](http::Deadline d) { return w.SetWriteDeadline(d); },
                            std::chrono::steady_clock::now() + times.whole, times.step};
  onExit clearDeadline([&w] { (void)w.SetWriteDeadline(std::nullopt); });
  if (!deadline.refresh()) {
    // Without this the browser could save the error reply as a download under the package's name.
    w.Header().Del("Content-Disposition");
    return problem(w, 500, "DOWNLOAD_UNAVAILABLE", "无法准备文件下载，请重试。");
  }
  transferWriter out(w, deadline);
  fileContent content(*file, info->Size);
  http::ServeContent(out, r, found->Name, info->ModTime, content);
}

namespace {

platform::Result<validateResult> validated(const job& j, const taskRequest& request) {
  repository& store = j.server->workspaceStore();
  if (!findArtifact(store, j.owner, request.UploadID)) return Fail(std::string(uploadMissing));
  auto file = fs::OpenForReading(packageFilePath(store, request.UploadID));
  if (!file) return Fail(std::string(uploadUnreadable));
  auto info = file->Stat();
  if (!info) return Fail(std::move(info.error()));

  j.progress("校验版本包", "", 0, 1);
  fileReaderAt reader(*file);
  auto snapshot = transfer::ReadPackage(reader, info->Size);
  (void)file->Close();
  if (!snapshot) return Fail(std::move(snapshot.error()));
  if (!fitsKind(*snapshot, request.SyncKind)) return Fail(std::string(kindMismatch));

  std::string id = newID();
  savedSnapshot saved{j.owner, std::move(*snapshot)};
  // Saved with the rows still in place; the loop below empties them only in the reply, after
  // taking their count.
  if (auto st = writeJSONFile(snapshotPath(store, id), saved); !st) return Fail(std::move(st.error()));
  j.progress("版本包已校验", "", 1, 1);

  for (domain::SnapshotTable& t : saved.Snapshot.Tables) {
    t.RowCount = t.Rows ? static_cast<int32_t>(t.Rows->size()) : 0;
    t.Rows = std::vector<domain::Row>{};
  }
  return validateResult{std::move(id), std::move(saved.Snapshot)};
}

platform::Result<exportResult> exported(const platform::Context& ctx, const job& j, const taskRequest& request) {
  // Checked before the capture, so an incomplete request costs no read of the source.
  if (!request.Tables || request.Tables->empty() ||
      (request.SyncKind != "structure" && request.SyncKind != "data") || text::TrimSpace(request.Name).empty())
    return Fail(std::string(exportIncomplete));
  auto snapshot = captureSource(ctx, j, request);
  if (!snapshot) return Fail(std::move(snapshot.error()));
  snapshot->ID = newID();
  snapshot->Name = request.Name;
  snapshot->PackageKind = request.SyncKind;
  snapshot->Description = request.Description;

  repository& store = j.server->workspaceStore();
  std::string fileID = newID();
  std::string path = packageFilePath(store, fileID);
  auto file = fs::CreateExclusive(path);
  if (!file) return Fail(std::move(file.error()));
  // Declared before the guard, which captures it and closes it when a step fails during the
  // read-back.
  fs::InputFile back;
  onExit remove([&] {
    if (file->IsOpen()) (void)file->Close();
    if (back.IsOpen()) (void)back.Close();
    (void)fs::RemoveFile(path);
  });

  j.progress("打包并读回核验", "", 0, 1);
  fileSink sink(*file);
  if (auto st = transfer::WritePackage(sink, *snapshot); !st) return Fail(std::move(st.error()));
  // Closing reports a write the system kept back; the read-back then meets the bytes on disk.
  if (auto st = file->Close(); !st) return Fail(std::move(st.error()));
  auto opened = fs::OpenForReading(path);
  if (!opened) return Fail(std::move(opened.error()));
  back = std::move(*opened);
  auto info = back.Stat();
  if (!info) return Fail(std::move(info.error()));
  {
    fileReaderAt reader(back);
    // The read-back is only checked, so it is dropped at once rather than held beside the capture.
    auto read = transfer::ReadPackage(reader, info->Size);
    if (!read) return Fail(std::string(readBackFailed) + read.error().message());
  }
  if (auto st = back.Close(); !st) return Fail(std::move(st.error()));

  std::string name = packageName(request.Name);
  // Recorded only after the read-back has passed, so a package that cannot be read again does not
  // become available for download.
  if (auto st = addArtifact(store, j.owner, fileID, name); !st) return Fail(std::move(st.error()));
  remove.dismiss();
  j.progress("已生成版本包", "", 1, 1);

  exportResult result{fileID, std::move(name), static_cast<std::int64_t>(snapshot->Tables.size()), 0};
  for (const domain::SnapshotTable& t : snapshot->Tables)
    if (t.Rows) result.RowCount += static_cast<std::int64_t>(t.Rows->size());
  return result;
}

}  // namespace

// The outcome carries either a result or an error: a failure leaves the result empty and moves the
// error in.
taskOutcome validatePackage(const job& j, const taskRequest& request) {
  auto result = validated(j, request);
  if (!result) return {{}, std::move(result.error())};
  return {taskResult::of(std::move(*result)), std::nullopt};
}

taskOutcome exportPackage(const platform::Context& ctx, const job& j, const taskRequest& request) {
  auto result = exported(ctx, j, request);
  if (!result) return {{}, std::move(result.error())};
  return {taskResult::of(std::move(*result)), std::nullopt};
}

}  // namespace vorn::workbench
