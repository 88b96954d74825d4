#include "game/runner/redaction.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vantrel::game::runner {

namespace {

// [begin, end) byte ranges of the line.
using Range = std::pair<std::size_t, std::size_t>;

void add_occurrences(std::string_view line, std::string_view secret, std::vector<Range>& ranges) {
  if (secret.empty()) return;
  for (std::size_t at = line.find(secret); at != std::string_view::npos; at = line.find(secret, at + 1)) {
    ranges.emplace_back(at, at + secret.size());
  }
}

std::string replace_ranges(std::string_view line, std::vector<Range>& ranges) {
  if (ranges.empty()) return std::string(line);
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(line.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < ranges.size()) {
    auto [begin, end] = ranges[i];
    // Overlapping occurrences join into one stretch; touching ones stay apart.
    for (++i; i < ranges.size() && ranges[i].first < end; ++i) end = std::max(end, ranges[i].second);
    out.append(line.substr(copied, begin - copied));
    out.append(kRedactedMark);
    copied = end;
  }
  out.append(line.substr(copied));
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view line, std::span<const std::string> secrets) {
  std::vector<Range> ranges;
  for (const std::string& secret : secrets) add_occurrences(line, secret, ranges);
  return replace_ranges(line, ranges);
}

std::string_view redact_secrets_into(std::string_view line, std::span<const std::string> secrets,
                                     std::string& storage) {
  const bool any = std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
    return !secret.empty() && line.find(secret) != std::string_view::npos;
  });
  if (!any) return line;
  storage = redact_secrets(line, secrets);
  return storage;
}

std::string redact_secrets(std::string_view line, std::string_view secret) {
  std::vector<Range> ranges;
  add_occurrences(line, secret, ranges);
  return replace_ranges(line, ranges);
}

}  // namespace vantrel::game::runner
