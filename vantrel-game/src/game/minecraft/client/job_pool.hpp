// The worker pool behind every parallel step of a client install (libraries, game assets,
// mods, modpack files, and the checks of files already in place): a few named threads take
// jobs from the end of a list until it is empty or the run stops, while the calling thread
// reports progress or simply waits for them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

// What one failed job means for the rest of the run.
enum class JobFailure {
  // The run stops: no job starts after it, and the ones in flight see `cancel` answer true.
  // Only the first failure is kept, so a job cancelled because of it never hides its cause.
  stops_run,
  // The others go on; every failure is kept and counts as done.
  carries_on,
};

// The progress loop the calling thread runs while the workers work.
struct JobReport {
  std::string_view verb;  // "Downloading", "Checking"
  std::string_view noun;  // "libraries", "game assets", ...
  ProgressContext progress;
  std::function<bool()> cancel;  // answers true when the run must stop
};

// One job: the index of its entry in the caller's list, and the query that answers true once
// the run has stopped (for the downloads it starts). Gives its failure, or nothing.
using PoolJob = std::function<std::optional<std::string>(std::size_t index, const std::function<bool()>& cancel)>;

// Runs `job` for the indices count-1 down to 0 on at most `threads` workers named
// `thread_name` (the calling thread does the work itself when none can be started), with
// `report`'s loop on the calling thread, or a plain wait without one. Every worker is joined
// before it returns. Gives the failures recorded, each with its job's index, in the order
// they were recorded.
[[nodiscard]] std::vector<std::pair<std::size_t, std::string>> run_job_pool(std::size_t count, std::size_t threads,
                                                                            std::string_view thread_name,
                                                                            JobFailure on_failure, const PoolJob& job,
                                                                            const std::optional<JobReport>& report);

}  // namespace vantrel::game::minecraft_client
