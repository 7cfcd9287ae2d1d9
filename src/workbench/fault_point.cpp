/*
 * Keeps one armed point for the whole process and runs its action when the armed name is reached
 * for the armed time. Arming resets the count and sets an atomic flag; callers test the flag first
 * and go on to the mutex only when it is set.
 */
#include "workbench/fault_point.h"

#include <atomic>
#include <charconv>
#include <mutex>

namespace vorn::workbench {

namespace {

struct armedPoint {
  std::mutex mu;
  faultArming arming;
  uint32_t seen = 0;
  std::function<void()> action;
};

std::atomic<bool> armed{false};

armedPoint& point() {
  static armedPoint p;
  return p;
}

bool digitsFrom1(std::string_view text, uint32_t& out) {
  if (text.empty() || text.front() == '0') return false;
  // from_chars takes no minus sign here, reports a value beyond 32 bits and stops at the first
  // other character, so "-1", "4294967296" and "3x" are refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool knownPoint(std::string_view name) {
  for (std::string_view fixed : {"intent-saved", "before-commit", "after-commit", "checkpoint-saved",
                                 "store-write", "store-renamed"}) {
    if (name == fixed) return true;
  }
  uint32_t k = 0;
  return name.starts_with("statement:") && digitsFrom1(name.substr(10), k);
}

}  // namespace

namespace detail {

bool faultPointsArmed() { return armed.load(std::memory_order_relaxed); }

void reachFaultPoint(std::string_view name) {
  std::function<void()> action;
  {
    armedPoint& p = point();
    std::lock_guard lock(p.mu);
    if (!p.action || p.arming.name != name) return;
    if (++p.seen != p.arming.occurrence) return;
    // Copied so that it runs after the lock is released; an action that arms or disarms a point
    // would otherwise lock the mutex twice.
    action = p.action;
  }
  action();
}

}  // namespace detail

platform::Result<faultArming> parseFaultArming(std::string_view text) {
  // The whole text is tried first: "statement:3" is a name, while "statement:3:2" fails here and
  // splits at its last colon into "statement:3" and 2.
  if (knownPoint(text)) return faultArming{std::string(text), 1};
  const auto colon = text.rfind(':');
  uint32_t n = 0;
  if (colon != std::string_view::npos && knownPoint(text.substr(0, colon)) &&
      digitsFrom1(text.substr(colon + 1), n))
    return faultArming{std::string(text.substr(0, colon)), n};
  return platform::Fail("unknown fault point: " + std::string(text));
}

void armFaultPoint(faultArming arming, std::function<void()> action) {
  armedPoint& p = point();
  std::lock_guard lock(p.mu);
  p.arming = std::move(arming);
  p.seen = 0;
  p.action = std::move(action);
  armed.store(static_cast<bool>(p.action), std::memory_order_relaxed);
}

void disarmFaultPoints() { armFaultPoint(faultArming{}, nullptr); }

}  // namespace vorn::workbench
