#include "supervisor/fetcher/build_marker.hpp"

#include "core/unicode.hpp"
#include "supervisor/read_file.hpp"

namespace vantrel::supervisor {

std::optional<std::string> read_build_marker(const std::filesystem::path& folder) {
  auto contents = read_whole_file((folder / kBuildMarkerName).string());
  if (!contents || !core::unicode::is_valid_utf8(*contents)) return std::nullopt;
  std::string_view trimmed = core::unicode::trim_white_space(*contents);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vantrel::supervisor
