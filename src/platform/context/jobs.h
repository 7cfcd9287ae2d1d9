#pragma once
// A batch of independent jobs run side by side on a few threads of their own, for the work of one
// call that splits into parts (planning the rows of a large table, say). The threads live only for
// the batch: all are joined before RunJobs returns.
#include <cstddef>
#include <functional>

namespace vorn::platform {

// Runs job(0) .. job(jobs - 1), each once, on up to `workers` threads, the calling thread among
// them, and returns when every job has ended. With one worker, or where no thread can be
// started, the jobs run one after another on the calling thread. An exception a job throws ends
// the batch early (jobs not yet begun are skipped) and is thrown again here, once all threads
// are joined.
void RunJobs(std::size_t jobs, std::size_t workers, const std::function<void(std::size_t)>& job);

// One worker per core of the machine, at least one and at most `most`.
std::size_t WorkersPerCore(std::size_t most);

// RunJobs on up to `workers` threads, as a function of the jobs alone.
using JobRunner =
    std::function<void(std::size_t jobs, const std::function<void(std::size_t)>& job)>;
JobRunner JobsOn(std::size_t workers);

}  // namespace vorn::platform
