#include "core/minecraft/ops.hpp"

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::size_t kLongestPlayerName = 16;

bool is_player_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The bytes of the first word: up to the first white space character or the end.
std::string_view first_word(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const unicode::Decoded decoded = unicode::decode_at(text, at);
    if (unicode::is_white_space(decoded.scalar)) break;
    at += decoded.length;
  }
  return text.substr(0, at);
}

bool reason_is_one_line(std::string_view reason) {
  for (std::size_t at = 0; at < reason.size();) {
    const unicode::Decoded decoded = unicode::decode_at(reason, at);
    if (decoded.scalar == U'\r' || decoded.scalar == U'\n' || decoded.scalar == U'\u2028' ||
        decoded.scalar == U'\u2029') {
      return false;
    }
    at += decoded.length;
  }
  return true;
}

std::optional<AccessListChange> parse_whitelist_command(std::string_view rest) {
  rest = unicode::trim_start(rest);
  const std::string_view sub = first_word(rest);
  const std::string_view argument = unicode::trim_start(rest.substr(sub.size()));
  if (unicode::equals_ascii_ignore_case(sub, "on")) {
    if (argument.empty()) return WhitelistOn{};
    return std::nullopt;
  }
  if (unicode::equals_ascii_ignore_case(sub, "off")) {
    if (argument.empty()) return WhitelistOff{};
    return std::nullopt;
  }
  if (unicode::equals_ascii_ignore_case(sub, "add")) {
    return access_change_for_name(argument, NamedAccessChange::whitelist_add);
  }
  if (unicode::equals_ascii_ignore_case(sub, "remove")) {
    return access_change_for_name(argument, NamedAccessChange::whitelist_remove);
  }
  return std::nullopt;
}

std::optional<AccessListChange> parse_ban_command(std::string_view rest) {
  rest = unicode::trim_start(rest);
  const std::string_view name = player_name_chars(rest);
  std::string_view after = rest.substr(name.size());
  if (!after.empty()) {
    const std::string_view reason = unicode::trim_start(after);
    // The name must end at white space, and what follows must be a reason on one line.
    if (reason.size() == after.size() || reason.empty() || !reason_is_one_line(reason)) return std::nullopt;
  }
  return access_change_for_name(name, NamedAccessChange::ban);
}

}  // namespace

std::string_view player_name_chars(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && is_player_name_char(text[length])) ++length;
  return text.substr(0, length);
}

std::optional<AccessListChange> access_change_for_name(std::string_view text, NamedAccessChange kind) {
  if (text.empty() || text.size() > kLongestPlayerName || player_name_chars(text).size() != text.size()) {
    return std::nullopt;
  }
  std::string name(text);
  switch (kind) {
    case NamedAccessChange::op: return OpPlayer{std::move(name)};
    case NamedAccessChange::deop: return DeopPlayer{std::move(name)};
    case NamedAccessChange::ban: return BanPlayer{std::move(name)};
    case NamedAccessChange::pardon: return PardonPlayer{std::move(name)};
    case NamedAccessChange::whitelist_add: return WhitelistAdd{std::move(name)};
    case NamedAccessChange::whitelist_remove: return WhitelistRemove{std::move(name)};
  }
  return std::nullopt;
}

std::optional<AccessListChange> parse_access_list_command(std::string_view command) {
  std::string_view text = unicode::trim_white_space(command);
  if (text.starts_with('/')) text.remove_prefix(1);
  const std::string_view verb = first_word(text);
  const std::string_view rest = text.substr(verb.size());
  if (verb.empty()) return std::nullopt;
  if (unicode::equals_ascii_ignore_case(verb, "whitelist")) return parse_whitelist_command(rest);
  if (unicode::equals_ascii_ignore_case(verb, "ban")) return parse_ban_command(rest);
  NamedAccessChange kind{};
  if (unicode::equals_ascii_ignore_case(verb, "op")) {
    kind = NamedAccessChange::op;
  } else if (unicode::equals_ascii_ignore_case(verb, "deop")) {
    kind = NamedAccessChange::deop;
  } else if (unicode::equals_ascii_ignore_case(verb, "pardon")) {
    kind = NamedAccessChange::pardon;
  } else {
    return std::nullopt;
  }
  // The name must be the whole rest: a name that runs on into other characters, or
  // anything after it, is not this command.
  return access_change_for_name(unicode::trim_start(rest), kind);
}

}  // namespace vantrel::core::minecraft
