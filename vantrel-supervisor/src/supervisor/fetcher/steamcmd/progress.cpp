#include "supervisor/fetcher/steamcmd/progress.hpp"

#include <charconv>
#include <string>

#include "core/unicode.hpp"

namespace vantrel::supervisor {

std::optional<std::uint64_t> parse_steamcmd_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view steamcmd_phase(std::string_view state) {
  const std::string lower = core::unicode::to_ascii_lower(state);
  if (lower.find("downloading") != std::string::npos) return "download";
  if (lower.find("verifying") != std::string::npos) return "verify";
  if (lower.find("preallocating") != std::string::npos) return "preallocate";
  if (lower.find("committing") != std::string::npos) return "commit";
  return "install";
}

std::optional<SteamcmdProgress> parse_steamcmd_progress(std::string_view line) {
  constexpr std::string_view kStart = "Update state (0x";
  constexpr std::string_view kProgress = ", progress: ";
  if (!line.starts_with(kStart)) return std::nullopt;
  std::string_view rest = line.substr(kStart.size());

  const std::size_t state_at = rest.find(") ");
  if (state_at == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(state_at + 2);
  const std::size_t progress_at = rest.find(kProgress);
  if (progress_at == std::string_view::npos) return std::nullopt;
  const std::string_view state = rest.substr(0, progress_at);
  rest.remove_prefix(progress_at + kProgress.size());

  const std::size_t open = rest.find('(');
  if (open == std::string_view::npos || !rest.ends_with(')') || open + 1 >= rest.size()) return std::nullopt;
  const std::string_view counts = rest.substr(open + 1, rest.size() - open - 2);
  const std::size_t slash = counts.find(" / ");
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> received =
      parse_steamcmd_count(core::unicode::trim_white_space(counts.substr(0, slash)));
  std::optional<std::uint64_t> total = parse_steamcmd_count(core::unicode::trim_white_space(counts.substr(slash + 3)));
  if (!received || !total || *total == 0) return std::nullopt;
  return SteamcmdProgress{steamcmd_phase(state), *received, *total};
}

}  // namespace vantrel::supervisor
