#include "core/engine/validate/rules.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/engine/setting_text.hpp"
#include "core/engine/setting_values.hpp"
#include "core/engine/template.hpp"
#include "core/json/write.hpp"
#include "core/text/replace_all.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::Setting;
using descriptor::SettingType;

constexpr std::string_view kAppBug = "This is a bug in Vantrel rather than something you can fix.";
// Stands in for the server's name when a default is judged as a start would use it.
constexpr std::string_view kSampleServerName = "My server";

// The template's placeholders as written, in order, separated by single spaces.
std::string written_placeholders(const Template& parsed) {
  std::string listed;
  for (const TemplateSegment& segment : parsed.segments) {
    const auto* p = std::get_if<Placeholder>(&segment);
    if (p == nullptr) continue;
    if (!listed.empty()) listed += ' ';
    listed += placeholder_text(*p);
  }
  return listed;
}

}  // namespace

void DescriptorValidation::check_settings() {
  std::set<std::string, std::less<>> seen;
  for (std::size_t index = 0; index < d_.settings.size(); ++index) {
    const Setting& setting = d_.settings[index];
    const std::string& key = setting.key;
    if (key.empty()) {
      problem("one of this game's settings has no key.");
      continue;
    }
    if (!seen.insert(key).second) problem(fmt::format("this game declares the setting \"{}\" more than once.", key));
    if (setting.label.empty()) {
      warning(fmt::format("the setting \"{}\" has no label, so a player will see its key.", key));
    }
    if (setting.min && setting.max && *setting.min > *setting.max) {
      problem(
          fmt::format("the setting \"{}\" allows {} at the least and {} "
                      "at the most, which is impossible.",
                      key, *setting.min, *setting.max));
    }
    if (setting.type != SettingType::int_ && (setting.min || setting.max)) {
      warning(
          fmt::format("the setting \"{}\" is not a number, so its "
                      "smallest and largest values are ignored.",
                      key));
    }
    if (!setting.options.empty() && setting.type != SettingType::string) {
      problem(
          fmt::format("the setting \"{}\" offers a fixed set of choices, "
                      "which only a text setting can do. Declare it as text "
                      "and write its choices as text.",
                      key));
    }
    for (const json::Box& option : setting.options) {
      if (option.get().is_string()) continue;
      problem(
          fmt::format("the setting \"{}\" offers {} as one of its "
                      "choices, and every choice has to be text.",
                      key, json::write_compact(option.get())));
      break;
    }

    const std::size_t problems_before = report_.problems.size();
    check_default(setting, index);
    if (report_.problems.size() == problems_before) check_default_as_started(setting);
  }
}

void DescriptorValidation::check_default(const Setting& setting, std::size_t index) {
  const std::string& key = setting.key;
  const json::Value& given = setting.default_.get();
  if (std::optional<std::int64_t> n = whole_number(given)) {
    if (setting.min && setting.max && (*n < *setting.min || *n > *setting.max)) {
      problem(
          fmt::format("the setting \"{}\" defaults to {}, which is "
                      "outside the {} to {} it allows.",
                      key, *n, *setting.min, *setting.max));
    }
    return;
  }
  if (!given.is_string()) return;

  const std::string& written = given.get_ref<const std::string&>();
  const std::string without_name = replace_all(written, "{serverName}", "");
  auto parsed =
      parse_descriptor_template(without_name, author_, [&] { return fmt::format("settings[{}].default", index); });
  if (!parsed) {
    problem(fmt::format("the setting \"{}\" has a default Vantrel cannot read: {}", key, parsed.error()));
  } else if (const std::string listed = written_placeholders(*parsed); !listed.empty()) {
    problem(
        fmt::format("the setting \"{}\" defaults to {}, and a setting's "
                    "default may only use {{serverName}}.",
                    key, listed));
  }

  if (!setting.options.empty()) {
    bool offered =
        std::ranges::any_of(setting.options, [&](const json::Box& o) { return json::same_value(o.get(), given); });
    if (!offered) {
      problem(
          fmt::format("the setting \"{}\" defaults to something that is "
                      "not one of the choices it offers.",
                      key));
    }
  } else if (setting.type == SettingType::string) {
    if (auto checked = check_setting_text(fmt::format("\"{}\"", key), without_name); !checked) {
      problem(
          fmt::format("the setting \"{}\" has a default that Vantrel "
                      "would refuse from a player: {}",
                      key, checked.error()));
    }
  }
}

// A default that the start's own setting check refuses would fail every start with a
// message that blames the player, so it is the descriptor's fault and said so here.
void DescriptorValidation::check_default_as_started(const Setting& setting) {
  const json::Value& given = setting.default_.get();
  if (given.is_null()) return;
  json::Value started = given;
  if (given.is_string()) {
    std::string text = replace_all(given.get<std::string>(), "{serverName}", kSampleServerName);
    if (text.empty()) return;
    started = std::move(text);
  }
  auto refusal = [&]() -> std::optional<std::string> {
    auto value = coerce_setting_value(setting, started);
    if (!value) return std::move(value.error());
    if (value->is_null()) return std::nullopt;
    if (auto checked = check_setting_value(setting, *value); !checked) return std::move(checked.error());
    return std::nullopt;
  }();
  if (refusal) {
    problem(
        fmt::format("the setting \"{}\" has a default that every start "
                    "would refuse: {} {}",
                    setting.key, *refusal, kAppBug));
  }
}

}  // namespace vantrel::core::engine
