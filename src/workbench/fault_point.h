#pragma once
// Named points of the write path at which a crash test ends the process, to prove that what was
// saved before the point survives and that a restart finds the task as the point left it.
//
// The points: "intent-saved" (a table's recovery intent is stored), "statement:k" (statement k,
// counted from 1, ran and its row count was checked), "before-commit", "after-commit",
// "checkpoint-saved", and in every save of the workspace document "store-write" (half of the
// temporary file written) and "store-renamed" (the temporary file renamed over the document).
//
// Nothing is armed in the product, where a point costs one relaxed atomic load. Only test
// programs arm a point, once, before they serve.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vorn::workbench {

namespace detail {
bool faultPointsArmed();
void reachFaultPoint(std::string_view name);
}  // namespace detail

// Reached at a named point; runs the armed action when this is the armed occurrence.
inline void faultPoint(std::string_view name) {
  if (detail::faultPointsArmed()) detail::reachFaultPoint(name);
}
// Whether any point is armed, for callers that would build a point's name first.
inline bool faultPointsArmed() { return detail::faultPointsArmed(); }

// One armed point: its name and the occurrence (from 1) at which the action runs.
struct faultArming {
  std::string name;
  uint32_t occurrence = 1;
};

// "NAME" or "NAME:n" with a known point name and n from 1; "statement:k" is a name of its own,
// so "statement:2:3" is the third time statement 2 completes. Anything else is refused.
platform::Result<faultArming> parseFaultArming(std::string_view text);

// Arms one point process-wide, replacing any earlier arming; `action` runs on the thread that
// reaches the point, at the armed occurrence only (a crash test's action does not return).
void armFaultPoint(faultArming arming, std::function<void()> action);
// Disarms and forgets the count; for tests that arm points in turn.
void disarmFaultPoints();

}  // namespace vorn::workbench
