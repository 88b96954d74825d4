// The Hytale extension's settings in a game descriptor: the vendor's OAuth endpoints,
// the sign-in site, and the game server's own console sign-in. Their checks, the vendor
// hosts they allow, and the schema that describes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::extensions {

// The lower-cased host of an address that begins with "https://" and whose authority is
// a plain dotted host name (no port, no user, no blanks); none otherwise.
[[nodiscard]] std::optional<std::string> https_url_host(std::string_view address);

// `https_url_host` of the text under `key`; an absent or non-text value has no host.
[[nodiscard]] std::optional<std::string> settings_url_host(const json::Value& settings, std::string_view key);

// The text under `key` of a settings object; empty when the settings are not an object
// or the value is absent or not text.
[[nodiscard]] std::string settings_text(const json::Value& settings, std::string_view key);

// One problem sentence per broken rule; reads neither the descriptor nor the warnings.
void hytale_validate_settings(const json::Value& settings, const descriptor::GameDescriptor& descriptor,
                              std::vector<std::string>& problems, std::vector<std::string>& warnings);

// The hosts of the four endpoints, of the console sign-in marker and of `signInHost`,
// sorted, each once.
[[nodiscard]] std::vector<std::string> hytale_vendor_hosts(const json::Value& settings);

[[nodiscard]] json::Value hytale_settings_schema();

}  // namespace vantrel::core::extensions
