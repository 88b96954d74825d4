// One setting a player chooses for a server: its key, kind of value, default, bounds
// and choices, plus presentation hints that this system only holds.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

// The kind of value a setting holds. `int_` and `bool_` are written "int" and "bool".
enum class SettingType : std::uint8_t { string, int_, bool_ };

struct Setting {
  std::string key;
  SettingType type = SettingType::string;
  std::string label;   // empty: messages name the setting by its key
  json::Box default_;  // null: no default; key "default"
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
  std::vector<json::Box> options;  // empty: any value of the type
  std::map<std::string, std::string> option_labels;
  bool create_only = false;
  std::map<std::string, std::vector<std::string>> show_when;
  std::optional<std::string> group;
  bool secret = false;
  std::optional<std::string> options_from;

  friend bool operator==(const Setting&, const Setting&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, SettingType& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Setting& out, json::ReadContext& ctx);
void write_value(json::Node& out, SettingType value);
void write_value(json::Node& out, const Setting& value);

[[nodiscard]] std::expected<Setting, DescriptorReadError> deserialize_setting(json::Value value);
[[nodiscard]] std::expected<SettingType, DescriptorReadError> deserialize_setting_type(json::Value value);

}  // namespace vantrel::core::descriptor
