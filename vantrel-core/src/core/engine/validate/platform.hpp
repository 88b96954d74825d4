// The platform half of descriptor validation: the Java requirement and, per platform,
// how the server is started and how its software is downloaded or installed. Also the
// small rules other code shares: placeholders allowed in launch and player-visible
// text, the fetcher's own runtime files, and what an installer's result keeps.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/bootstrap.hpp"
#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/validate/descriptor.hpp"

namespace vantrel::core::engine {

using NameSet = std::set<std::string, std::less<>>;

[[nodiscard]] NameSet declared_setting_keys(const descriptor::GameDescriptor& descriptor);
[[nodiscard]] NameSet declared_port_names(const descriptor::GameDescriptor& descriptor);

// Appends findings for `requires.java` and every platform, platforms in key order.
void validate_platform_runtime(const descriptor::GameDescriptor& descriptor, DescriptorReport& report,
                               DescriptorAuthor author = DescriptorAuthor::app);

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

// Whether the first part of the path names one of the fetcher's bookkeeping files at
// the top of a runtime folder (compared after full lower-casing).
[[nodiscard]] bool is_own_runtime_file(std::string_view path);

// `keep` when it is not empty, else the distinct top-level names of `produces` in
// order.
[[nodiscard]] std::vector<std::string> installer_keep_list(const descriptor::Bootstrap& bootstrap);

// The ASCII letters (lower-cased) and digits of the text, nothing else.
[[nodiscard]] std::string lowercase_letters_digits(std::string_view text);

}  // namespace vantrel::core::engine
