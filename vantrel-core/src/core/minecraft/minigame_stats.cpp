#include "core/minecraft/minigame_stats.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/console.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::string_view kStatsMarker = "[VANTREL:STATS] ";

bool stats_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Only white space and bracketed tags may stand between the server's prefix and the
// marker.
bool stats_prefix_accepted(std::string_view prefix) {
  const std::string clean = strip_ansi_escapes(prefix);
  std::string_view rest = clean;
  if (const std::size_t end = rest.find("]: "); end != std::string_view::npos) rest.remove_prefix(end + 3);
  while (true) {
    while (!rest.empty() && stats_is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return true;
    if (rest.front() != '[') return false;
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    rest.remove_prefix(close + 1);
  }
}

}  // namespace

std::optional<reporting::Request> minigame_stats_request(std::string_view server_id, std::string_view line) {
  const std::size_t marker = line.find(kStatsMarker);
  if (marker == std::string_view::npos || !stats_prefix_accepted(line.substr(0, marker))) return std::nullopt;
  std::string_view text = line.substr(marker + kStatsMarker.size());
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  auto report = json::parse_value(text, json::ParseOptions{.allow_trailing = true});
  if (!report || !report->is_object()) return std::nullopt;

  std::string match;
  const auto match_member = report->find("match");
  if (match_member == report->end()) return std::nullopt;
  if (match_member->is_number()) {
    match = json::write_compact(*match_member);
  } else if (match_member->is_string() && !match_member->get_ref<const std::string&>().empty()) {
    match = match_member->get<std::string>();
  } else {
    return std::nullopt;
  }
  const auto game = report->find("game");
  if (game == report->end() || !game->is_string() || game->get_ref<const std::string&>().empty()) return std::nullopt;
  const auto players = report->find("players");
  if (players == report->end() || players->is_null()) return std::nullopt;

  (*report)["match"] = fmt::format("{}:{}", server_id, match);
  (*report)["server"] = std::string(server_id);
  return reporting::Request{reporting::RequestMethod::post, "/api/minigame/stats/", reporting::RequestAuth::device,
                            std::move(*report)};
}

}  // namespace vantrel::core::minecraft
