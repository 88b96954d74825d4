// The placeholders a descriptor's texts may hold, judged by who reads each text (this
// computer alone, or players), and the names they may refer to; and the place of a text in
// game.json, for the messages that point at it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/template.hpp"

namespace vantrel::core::engine {

using NameSet = std::set<std::string, std::less<>>;

[[nodiscard]] NameSet declared_setting_keys(const descriptor::GameDescriptor& descriptor);
[[nodiscard]] NameSet declared_port_names(const descriptor::GameDescriptor& descriptor);

// Judges the placeholders of one template. `shown_to_players` is false for text only
// this computer sees (launch arguments, environment values), true for text players see.
// A template that does not parse adds the parser's sentence for `author` (with `field`,
// the text's place in game.json) and nothing else.
void check_player_visible_text(std::string_view text, bool shown_to_players, const NameSet& setting_keys,
                               const NameSet& port_names, std::vector<std::string>& problems,
                               DescriptorAuthor author = DescriptorAuthor::app,
                               const std::function<std::string()>& field = {});

// The place of a member of an object in game.json, for messages: "platforms.linux-x64",
// or `base["a.b"]` for a key that is not one plain word.
[[nodiscard]] std::string member_path(std::string_view base, std::string_view key);

}  // namespace vantrel::core::engine
