#include "core/minecraft/ops.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/percent_encode.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::size_t kLongestPlayerName = 16;

bool is_player_name_char(char c) { return unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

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

namespace vantrel::core::minecraft {
namespace {

// The stored list a named change edits: its key, its older array keys and its words.
struct AccessListKind {
  std::string_view key;
  std::initializer_list<std::string_view> alternatives;
  std::string_view message_head;  // before "=[...]"
};

std::string join_access_names(const std::vector<std::string>& names, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += separator;
    joined += names[i];
  }
  return joined;
}

reporting::Request settings_patch(std::string_view server_id, json::Value body) {
  reporting::Request request;
  request.method = reporting::RequestMethod::patch;
  request.auth = reporting::RequestAuth::user;
  request.path = "/api/server/" + url_component(server_id) + "/";
  request.body = json::Box(std::move(body));
  return request;
}

std::optional<AccessListUpdate> apply_named_change(const json::Value& env, std::string_view server_id,
                                                   const AccessListKind& kind, const std::string& name, bool adding) {
  std::vector<std::string> names = split_env_list(env, kind.key, kind.alternatives);
  const auto same = [&](const std::string& entry) { return unicode::equals_ascii_ignore_case(entry, name); };
  const bool present = std::any_of(names.begin(), names.end(), same);
  if (adding) {
    if (present) return std::nullopt;
    names.push_back(name);
  } else {
    if (!present) return std::nullopt;
    std::erase_if(names, same);
  }
  json::Value variables = json::Value::object();
  variables[std::string(kind.key)] = join_access_names(names, ",");
  AccessListUpdate update;
  update.request = settings_patch(server_id, json::Value{{"environment_variables", std::move(variables)}});
  update.message = std::string(kind.message_head) + "=[" + join_access_names(names, ", ") + "]";
  return update;
}

}  // namespace

std::vector<std::string> split_env_list(const json::Value& env, std::string_view key,
                                        std::initializer_list<std::string_view> alternatives) {
  std::vector<std::string> names;
  if (!env.is_object()) return names;
  const auto direct = env.find(key);
  if (direct != env.end() && direct->is_string()) {
    std::string_view rest = direct->get_ref<const std::string&>();
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = unicode::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) names.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return names;
  }
  for (std::string_view alternative : alternatives) {
    const auto list = env.find(alternative);
    if (list == env.end() || !list->is_array()) continue;
    for (const auto& item : *list) {
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
    return names;
  }
  return names;
}

std::optional<AccessListUpdate> apply_access_list_change(const AccessListChange& change, const json::Value& server,
                                                         std::string_view server_id) {
  json::Value env;
  if (server.is_object()) {
    const auto config = server.find("config");
    if (config != server.end() && config->is_object()) {
      const auto variables = config->find("environment_variables");
      if (variables != config->end()) env = *variables;
    }
  }
  static const AccessListKind ops{"OPS", {"op_users"}, "[Vantrel] Operator change saved to server settings: ops"};
  static const AccessListKind bans{"BANNED", {"banned_users"}, "[Vantrel] Ban change saved to server settings: banned"};
  static const AccessListKind whitelist{"WHITELIST",
                                        {"whitelisted_users", "whitelistedUsers"},
                                        "[Vantrel] Whitelist change saved to server settings: whitelist"};

  if (const auto* op = std::get_if<OpPlayer>(&change)) return apply_named_change(env, server_id, ops, op->name, true);
  if (const auto* deop = std::get_if<DeopPlayer>(&change))
    return apply_named_change(env, server_id, ops, deop->name, false);
  if (const auto* ban = std::get_if<BanPlayer>(&change))
    return apply_named_change(env, server_id, bans, ban->name, true);
  if (const auto* pardon = std::get_if<PardonPlayer>(&change)) {
    return apply_named_change(env, server_id, bans, pardon->name, false);
  }
  if (const auto* add = std::get_if<WhitelistAdd>(&change))
    return apply_named_change(env, server_id, whitelist, add->name, true);
  if (const auto* remove = std::get_if<WhitelistRemove>(&change)) {
    return apply_named_change(env, server_id, whitelist, remove->name, false);
  }

  const bool turn_on = std::holds_alternative<WhitelistOn>(change);
  const auto text_is_true = [&](std::string_view key) {
    const auto member = env.find(key);
    return member != env.end() && member->is_string() && member->get_ref<const std::string&>() == "true";
  };
  const bool currently_on = env.is_object() && (text_is_true("ENABLE_WHITELIST") || text_is_true("whitelist"));
  if (turn_on == currently_on) return std::nullopt;
  const std::string value = turn_on ? "true" : "false";
  json::Value variables{{"ENABLE_WHITELIST", value}};
  if (env.is_object() && env.contains("whitelist")) variables["whitelist"] = value;
  AccessListUpdate update;
  update.request = settings_patch(server_id, json::Value{{"environment_variables", std::move(variables)}});
  update.message = fmt::format("[Vantrel] Whitelist {} in server settings", turn_on ? "turned on" : "turned off");
  return update;
}

}  // namespace vantrel::core::minecraft
