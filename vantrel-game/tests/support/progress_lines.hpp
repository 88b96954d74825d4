// What the client mod steps said on their progress sink, from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "game/minecraft/client/install_options.hpp"

namespace vantrel::test {

class ProgressLines {
 public:
  // Lines starting with `progress_prefix` are counters, left out of what `said` gives.
  explicit ProgressLines(std::string progress_prefix) : progress_prefix_(std::move(progress_prefix)) {}

  [[nodiscard]] game::minecraft_client::ProgressContext sink();

  // The lines that are not progress counters, in order; forgets every line.
  [[nodiscard]] std::vector<std::string> said();

  // Every line, progress counters too, in order; forgets them.
  [[nodiscard]] std::vector<std::string> all();

 private:
  std::string progress_prefix_;
  std::mutex lock_;  // guards lines_
  std::vector<std::string> lines_;
};

// Writes a file, making its folders first.
void place_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vantrel::test
