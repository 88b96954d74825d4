#include "core/reporting/console_replies.hpp"

#include <limits>

#include "core/unicode.hpp"

namespace vantrel::core::reporting {
namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

// The count and limit of "There are N of a max of M players online".
void reply_read_count(std::string_view reply, PlayerListReply& out) {
  constexpr std::string_view kThereAre = "There are ";
  constexpr std::string_view kOfAMaxOf = " of a max of ";
  const std::size_t at = reply.find(kThereAre);
  if (at == kNotFound) return;
  const auto count = read_leading_number(reply.substr(at + kThereAre.size()));
  if (!count || !count->second.starts_with(kOfAMaxOf)) return;
  const auto max = read_leading_number(count->second.substr(kOfAMaxOf.size()));
  if (!max) return;
  constexpr auto kLimit = std::numeric_limits<std::uint32_t>::max();
  if (count->first > kLimit || max->first > kLimit) return;
  out.count = static_cast<std::uint32_t>(count->first);
  out.max = static_cast<std::uint32_t>(max->first);
}

// The last white-space-separated word of the text, empty when it has none.
std::string_view reply_last_word(std::string_view text) {
  text = unicode::trim_end(text);
  std::size_t start = text.size();
  while (start > 0) {
    // Step back one character and stop at white space.
    std::size_t prev = start - 1;
    while (prev > 0 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
    const auto decoded = unicode::decode_at(text, prev);
    if (decoded.valid && unicode::is_white_space(decoded.scalar)) break;
    start = prev;
  }
  return text.substr(start);
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::string_view>> read_leading_number(std::string_view text) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return std::pair{value, text.substr(digits)};
}

bool is_uuid_text(std::string_view text) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t k = 0; k < kGroups[g]; ++k, ++at) {
      if (at >= text.size() || !unicode::is_ascii_hex_digit(text[at])) return false;
    }
  }
  return at == text.size();
}

std::optional<ListedPlayer> split_name_and_id(std::string_view piece) {
  const std::size_t open = piece.rfind('(');
  if (open == kNotFound) return std::nullopt;
  const std::string_view rest = unicode::trim_end(piece.substr(open + 1));
  if (!rest.ends_with(')')) return std::nullopt;
  const std::string_view id = rest.substr(0, rest.size() - 1);
  if (!is_uuid_text(id)) return std::nullopt;

  std::string_view word = reply_last_word(piece.substr(0, open));
  if (word.empty()) return std::nullopt;
  if (const std::size_t colon = word.rfind(':'); colon != kNotFound) word = word.substr(colon + 1);
  const std::string_view name = unicode::trim_white_space(word);
  if (name.empty()) return std::nullopt;
  return ListedPlayer{std::string(name), unicode::to_ascii_lower(id)};
}

std::optional<PlayerListReply> parse_player_count_reply(std::string_view reply) {
  constexpr std::string_view kPlayersOnline = "players online";
  const std::size_t online = reply.find(kPlayersOnline);
  if (online == kNotFound) return std::nullopt;
  PlayerListReply out;
  reply_read_count(reply, out);
  std::string_view rest = reply.substr(online + kPlayersOnline.size());
  while (true) {
    const std::size_t comma = rest.find(',');
    if (auto player = split_name_and_id(rest.substr(0, comma))) out.players.push_back(std::move(*player));
    if (comma == kNotFound) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<double> parse_game_time_reply(std::string_view reply) {
  constexpr std::string_view kPhrases[] = {"The game time is ", "The time is ", "Gametime is "};
  for (std::string_view phrase : kPhrases) {
    const std::size_t at = reply.find(phrase);
    if (at == kNotFound) continue;
    const auto ticks = read_leading_number(reply.substr(at + phrase.size()));
    if (!ticks) return std::nullopt;
    return static_cast<double>(ticks->first) / 20.0;
  }
  return std::nullopt;
}

std::string minecraft_namespaced(std::string_view command, bool namespaced) {
  if (!namespaced) return std::string(command);
  std::string out = "minecraft:";
  out.append(command);
  return out;
}

}  // namespace vantrel::core::reporting
