#include "support/thread_list.hpp"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "supervisor/files/read_file.hpp"
#include "support/child_lines.hpp"

namespace vantrel::test {
namespace {

// One read of the listing and of each thread's name; nullopt when a thread listed in it
// was gone before its name could be read (the listing is then suspect too).
std::optional<std::vector<ListedThread>> read_listing(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = ::opendir(tasks.c_str());
  if (folder == nullptr) return std::vector<ListedThread>{};
  std::vector<ListedThread> threads;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    threads.push_back(ListedThread{static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)), {}});
  }
  ::closedir(folder);
  for (auto& thread : threads) {
    auto comm = supervisor::read_whole_file(tasks + "/" + std::to_string(thread.tid) + "/comm");
    if (!comm) return std::nullopt;
    if (comm->ends_with('\n')) comm->pop_back();
    thread.name = std::move(*comm);
  }
  std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.tid < b.tid; });
  return threads;
}

}  // namespace

std::vector<ListedThread> listed_threads(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + long_wait;
  std::optional<std::vector<ListedThread>> last = read_listing(pid);
  while (true) {
    auto next = read_listing(pid);
    if (next && last && *next == *last) return *next;
    if (std::chrono::steady_clock::now() >= deadline) return next.value_or(last.value_or(std::vector<ListedThread>{}));
    last = std::move(next);
  }
}

bool has_thread_named(pid_t pid, std::string_view name) {
  const auto threads = listed_threads(pid);
  return std::any_of(threads.begin(), threads.end(), [&](const ListedThread& thread) { return thread.name == name; });
}

}  // namespace vantrel::test
