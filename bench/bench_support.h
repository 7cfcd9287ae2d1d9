#pragma once
// What the benchmarks against the local servers share: their settings from the environment and
// a median of wall-clock runs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vorn::bench {

// The variable's value, or `fallback` when it is unset or empty.
inline std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

inline double median(std::vector<double> t) {
  if (t.empty()) return 0;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The time of one call of f, in milliseconds.
template <class F>
double timeMs(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The median time of `runs` calls of f, in milliseconds.
template <class F>
double medianMs(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(timeMs(f));
  return median(std::move(t));
}

// The median times of `runs` calls each of f and g, called in turn, so that a change in the
// shared machine's load falls on both sides of a comparison alike.
template <class F, class G>
std::pair<double, double> interleavedMediansMs(int runs, F&& f, G&& g) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(timeMs(f));
    b.push_back(timeMs(g));
  }
  return {median(std::move(a)), median(std::move(b))};
}

}  // namespace vorn::bench
