#include "support/progress_lines.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "support/temp_dir.hpp"

namespace vantrel::test {

game::minecraft_client::ProgressContext ProgressLines::sink() {
  return [this](std::string_view line) {
    std::lock_guard guard(lock_);
    lines_.emplace_back(line);
  };
}

std::vector<std::string> ProgressLines::said() {
  std::lock_guard guard(lock_);
  std::vector<std::string> kept;
  std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(kept),
               [&](const std::string& line) { return !line.starts_with(progress_prefix_); });
  lines_.clear();
  return kept;
}

std::vector<std::string> ProgressLines::all() {
  std::lock_guard guard(lock_);
  return std::exchange(lines_, {});
}

void place_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, content);
}

}  // namespace vantrel::test
