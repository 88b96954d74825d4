// Judging the values a player chose for a game's settings: undeclared keys, the
// server's name, defaults, conversion to each setting's type, choices, ranges and the
// player text rule. The result is the settings map of a launch context.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor/game_descriptor.hpp"
#include "core/descriptor/setting.hpp"
#include "core/engine/template.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::engine {

// One value for every declared setting (null: not set), or the first failure as one
// whole sentence. `player_values` is visited in ascending key order.
[[nodiscard]] std::expected<SettingValues, std::string> check_setting_values(
    const descriptor::GameDescriptor& descriptor, const SettingValues& player_values, std::string_view server_name);

// The value converted to the setting's type: null and the empty text give null; texts
// are read as whole numbers or yes/no for `int` and `bool` settings, and anything
// becomes text for `string` settings. Used for player values and for defaults alike.
[[nodiscard]] std::expected<json::Value, std::string> coerce_setting_value(const descriptor::Setting& setting,
                                                                           const json::Value& value);

// The checks a converted, non-null value still has to pass: one of the choices when
// there are any, inside the bounds for a whole number, and the player text rule for a
// text without choices.
[[nodiscard]] std::expected<void, std::string> check_setting_value(const descriptor::Setting& setting,
                                                                   const json::Value& value);

// A JSON number that is whole and fits a signed 64-bit integer, as a whole-number setting
// holds; none for anything else.
[[nodiscard]] std::optional<std::int64_t> whole_number(const json::Value& value);

// How messages name a setting: its label, or its key when the label is empty.
[[nodiscard]] std::string_view setting_name(const descriptor::Setting& setting);

}  // namespace vantrel::core::engine
