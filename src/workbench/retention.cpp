/*
 * Deletes files that have outlived the age set for their folder, in two steps. The first lists
 * each folder and picks regular files by name and modification time, without holding the store
 * mutex. The second takes the mutex, checks the picked names against tasks, artifacts and uploads,
 * and removes what nothing needs. Names that fit no rule are left alone at the first step, and a
 * cancelled context ends the work between entries.
 */
#include "workbench/retention.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/json/record.h"
#include "workbench/guarded_write.h"
#include "workbench/tasks.h"

namespace vorn::workbench {

namespace fs = platform::fs;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counted per folder and pass, which bounds how many removals happen under one hold of the mutex.
// The rest waits for the next pass.
constexpr size_t maxRemovals = 64;
// Replaces the folder's own age for temporary files: one in "snapshots" goes after 24 hours, not
// 168.
constexpr auto temporaryAge = 24h;

struct folderRule {
  std::string_view name;
  std::chrono::hours age;
  bool jsonNames;  // "<id>.json" and temporary files; otherwise "<id>" alone
};

constexpr folderRule folders[] = {
    {"plans", 48h, true},
    {"snapshots", 168h, true},
    {"files", 24h, false},
};

// The age a name is kept for in its folder; none for a name retention never touches.
std::optional<std::chrono::hours> ageOf(const folderRule& folder, std::string_view name) {
  if (!folder.jsonNames) return validID(name) ? std::optional(folder.age) : std::nullopt;
  if (temporaryJSONFile(name)) return std::chrono::duration_cast<std::chrono::hours>(temporaryAge);
  if (name.ends_with(".json") && validID(name.substr(0, name.size() - 5))) return folder.age;
  return std::nullopt;
}

}  // namespace

bool temporaryJSONFile(std::string_view name) {
  constexpr std::string_view prefix = ".vorn-", suffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || name.size() < prefix.size() + suffix.size()) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Parsed for its range alone: 18446744073709551615 fits, one more is out of range. Leading zeros
  // do no harm.
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

void pruneTemporaryFiles(const platform::Context& ctx, repository& store, std::chrono::system_clock::time_point now) {
  for (const folderRule& folder : folders) {
    if (ctx.done()) return;
    std::string path = store.dir + "/" + std::string(folder.name);
    std::error_code ec;
    // The folder itself is looked at, not where a link would lead.
    if (stdfs::symlink_status(path, ec).type() != stdfs::file_type::directory) continue;
    // The listing is finished before anything is removed, so removals cannot disturb the
    // iteration. A listing that breaks off skips the folder.
    std::vector<std::string> names;
    for (stdfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) continue;
    std::sort(names.begin(), names.end());

    std::vector<std::string> expired;
    for (const std::string& name : names) {
      if (ctx.done()) return;
      auto age = ageOf(folder, name);
      if (!age) continue;
      auto info = fs::Lstat(path + "/" + name);
      // Links and folders are never touched, even when named like our files.
      if (!info || !info->Regular) continue;
      if (info->ModTime < now - *age) expired.push_back(name);
    }
    if (!expired.empty()) pruneExpired(ctx, store, folder.name, path, expired);
  }
}

void pruneExpired(const platform::Context& ctx, repository& store, std::string_view folder, const std::string& path,
                  const std::vector<std::string>& names) {
  // Held through the removals, so no upload or artifact can be recorded under this mutex between
  // the check and the removal.
  std::lock_guard lock(store.mu);
  std::set<std::string, std::less<>> protectedPlans;
  bool uncertain = false;
  for (const auto& [id, task] : store.state.Tasks) {
    if (!terminal(task.Status)) return;  // nothing goes while any task is under way
    if (folder != "plans" || task.Pending.empty()) continue;
    applyIntent intent;
    if (!platform::json::Unmarshal(task.Pending, intent) || !validID(intent.PlanID)) {
      // Which plan this task needs is unknown, so every plan has to stay.
      uncertain = true;
    } else {
      // File names use the canonical form, while an intent may spell the same ID in another case.
      protectedPlans.insert(canonicalID(intent.PlanID) + ".json");
    }
  }
  size_t attempts = 0;
  for (const std::string& name : names) {
    if (ctx.done() || attempts == maxRemovals) return;
    if (folder == "files" && (store.state.Artifacts.contains(name) || store.activeUploads.contains(name))) continue;
    if (folder == "plans" && !temporaryJSONFile(name) && (uncertain || protectedPlans.contains(name))) continue;
    // Spared names do not count, so a long run of them cannot use up the limit and block the files
    // behind them.
    ++attempts;
    (void)fs::RemoveFile(path + "/" + name);  // a failure only costs the attempt
  }
}

}  // namespace vorn::workbench
