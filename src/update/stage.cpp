// Release download and staging: the file reaches the disk byte for byte as the verified
// manifest describes it, in a fresh private folder, or leaves no trace.
#include <filesystem>
#include <memory>

#include "platform/crypto/hash.h"
#include "platform/text/encoding.h"
#include "platform/text/format.h"
#include "update/manifest.h"

namespace vorn::update {

using platform::Context;
using platform::Error;
using platform::Fail;
namespace fs = platform::fs;
namespace http = platform::http;

namespace {

constexpr auto kDownloadTimeout = std::chrono::minutes(20);
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr int kFolderAttempts = 100;

// Lets verifyArtifact reuse copyArtifact for its size and digest checks when the bytes themselves
// are not to be kept.
class Discard final : public fs::Sink {
 public:
  Status Write(std::string_view) override { return {}; }
};

// Borrows the open file, which must outlive the reader. copyArtifact takes a read of zero bytes as
// the end of the stream.
class FileReader final : public http::Reader {
 public:
  explicit FileReader(fs::InputFile& f) : f_(f) {}
  Result<std::size_t> Read(std::span<char> into) override { return f_.Read(into.data(), into.size()); }

 private:
  fs::InputFile& f_;
};

// Joins the failure with those of the clean-up after it, each on its own line.
Error withCleanup(Error err, const Status& a, const Status& b = {}) {
  if (!a) err = Error::Join(err, a.error());
  if (!b) err = Error::Join(err, b.error());
  return err;
}

std::string join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

// A new folder ".vorn-update-" + random decimal, created exclusively, 0700.
Result<std::string> makeStagingFolder(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    std::string random = platform::crypto::RandomBytes(8);
    std::uint64_t n = 0;
    // Folds the bytes into one number, first byte highest: 0x01 then 0x02 gives 0x0102, which is
    // 258. The unsigned char matters, since a negative char would be widened with its high bits
    // set and overwrite the earlier bytes.
    for (unsigned char c : random) n = n << 8 | c;
    std::string folder = join(dir, ".vorn-update-" + std::to_string(n));
    Status st = fs::MakeDir(folder);
    if (st) return folder;
    // Only a name already taken is worth another draw. Any other error ends the loop at once, and
    // the hundredth clash is returned as it is.
    if (!st.error().Is(fs::ErrExist) || attempt + 1 >= kFolderAttempts) return Fail(st.error());
  }
}

}  // namespace

// Hashes and writes in the same pass, so the writer has already received bytes when a size or
// digest error comes back; the caller must then throw the output away, as stage does.
Status copyArtifact(fs::Sink& writer, http::Reader& reader, const Artifact& artifact) {
  if (artifact.Size < 1 || artifact.Size > MaxArtifactSize) return Fail(Error("更新文件大小无效"));
  // One byte beyond the size, so that a longer stream is recognised.
  const std::int64_t limit = artifact.Size + 1;
  std::int64_t copied = 0;
  platform::crypto::SHA256Stream digest;
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  while (copied < limit) {
    // For a size of 300000 the limit is 300001: the first read may take 262144 bytes and the rest
    // at most 37857 in all. Short reads only add rounds.
    std::int64_t room = std::min<std::int64_t>(static_cast<std::int64_t>(kCopyBuffer), limit - copied);
    auto n = reader.Read(std::span<char>(buf.get(), static_cast<std::size_t>(room)));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    std::string_view piece(buf.get(), *n);
    digest.write(piece);
    if (Status st = writer.Write(piece); !st) return st;
    copied += static_cast<std::int64_t>(*n);
  }
  // A short stream stops below the size, a longer one is cut off at one byte above it; both end
  // here.
  if (copied != artifact.Size) return Fail(Error("更新文件实际大小与清单不符"));
  auto sum = digest.sum();
  std::string hex = platform::text::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  // Lowered on a copy, so a manifest digest in upper-case hex still compares equal to the
  // encoder's output.
  std::string want = artifact.SHA256;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (hex != want) return Fail(Error("更新文件 SHA-256 与清单不符"));
  return {};
}

Status verifyArtifact(const std::string& path, const Artifact& artifact) {
  const Error mismatch("更新文件类型或大小与清单不符");
  // Looks at the path itself without following a link, so a link or a folder is refused before the
  // open.
  auto info = fs::Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->Regular || info->Size != artifact.Size) return Fail(mismatch);
  // The attributes are checked again on the open handle and that same handle is digested, so a
  // link or another file swapped in after the lstat is never what gets read.
  auto file = fs::OpenNoFollow(path);
  if (!file) {
    if (file.error().Is(fs::ErrSymlink)) return Fail(mismatch);
    return Fail(file.error());
  }
  auto opened = file->Stat();
  if (!opened) return Fail(opened.error());
  if (!opened->Regular || opened->Size != artifact.Size) return Fail(mismatch);
  Discard discard;
  FileReader reader(*file);
  Status copied = copyArtifact(discard, reader, artifact);
  (void)file->Close();
  return copied;
}

Status Available::VerifyArtifact(const std::string& path) const { return verifyArtifact(path, verifiedArtifact_); }

Result<std::string> Available::StageOfflineReader(http::Reader& reader, const std::string& stagingDir) const {
  return stage(reader, stagingDir);
}

Result<std::string> Available::stage(http::Reader& reader, const std::string& stagingDir) const {
  if (verifiedArtifact_.Size <= 0) return Fail(Error("更新文件尚未通过清单校验"));
  if (stagingDir.empty() || !std::filesystem::path(stagingDir).is_absolute())
    return Fail(Error("更新暂存目录必须是绝对路径"));
  if (Status st = fs::MakeDirs(stagingDir); !st) return Fail(st.error());
  auto folder = makeStagingFolder(stagingDir);
  if (!folder) return Fail(folder.error());
  std::string path = join(*folder, verifiedArtifact_.Filename);
  auto file = fs::CreateExclusive(path);
  if (!file) return Fail(withCleanup(file.error(), fs::RemoveDir(*folder)));
  if (Status st = copyArtifact(*file, reader, verifiedArtifact_); !st) {
    (void)file->Close();
    // The folder must be empty when RemoveDir runs, so the file goes first. This is a statement of
    // its own because C++ leaves the evaluation order of function arguments open.
    Status removed = fs::RemoveFile(path);
    return Fail(withCleanup(st.error(), removed, fs::RemoveDir(*folder)));
  }
  // Close runs even when the sync failed, so the handle is released before the file is removed;
  // both errors are kept.
  Status synced = file->Sync();
  Status closed = file->Close();
  if (!synced || !closed) {
    Error err = !synced ? synced.error() : closed.error();
    if (!synced && !closed) err = Error::Join(synced.error(), closed.error());
    Status removed = fs::RemoveFile(path);
    return Fail(withCleanup(err, removed, fs::RemoveDir(*folder)));
  }
  return path;
}

Result<std::string> Available::Download(const Context& ctx, const std::string& stagingDir) const {
  if (downloadURL_.empty()) return Fail(Error("清单未绑定下载源，请选择对应的离线更新文件"));
  auto [downloadCtx, cancel] = Context::WithTimeout(ctx, kDownloadTimeout);
  http::ClientRequest req;
  req.URL = downloadURL_;
  // A compressed body would match neither the size nor the digest in the manifest, which describe
  // the file itself.
  req.Header.Set("Accept-Encoding", "identity");
  auto resp = updateClient(client_).Get(downloadCtx, req);
  if (!resp) return Fail(resp.error());
  // Other success codes are refused too; a 206, for instance, carries only part of the file.
  if ((*resp)->Status != 200) return Fail(Error(platform::Sprintf("更新文件 HTTP %d", (*resp)->Status)));
  // Checked before anything is written: a wrong announced length is refused outright.
  if ((*resp)->ContentLength && *(*resp)->ContentLength != verifiedArtifact_.Size)
    return Fail(Error("下载响应的大小与更新清单不符"));
  return stage(**resp, stagingDir);
}

}  // namespace vorn::update
