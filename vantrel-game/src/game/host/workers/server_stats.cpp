#include "game/host/workers/server_stats.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/minecraft/console.hpp"
#include "core/minecraft/loader/server_kind.hpp"
#include "core/unicode.hpp"
#include "game/host/workers/server_workers.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

constexpr auto kStatsPullForward = std::chrono::seconds(1);

std::optional<std::string> stats_text_member(const Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::uint8_t stats_loader_kind(const Value& request) {
  std::string loader = "vanilla";
  const Value* install = nullptr;
  if (const auto member = request.find("install"); member != request.end()) install = &*member;
  if (install != nullptr) {
    if (auto text = stats_text_member(*install, "loader")) loader = std::move(*text);
  }
  if (loader == "spigot" || loader == "bukkit" || loader == "paper") return 1;
  const auto kind = core::minecraft::server_kind_from_name(loader);
  return kind ? static_cast<std::uint8_t>(*kind) : 0;
}

std::optional<bool> stats_online_mode(const Value& request) {
  const auto files = request.find("files");
  if (files == request.end() || !files->is_object()) return std::nullopt;
  const auto properties = files->find("serverProperties");
  if (properties == files->end() || !properties->is_array()) return std::nullopt;
  for (const auto& pair : *properties) {
    if (!pair.is_array() || pair.size() < 2) continue;
    if (!pair[0].is_string() || pair[0].get<std::string>() != "online-mode" || !pair[1].is_string()) continue;
    return pair[1].get<std::string>() == "true";
  }
  return std::nullopt;
}

void pull_probe_forward(ServerStats& stats, StatsClock::time_point now) {
  const auto due = now + kStatsPullForward;
  if (!stats.probe_due || *stats.probe_due > due) stats.probe_due = due;
}

std::optional<std::string_view> joining_player(std::string_view line) {
  if (auto name = core::minecraft::player_from_console_line(line, " joined the game")) return name;
  return core::minecraft::player_from_login_line(line, "logged in with entity id");
}

std::optional<std::string_view> leaving_player(std::string_view line) {
  if (auto name = core::minecraft::player_from_console_line(line, " left the game")) return name;
  return core::minecraft::player_from_login_line(line, "logged out due to");
}

bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void track_bedrock_line(ServerStats& stats, std::string_view line, StatsClock::time_point now) {
  constexpr std::string_view kConnected = "Player connected: ";
  constexpr std::string_view kDisconnected = "Player disconnected: ";
  bool connected = true;
  std::size_t at = line.find(kConnected);
  std::size_t marker_size = kConnected.size();
  if (at == std::string_view::npos) {
    connected = false;
    at = line.find(kDisconnected);
    marker_size = kDisconnected.size();
    if (at == std::string_view::npos) return;
  }
  const std::string_view rest = core::unicode::trim_end(line.substr(at + marker_size));
  constexpr std::string_view kXuid = ", xuid:";
  const std::size_t xuid_at = rest.rfind(kXuid);
  if (xuid_at == std::string_view::npos) return;
  const std::string_view name = rest.substr(0, xuid_at);
  if (name.empty()) return;
  std::string_view xuid = rest.substr(xuid_at + kXuid.size());
  if (const std::size_t comma = xuid.find(','); comma != std::string_view::npos) xuid = xuid.substr(0, comma);
  xuid = core::unicode::trim_white_space(xuid);
  if (!all_ascii_digits(xuid)) return;

  const std::string_view key = xuid.empty() ? name : xuid;
  auto& players = stats.tracking.bedrock_players;
  std::erase_if(players, [key](const BedrockPlayer& player) {
    return (player.xuid.empty() ? std::string_view(player.name) : std::string_view(player.xuid)) == key;
  });
  if (connected) players.push_back(BedrockPlayer{std::string(name), std::string(xuid)});
  pull_probe_forward(stats, now);
}

std::optional<std::string> reported_text(const Value& object, const char* key) {
  return stats_text_member(object, key);
}

}  // namespace

std::optional<ServerStats> make_server_stats(const Value& request) {
  const auto cmd = stats_text_member(request, "cmd");
  if (!cmd) return std::nullopt;
  ServerStats stats;
  if (*cmd == "start") {
    stats.tracking.kind = TrackingKind::reported;
    return stats;
  }
  if (*cmd != "start-minecraft") return std::nullopt;
  if (const auto exe = stats_text_member(request, "exePath")) {
    stats.tracking.kind = is_bedrock_server_exe(*exe) ? TrackingKind::bedrock_console : TrackingKind::java_console;
    return stats;
  }
  stats.tracking.kind = TrackingKind::probe;
  stats.loader_kind = stats_loader_kind(request);
  stats.online_mode = stats_online_mode(request);
  return stats;
}

void track_online_players(ServerStats& stats, std::string_view line, StatsClock::time_point now) {
  switch (stats.tracking.kind) {
    case TrackingKind::probe:
      if (joining_player(line) || leaving_player(line)) pull_probe_forward(stats, now);
      return;
    case TrackingKind::java_console: {
      auto& names = stats.tracking.java_names;
      if (const auto joined = joining_player(line)) {
        const bool known = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
          return core::unicode::equals_ascii_ignore_case(name, *joined);
        });
        if (!known) names.emplace_back(*joined);
        pull_probe_forward(stats, now);
      } else if (const auto left = leaving_player(line)) {
        std::erase_if(names,
                      [&](const std::string& name) { return core::unicode::equals_ascii_ignore_case(name, *left); });
        pull_probe_forward(stats, now);
      }
      return;
    }
    case TrackingKind::bedrock_console: track_bedrock_line(stats, line, now); return;
    case TrackingKind::reported: return;
  }
}

void record_reported_players(ServerStats& stats, const Value& event, StatsClock::time_point now) {
  if (stats.tracking.kind != TrackingKind::reported) return;
  std::uint32_t count = 0;
  if (const auto member = event.find("count"); member != event.end() && member->is_number_unsigned()) {
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(member->get<std::uint64_t>(), UINT32_MAX));
  } else if (member != event.end() && member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    count = static_cast<std::uint32_t>(std::min<std::int64_t>(member->get<std::int64_t>(), UINT32_MAX));
  }
  std::vector<OnlinePlayer> players;
  if (const auto list = event.find("players"); list != event.end() && list->is_array()) {
    for (const auto& element : *list) {
      auto name = reported_text(element, "name");
      if (!name) continue;
      OnlinePlayer player;
      player.name = std::move(*name);
      player.platform = reported_text(element, "platform");
      player.platform_id = reported_text(element, "platformId");
      players.push_back(std::move(player));
    }
  }
  const bool changed = !stats.tracking.reported_players || stats.tracking.reported_count != count ||
                       *stats.tracking.reported_players != players;
  stats.tracking.reported_count = count;
  stats.tracking.reported_players = std::move(players);
  if (changed) pull_probe_forward(stats, now);
}

void record_process_sample(ServerStats& stats, std::uint64_t rss_kb, double cpu_seconds) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (!stats.baseline) stats.baseline = stats.latest;
  stats.latest = ProcessSample{rss_kb, cpu_seconds, ms > 0 ? static_cast<std::uint64_t>(ms) : 0};
}

bool answer_host_stats_query(ServerStats& stats, std::string_view request_id, std::string_view response) {
  const bool list = request_id == kStatsListRequestId;
  const bool age = request_id == kStatsAgeRequestId;
  if (!stats.probe) return list || age;
  if (list) {
    stats.probe->list_answer = std::string(response);
  } else if (age) {
    stats.probe->age_answer = std::string(response);
  }
  return list || age;
}

}  // namespace vantrel::game::host
