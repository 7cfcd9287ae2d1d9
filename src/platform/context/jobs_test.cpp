/*
 * Checks that RunJobs runs each job once, stays on the calling thread with one worker, and passes
 * on an exception only after its threads are done.
 */
#include "platform/context/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn::platform {
namespace {

TEST(RunJobs, RunsEveryJobOnceWhateverTheWorkers) {
  struct testCase {
    std::size_t jobs, workers;
  };
  // The edges are no jobs at all, more workers than jobs (3 jobs cut 8 workers to 3), and 0
  // workers, which runs the jobs in turn like 1.
  for (const testCase c : {testCase{0, 4}, {1, 4}, {3, 8}, {100, 4}, {5, 1}, {5, 0}}) {
    std::vector<std::atomic<int>> runs(c.jobs);
    RunJobs(c.jobs, c.workers, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < c.jobs; ++i)
      EXPECT_EQ(runs[i].load(), 1) << c.jobs << " jobs, " << c.workers << " workers, job " << i;
  }
}

TEST(RunJobs, OneWorkerStaysOnTheCallingThread) {
  // Needs no lock, as a single worker means a single thread; four inserts then leave one id.
  std::set<std::thread::id> threads;
  RunJobs(4, 1, [&](std::size_t) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
}

TEST(RunJobs, AJobsExceptionReachesTheCallerAfterTheOthersEnd) {
  std::atomic<int> running{0};
  EXPECT_THROW(RunJobs(64, 4,
                       [&](std::size_t i) {
                         ++running;
                         // Thrown after the increment and before the decrement, so job 3 alone
                         // leaves the count at 1.
                         if (i == 3) throw std::runtime_error("job 3");
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         --running;
                       }),
               std::runtime_error);
  // Every job that began has ended (the one that threw aside): nothing runs on after the call.
  EXPECT_EQ(running.load(), 1);
}

}  // namespace
}  // namespace vorn::platform
