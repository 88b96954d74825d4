// Judging a game descriptor that has been read: whole sentences a player can read,
// sorted into problems (the game cannot be used as described) and warnings (advice).
// Every rule runs whatever the earlier ones found; nothing here fails.
#pragma once

#include <string>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/extensions/extension_spec.hpp"
#include "core/engine/template.hpp"

namespace vantrel::core::engine {

// Sentences begin with a lower-case letter, so callers may put words in front of them.
struct DescriptorReport {
  std::vector<std::string> problems;
  std::vector<std::string> warnings;

  friend bool operator==(const DescriptorReport&, const DescriptorReport&) = default;
};

// A template that does not parse is told to its `author`: a user learns the field that
// holds it and how to correct it.
[[nodiscard]] DescriptorReport validate_descriptor(const descriptor::GameDescriptor& descriptor,
                                                   DescriptorAuthor author = DescriptorAuthor::app);

// Every platform's launch arguments then environment values (platforms and variables in
// key order), then every configuration file's values (keys in key order).
[[nodiscard]] std::vector<std::string> launch_and_config_texts(const descriptor::GameDescriptor& descriptor);

// What the descriptor's extension reaches on the game server, when the extension is
// known and its config is null or an object; empty lists otherwise.
[[nodiscard]] extensions::LocalAccess descriptor_local_access(const descriptor::GameDescriptor& descriptor);

}  // namespace vantrel::core::engine
