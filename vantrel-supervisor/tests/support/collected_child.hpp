// A real program a test fixture starts (pebble, restic-rest-server): one of its output
// streams is read line by line on a thread of its own and kept, so that the fixture can
// wait for the line that says the program is ready and show everything it wrote when it
// is not. The program is stopped with SIGTERM and waited for when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "supervisor/children/command.hpp"

namespace vantrel::test {

class CollectedChild {
 public:
  // The stream whose lines are kept; the other one and standard input are null.
  enum class Stream { output, error };

  // Starts the program; throws when it cannot be started.
  CollectedChild(supervisor::ChildCommand command, std::string name, Stream collected = Stream::output);
  CollectedChild(const CollectedChild&) = delete;
  CollectedChild& operator=(const CollectedChild&) = delete;
  ~CollectedChild();

  // Waits until a line holding `part` has been written; false when the child
  // ended first or the time passed.
  bool wait_for(std::string_view part, std::chrono::milliseconds timeout) const;
  // Waits until `count` lines that begin with `prefix` have been written; gives the last
  // of them, or nothing when the child ended first or the time passed.
  std::optional<std::string> await_line(std::string_view prefix, std::size_t count,
                                        std::chrono::milliseconds timeout) const;
  // The lines so far that hold `part` / that begin with `prefix`.
  [[nodiscard]] std::size_t count(std::string_view part) const;
  [[nodiscard]] std::size_t count_starting(std::string_view prefix) const;
  // Every line so far, each with its line feed.
  [[nodiscard]] std::string log() const;
  [[nodiscard]] pid_t pid() const;
  // True once the child closed its output (it has ended, or is about to).
  [[nodiscard]] bool ended() const;
  // Sends the signal unless the child has already been waited for.
  void signal(int number) const;
  // Sends SIGTERM, waits for the child and for the last of its lines.
  void stop();

 private:
  std::string name_;
  std::shared_ptr<supervisor::ChildHandle> process_;
  mutable std::mutex lock_;  // guards lines_ and ended_
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace vantrel::test
