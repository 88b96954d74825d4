// A named pipe planted where the program expects one of its files (a record, a marker, a
// lock), for tests showing that the program refuses it at once instead of waiting on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "support/child_lines.hpp"

namespace vantrel::test {

// Runs `work` on a thread and tells whether it ended by itself within `timeout`. A `work`
// still stuck then on the pipe at `pipe` is set free: the pipe is opened at both ends and
// closed again until `work` returns, so that a reader or writer blocked on it fails its test
// instead of hanging the whole run. Nothing is done to anything else at `pipe`.
[[nodiscard]] bool ends_without_waiting_on(const std::filesystem::path& pipe, const std::function<void()>& work,
                                           std::chrono::milliseconds timeout = long_wait);

class PlantedFifo {
 public:
  // Makes the pipe at `path`; nothing reads or writes it.
  explicit PlantedFifo(std::filesystem::path path);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // `ends_without_waiting_on` this pipe.
  [[nodiscard]] bool ends_by_itself(const std::function<void()>& work, std::chrono::milliseconds timeout = long_wait) {
    return ends_without_waiting_on(path_, work, timeout);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel::test
