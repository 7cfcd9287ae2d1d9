#include "platform/context/jobs.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn::platform {

void RunJobs(std::size_t jobs, std::size_t workers, const std::function<void(std::size_t)>& job) {
  workers = std::min(workers, jobs);
  if (workers <= 1) {
    for (std::size_t i = 0; i < jobs; ++i) job(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr first;
  // Each thread takes the next job until none is left; no exception leaves a thread.
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < jobs && !failed.load(); i = next.fetch_add(1)) {
      try {
        job(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first) first = std::current_exception();
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    try {
      for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than asked: the ones started and this one share the jobs.
    }
    work();
  }  // joined
  if (first) std::rethrow_exception(first);
}

std::size_t WorkersPerCore(std::size_t most) {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(most, 1));
}

JobRunner JobsOn(std::size_t workers) {
  return [workers](std::size_t jobs, const std::function<void(std::size_t)>& job) {
    RunJobs(jobs, workers, job);
  };
}

}  // namespace vorn::platform
