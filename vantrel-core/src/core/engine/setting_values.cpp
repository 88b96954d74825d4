#include "core/engine/setting_values.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/engine/setting_text.hpp"
#include "core/json/write.hpp"
#include "core/text/replace_all.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::Setting;
using descriptor::SettingType;

// A value as messages quote it: a text unchanged, null empty, the rest compact JSON.
std::string value_text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json::write_compact(value);
}

// An optional sign and one or more ASCII digits, inside the signed 64-bit range.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> parse_yes_no(std::string_view text) {
  const std::string lowered = unicode::to_ascii_lower(unicode::trim_white_space(text));
  if (lowered == "true" || lowered == "yes" || lowered == "on" || lowered == "1") return true;
  if (lowered == "false" || lowered == "no" || lowered == "off" || lowered == "0") return false;
  return std::nullopt;
}

// The value a setting starts from when the player gave none.
std::expected<json::Value, std::string> default_value(const Setting& setting, std::string_view server_name) {
  const json::Value& given = setting.default_.get();
  if (!given.is_string()) return coerce_setting_value(setting, given);
  std::string text = replace_all(given.get<std::string>(), "{serverName}", server_name);
  if (text.empty()) return json::Value(nullptr);
  return coerce_setting_value(setting, json::Value(std::move(text)));
}

}  // namespace

std::optional<std::int64_t> whole_number(const json::Value& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::string_view setting_name(const Setting& setting) { return setting.label.empty() ? setting.key : setting.label; }

std::expected<json::Value, std::string> coerce_setting_value(const Setting& setting, const json::Value& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return json::Value(nullptr);
  }
  switch (setting.type) {
    case SettingType::string:
      if (value.is_string()) return value;
      return json::Value(json::write_compact(value));

    case SettingType::int_: {
      std::optional<std::int64_t> number;
      if (value.is_string()) {
        number = parse_whole_number(unicode::trim_white_space(value.get_ref<const std::string&>()));
      } else {
        number = whole_number(value);
      }
      if (number) return json::Value(*number);
      return std::unexpected(
          fmt::format("{} has to be a whole number; you gave \"{}\".", setting_name(setting), value_text(value)));
    }

    case SettingType::bool_: {
      std::optional<bool> yes;
      if (value.is_boolean()) {
        yes = value.get<bool>();
      } else if (value.is_string()) {
        yes = parse_yes_no(value.get_ref<const std::string&>());
      } else if (auto n = whole_number(value); n && (*n == 0 || *n == 1)) {
        yes = *n == 1;
      }
      if (yes) return json::Value(*yes);
      return std::unexpected(
          fmt::format("{} is a yes-or-no setting; you gave \"{}\".", setting_name(setting), value_text(value)));
    }
  }
  return value;
}

std::expected<void, std::string> check_setting_value(const Setting& setting, const json::Value& value) {
  const std::string_view name = setting_name(setting);
  if (!setting.options.empty()) {
    bool chosen = false;
    std::string choices;
    for (const json::Box& option : setting.options) {
      chosen = chosen || json::same_value(option.get(), value);
      if (!choices.empty()) choices += ", ";
      choices += value_text(option.get());
    }
    if (!chosen) {
      return std::unexpected(fmt::format("{} has to be one of {}; you chose {}.", name, choices, value_text(value)));
    }
  }

  if (std::optional<std::int64_t> n = whole_number(value)) {
    if (setting.min && setting.max && (*n < *setting.min || *n > *setting.max)) {
      return std::unexpected(
          fmt::format("{} has to be between {} and {}; you asked for {}.", name, *setting.min, *setting.max, *n));
    }
    if (setting.min && !setting.max && *n < *setting.min) {
      return std::unexpected(fmt::format("{} has to be {} or more; you asked for {}.", name, *setting.min, *n));
    }
    if (setting.max && !setting.min && *n > *setting.max) {
      return std::unexpected(fmt::format("{} has to be {} or less; you asked for {}.", name, *setting.max, *n));
    }
  }

  if (value.is_string() && setting.options.empty())
    return check_setting_text(name, value.get_ref<const std::string&>());
  return {};
}

std::expected<SettingValues, std::string> check_setting_values(const descriptor::GameDescriptor& descriptor,
                                                               const SettingValues& player_values,
                                                               std::string_view server_name) {
  for (const auto& [key, value] : player_values) {
    bool declared = false;
    for (const Setting& setting : descriptor.settings) declared = declared || setting.key == key;
    if (!declared) {
      return std::unexpected(fmt::format("{} has no setting called \"{}\".",
                                         descriptor.name.empty() ? "This game" : descriptor.name, key));
    }
  }

  if (auto checked = check_setting_text("the server's name", server_name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  SettingValues result;
  for (const Setting& setting : descriptor.settings) {
    auto given = player_values.find(setting.key);
    auto value = given != player_values.end() ? coerce_setting_value(setting, given->second.get())
                                              : default_value(setting, server_name);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!value->is_null()) {
      if (auto checked = check_setting_value(setting, *value); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    result.insert_or_assign(setting.key, json::Box(std::move(*value)));
  }
  return result;
}

}  // namespace vantrel::core::engine
