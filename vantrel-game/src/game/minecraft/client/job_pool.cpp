#include "game/minecraft/client/job_pool.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "game/minecraft/client/install_output.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::minecraft_client {
namespace {

// What the workers of one run share; it lives for one call of `run_job_pool`.
struct JobPoolRun {
  JobPoolRun(const PoolJob& job, JobFailure on_failure, std::size_t count)
      : job(job), on_failure(on_failure), remaining(count) {}

  const PoolJob& job;
  const JobFailure on_failure;
  std::mutex next_lock;      // guards remaining
  std::size_t remaining;     // jobs not taken yet; the next one is remaining - 1
  std::mutex failures_lock;  // guards failures
  std::vector<std::pair<std::size_t, std::string>> failures;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
};

void work_job_pool(JobPoolRun& run) {
  const std::function<bool()> cancel = [&run] { return run.stop.load(); };
  for (;;) {
    if (run.stop.load()) return;
    std::size_t index = 0;
    {
      std::lock_guard guard(run.next_lock);
      if (run.remaining == 0) return;
      index = --run.remaining;
    }
    std::optional<std::string> failure = run.job(index, cancel);
    if (failure) {
      std::lock_guard guard(run.failures_lock);
      if (run.on_failure == JobFailure::stops_run) {
        if (run.failures.empty()) run.failures.emplace_back(index, std::move(*failure));
        run.stop.store(true);
        return;
      }
      run.failures.emplace_back(index, std::move(*failure));
    }
    run.done.fetch_add(1);
  }
}

}  // namespace

std::vector<std::pair<std::size_t, std::string>> run_job_pool(std::size_t count, std::size_t threads,
                                                              std::string_view thread_name, JobFailure on_failure,
                                                              const PoolJob& job,
                                                              const std::optional<JobReport>& report) {
  JobPoolRun run(job, on_failure, count);
  {
    std::vector<supervisor::ThreadHandle<void>> workers;
    for (std::size_t i = 0; i < threads; ++i) {
      auto worker = supervisor::spawn_thread(supervisor::ThreadOptions{.name = std::string(thread_name)},
                                             [&run] { work_job_pool(run); });
      if (!worker) break;  // the workers already started take every job
      workers.push_back(std::move(*worker));
    }
    if (workers.empty()) work_job_pool(run);
    if (report) {
      report_download_progress(report->verb, report->noun, count, run.done, run.stop, report->progress, report->cancel);
    }
    for (auto& worker : workers) (void)worker.join();
  }
  return std::move(run.failures);
}

}  // namespace vantrel::game::minecraft_client
