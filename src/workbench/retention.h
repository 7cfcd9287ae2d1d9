#pragma once
// Retention of the data directory's files in the server edition: old plans, stored snapshots,
// package files and the temporary files of interrupted writes are removed, a few at a time,
// and never while a task is under way or what a task, an upload or an artifact still needs.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "workbench/store.h"

namespace vorn::workbench {

// ".vorn-" + decimal digits fitting in 64 unsigned bits + ".tmp": the temporary files of
// writeFileAtomic.
bool temporaryJSONFile(std::string_view name);

// One pass over "plans", "snapshots" and "files" at `now`.
void pruneTemporaryFiles(const platform::Context& ctx, repository& store, std::chrono::system_clock::time_point now);

// Removes what it may of `names` (expired entries of `folder`, found at `path`), under the
// store mutex: nothing while a task is not terminal, never a pending intent's plan, an artifact
// or an upload being received, and at most 64 attempts.
void pruneExpired(const platform::Context& ctx, repository& store, std::string_view folder, const std::string& path,
                  const std::vector<std::string>& names);

// How often the loop runs, and its clock; tests change both.
struct retentionSettings {
  std::chrono::milliseconds interval = std::chrono::minutes(30);
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

}  // namespace vorn::workbench
