#include "core/engine/validate/placeholders.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "core/json/write.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::GameDescriptor;

}  // namespace

NameSet declared_setting_keys(const GameDescriptor& descriptor) {
  NameSet keys;
  for (const descriptor::Setting& setting : descriptor.settings) keys.insert(setting.key);
  return keys;
}

NameSet declared_port_names(const GameDescriptor& descriptor) {
  NameSet names;
  for (const descriptor::Port& port : descriptor.ports) names.insert(port.name);
  return names;
}

std::string member_path(std::string_view base, std::string_view key) {
  const bool plain = !key.empty() && std::ranges::all_of(key, [](char c) {
    return unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  std::string path(base);
  if (plain) {
    path += '.';
    path += key;
  } else {
    path += '[';
    json::append_quoted(path, key);
    path += ']';
  }
  return path;
}

void check_player_visible_text(std::string_view text, bool shown_to_players, const NameSet& setting_keys,
                               const NameSet& port_names, std::vector<std::string>& problems, DescriptorAuthor author,
                               const std::function<std::string()>& field) {
  auto parsed = parse_descriptor_template(text, author, field);
  if (!parsed) {
    problems.push_back(std::move(parsed.error()));
    return;
  }
  for (const TemplateSegment& segment : parsed->segments) {
    const auto* placeholder = std::get_if<Placeholder>(&segment);
    if (placeholder == nullptr) continue;
    const Placeholder& p = *placeholder;
    switch (p.kind) {
      case PlaceholderKind::setting:
        if (!setting_keys.contains(p.argument)) {
          problems.push_back(
              fmt::format("\"{}\" uses a setting called \"{}\" "
                          "that this game does not declare.",
                          text, p.argument));
        } else if (shown_to_players) {
          problems.push_back(fmt::format("\"{}\" is shown to players and cannot depend on a setting.", text));
        }
        break;
      case PlaceholderKind::port:
        if (!port_names.contains(p.argument)) {
          problems.push_back(
              fmt::format("\"{}\" uses a port called \"{}\" that this game does not declare.", text, p.argument));
        }
        break;
      case PlaceholderKind::secret:
        if (shown_to_players) {
          problems.push_back(
              fmt::format("this game's join address contains its \"{}\" password, which "
                          "would publish it to everyone who can see "
                          "the server.",
                          p.argument));
        }
        break;
      case PlaceholderKind::extension:
        if (shown_to_players) {
          problems.push_back(
              fmt::format("\"{}\" is shown to players and cannot contain \"{}\" "
                          "from this game's extension.",
                          text, p.argument));
        }
        break;
      case PlaceholderKind::server_name:
      case PlaceholderKind::server_dir: break;
      case PlaceholderKind::runtime_dir:
        if (shown_to_players) {
          problems.push_back(
              fmt::format("\"{}\" is shown to players and cannot "
                          "contain a local runtime directory.",
                          text));
        }
        break;
      case PlaceholderKind::bind_address:
        if (shown_to_players) {
          problems.push_back(
              fmt::format("\"{}\" is shown to players and cannot contain the "
                          "address the server binds on this computer.",
                          text));
        }
        break;
      case PlaceholderKind::host:
        if (!shown_to_players) {
          problems.push_back(
              fmt::format("\"{}\" uses the address players connect to, which is "
                          "known only to Vantrel's servers and not to this "
                          "computer.",
                          text));
        }
        break;
    }
  }
}

}  // namespace vantrel::core::engine
