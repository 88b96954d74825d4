// Acting on what another process makes in a folder at the moment it makes it, as something
// racing that process would: a thread waits on inotify for each step in turn. It runs on
// one processor with the raced process and above it, so that the kernel runs the woken
// thread before the process takes its next step: the thread at a real-time priority where
// this process may set one, else the raced process at the lowest priority. The first keeps
// the raced process at the priority of everything else the processor runs, where the lowest
// would leave it a few thousandths of a processor that another program keeps busy.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

struct WatchStep {
  std::filesystem::path folder;  // watched from the start for the first step, else once the step before ran
  std::string name;              // made in it, or, with `written`, written and closed there
  bool written = false;
  std::function<void()> act;  // run at once; none: the watch only goes on to the next step
};

class PromptWatch {
 public:
  explicit PromptWatch(std::vector<WatchStep> steps);
  PromptWatch(const PromptWatch&) = delete;
  PromptWatch& operator=(const PromptWatch&) = delete;
  ~PromptWatch();

  // What to put before a command line so that it runs on the watch's processor, below the
  // watch.
  [[nodiscard]] std::vector<std::string> raced_command() const;

 private:
  void watch();

  std::vector<WatchStep> steps_;
  int processor_ = 0;
  bool real_time_ = false;  // the watch runs at a real-time priority
  int inotify_ = -1;
  int stop_ = -1;       // an eventfd: written to end the watch
  int watched_ = -1;    // the watch of the folder of the step waited for
  std::thread thread_;  // "prompt-watch", joined by the destructor
};

}  // namespace vantrel::test
