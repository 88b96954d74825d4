// The answers of the two console commands the host sends to running Minecraft servers
// for its statistics ("list uuids" and "time query gametime"), and the commands' text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::core::reporting {

struct ListedPlayer {
  std::string name;
  std::string uuid;  // hyphenated, lower case

  friend bool operator==(const ListedPlayer&, const ListedPlayer&) = default;
};

// The parsed answer of "list uuids". `count` and `max` are both present or both absent.
struct PlayerListReply {
  std::vector<ListedPlayer> players;
  std::optional<std::uint32_t> count;
  std::optional<std::uint32_t> max;

  friend bool operator==(const PlayerListReply&, const PlayerListReply&) = default;
};

// The value of the ASCII digits at the very start of the text and the text after them;
// nothing when the text does not start with a digit or the value exceeds 64 bits.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::string_view>> read_leading_number(std::string_view text);

// Nothing unless the text says "players online"; the count and limit when it also
// says "There are N of a max of M" (both absent when either part fails or does not fit
// 32 bits), and the players named after "players online".
[[nodiscard]] std::optional<PlayerListReply> parse_player_count_reply(std::string_view reply);

// A player from one comma-separated piece such as " Steve (069a79f4-…)".
[[nodiscard]] std::optional<ListedPlayer> split_name_and_id(std::string_view piece);

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by single "-".
[[nodiscard]] bool is_uuid_text(std::string_view text);

// The world's game time in seconds (game ticks / 20) from the answer of
// "time query gametime".
[[nodiscard]] std::optional<double> parse_game_time_reply(std::string_view reply);

// "minecraft:" + the command when the server wants namespaced commands.
[[nodiscard]] std::string minecraft_namespaced(std::string_view command, bool namespaced);

}  // namespace vantrel::core::reporting
