#pragma once
// Version package files: uploads into the data directory's "files", their registration as
// artifacts of one owner, and downloads, each moving under a rolling deadline so that a stalled
// client cannot hold its connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "platform/http/serve_content.h"
#include "platform/http/server.h"
#include "workbench/store.h"
#include "workbench/tasks.h"

namespace vorn::workbench {

inline constexpr std::int64_t maxPackageBytes = 31457280;  // 30 MiB

// The time each read or write step of a transfer may take, and a whole transfer. Tests
// shorten them.
struct transferTimes {
  std::chrono::milliseconds step = std::chrono::seconds(30);
  std::chrono::milliseconds whole = std::chrono::minutes(15);
};

// A rolling I/O deadline for one transfer: every step gets `step` more, never past `end`.
struct transferDeadline {
  std::function<platform::Status(platform::http::Deadline)> set;
  std::chrono::steady_clock::time_point end;
  std::chrono::milliseconds step = std::chrono::seconds(30);

  // Sets the earlier of end and now + step; a connection that takes no deadlines passes.
  platform::Status refresh() const;
};

// The download name of a package: trimmed, characters unsafe in file names made "-", one
// ".vorn2" cut, "Vorn" when nothing is left, ".vorn" appended unless present.
std::string packageName(std::string_view name);

// Registers the file `id` for `owner` and saves; after a failed save the entry is gone again.
platform::Status addArtifact(repository& store, const std::string& owner, const std::string& id,
                             const std::string& name);
// The owner's artifact of a valid identifier.
std::optional<artifact> findArtifact(repository& store, std::string_view owner, std::string_view id);

// The path of the package file `id` in the data directory.
std::string packageFilePath(const repository& store, std::string_view id);

// POST uploads?name=...: the body is the package file itself.
void serveUpload(platform::http::ResponseWriter& w, platform::http::Request& r, repository& store,
                 const std::string& owner, const transferTimes& times);
// GET artifacts/{id}: the file, with conditional and range requests.
void serveArtifactFile(platform::http::ResponseWriter& w, platform::http::Request& r, repository& store,
                       const std::string& owner, const std::string& id, const transferTimes& times);

// An open file as served content, read at offsets so that ranges need no seeking.
class fileContent : public platform::http::ContentSource {
 public:
  fileContent(platform::fs::InputFile& file, std::int64_t size) : file_(file), size_(size) {}
  platform::Result<std::uint64_t> Size() override { return static_cast<std::uint64_t>(size_); }
  platform::Result<std::size_t> ReadAt(std::span<char> into, std::uint64_t offset) override {
    return file_.ReadAt(into.data(), into.size(), static_cast<std::int64_t>(offset));
  }

 private:
  platform::fs::InputFile& file_;
  std::int64_t size_;
};

// The body of "validate_package": reads the owner's uploaded package, checks it against the
// sync kind and stores its snapshot under "snapshots" for a compare to name. It runs to its end
// once started, so it takes no context.
taskOutcome validatePackage(const job& j, const taskRequest& request);
// The body of "export_package": captures the source, writes it as a package into "files", reads
// it back and registers it for download. A failure leaves no file behind.
taskOutcome exportPackage(const platform::Context& ctx, const job& j, const taskRequest& request);

}  // namespace vorn::workbench
