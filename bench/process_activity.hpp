// What a process costs while it waits: its wake-ups (voluntary context switches: each is
// one sleep that ended) and its processor time, summed over its threads and read from
// /proc, so that two readings taken an interval apart give the rates over that interval.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "supervisor/files/read_file.hpp"

namespace vantrel::bench {

struct ThreadActivity {
  std::string name;
  std::uint64_t wakeups = 0;
  std::uint64_t cpu_ticks = 0;
};

struct ProcessActivity {
  // Per thread id; a thread that ended between two readings is simply missing.
  std::map<pid_t, ThreadActivity> threads;
};

namespace detail {

inline std::uint64_t status_number(std::string_view status, std::string_view field) {
  const auto at = status.find(field);
  if (at == std::string_view::npos) return 0;
  return std::strtoull(status.data() + at + field.size(), nullptr, 10);
}

// utime + stime: fields 14 and 15 of a stat line, counted after the name in parentheses.
inline std::uint64_t stat_cpu_ticks(std::string_view stat) {
  auto at = stat.rfind(')');
  if (at == std::string_view::npos) return 0;
  const char* cursor = stat.data() + at + 1;
  // Field 3 (the state) follows the name; utime is field 14.
  for (int field = 3; field < 14; ++field) {
    while (*cursor == ' ') ++cursor;
    while (*cursor != ' ' && *cursor != '\0') ++cursor;
  }
  char* end = nullptr;
  const std::uint64_t utime = std::strtoull(cursor, &end, 10);
  const std::uint64_t stime = std::strtoull(end, nullptr, 10);
  return utime + stime;
}

}  // namespace detail

inline ProcessActivity read_process_activity(pid_t pid) {
  ProcessActivity activity;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    auto status = supervisor::read_whole_file(entry.path() / "status");
    auto stat = supervisor::read_whole_file(entry.path() / "stat");
    if (!status || !stat) continue;
    ThreadActivity thread;
    const auto name_at = status->find("Name:\t");
    if (name_at != std::string::npos) {
      thread.name = status->substr(name_at + 6, status->find('\n', name_at) - name_at - 6);
    }
    thread.wakeups = detail::status_number(*status, "voluntary_ctxt_switches:");
    thread.cpu_ticks = detail::stat_cpu_ticks(*stat);
    activity.threads[static_cast<pid_t>(std::stoi(entry.path().filename().string()))] = std::move(thread);
  }
  return activity;
}

// Rates over the interval between two readings of the same process.
struct ActivityRates {
  double wakeups_per_s = 0;
  double cpu_percent = 0;  // of one core
  // The busiest thread by wake-ups, to say where the cost sits.
  std::string busiest_thread;
  double busiest_wakeups_per_s = 0;
};

inline ActivityRates activity_rates(const ProcessActivity& before, const ProcessActivity& after, double seconds) {
  ActivityRates rates;
  const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::uint64_t wakeups = 0, ticks = 0;
  for (const auto& [tid, thread] : after.threads) {
    const auto was = before.threads.find(tid);
    const std::uint64_t w0 = was == before.threads.end() ? 0 : was->second.wakeups;
    const std::uint64_t c0 = was == before.threads.end() ? 0 : was->second.cpu_ticks;
    const std::uint64_t w = thread.wakeups - w0;
    wakeups += w;
    ticks += thread.cpu_ticks - c0;
    const double per_s = static_cast<double>(w) / seconds;
    if (per_s > rates.busiest_wakeups_per_s) {
      rates.busiest_wakeups_per_s = per_s;
      rates.busiest_thread = thread.name + "/" + std::to_string(tid);
    }
  }
  rates.wakeups_per_s = static_cast<double>(wakeups) / seconds;
  rates.cpu_percent = 100.0 * static_cast<double>(ticks) / ticks_per_s / seconds;
  return rates;
}

// Proportional set size in kB (/proc/<pid>/smaps_rollup); 0 when it cannot be read.
inline std::uint64_t proportional_kb(pid_t pid) {
  auto rollup = supervisor::read_whole_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!rollup) return 0;
  return detail::status_number(*rollup, "\nPss:");
}

}  // namespace vantrel::bench
