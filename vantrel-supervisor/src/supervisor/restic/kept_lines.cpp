#include "supervisor/restic/kept_lines.hpp"

#include <utility>

namespace vantrel::supervisor::restic {

void ResticKeptLines::add(std::string line) {
  bytes_ += line.size() + 1;
  lines_.push_back(std::move(line));
  while (lines_.size() > 1 && bytes_ > budget_) {
    bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();
    ++dropped_;
  }
}

std::string ResticKeptLines::text() const {
  std::string text;
  text.reserve(bytes_);
  for (const auto& line : lines_) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

}  // namespace vantrel::supervisor::restic
