// Stand-ins for the update helper's entry and the ready mark until the update package exists:
// no command line is the helper's, and the ready mark does what a freshly installed program
// must do when the helper asks for it.
#include <cstdlib>
#include <filesystem>

#include "host/lifecycle.h"
#include "platform/text/unicode.h"

namespace vorn::host {

using platform::Fail;
using platform::Result;
using platform::Status;
namespace stdfs = std::filesystem;

Result<bool> handlePortableUpdate(const std::vector<std::string>&) { return false; }

Status markReady() {
  const char* value = std::getenv("VORN_UPDATE_READY_FILE");
  if (value == nullptr || *value == '\0') return {};
  stdfs::path ready = stdfs::path(value).lexically_normal();
  if (ready.has_filename() == false) ready = ready.parent_path();
  stdfs::path work = ready.parent_path();
  if (!ready.is_absolute() || ready.filename() != "ready" || !work.filename().string().starts_with(".vorn-apply-"))
    return Fail(std::string("更新启动回执路径无效"));
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || !platform::text::EqualFold(exe.parent_path().string(), work.parent_path().string()))
    return Fail(std::string("更新启动回执不属于当前程序"));
  auto file = platform::fs::CreateExclusive(ready.string());
  if (!file) return Fail(file.error());
  return file->Close();
}

}  // namespace vorn::host
