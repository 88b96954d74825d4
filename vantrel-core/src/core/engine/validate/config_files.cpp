#include "core/engine/validate/rules.hpp"

#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/config/ini.hpp"
#include "core/engine/safe_path.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::ConfigFormat;

}  // namespace

void DescriptorValidation::check_config_files() {
  for (std::size_t index = 0; index < d_.config.size(); ++index) {
    const descriptor::ConfigFile& file = d_.config[index];
    // The server folder itself cannot be read or written as a configuration file.
    if (file.file.empty()) problem("one of this game's configuration files has no name.");
    check_server_path(file.file, "a configuration file", report_.problems);
    for (const auto& [key, value] : file.keys) {
      check_player_visible_text(value, false, setting_keys_, port_names_, report_.problems, author_,
                                [&] { return member_path(fmt::format("config[{}].keys", index), key); });
    }
    switch (file.format) {
      case ConfigFormat::json: check_json_keys(file); break;
      case ConfigFormat::ini: check_ini_keys(file); break;
      case ConfigFormat::properties: break;
      case ConfigFormat::toml:
      case ConfigFormat::xml:
        // Every start would stop at this file.
        problem(
            "this runner supports JSON, INI and properties configuration "
            "files. This game's format needs an engine "
            "extension.");
        break;
    }
  }
}

void DescriptorValidation::check_json_keys(const descriptor::ConfigFile& file) {
  for (const auto& [key, value] : file.keys) {
    bool empty_part = key.empty() || key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos;
    if (empty_part) {
      problem(
          fmt::format("\"{}\" in {} is not a setting path: parts are "
                      "separated by single dots.",
                      key, file.file));
    }
  }
  for (const auto& [a, a_value] : file.keys) {
    for (const auto& [b, b_value] : file.keys) {
      if (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '.') {
        problem(
            fmt::format("{} sets both \"{}\" and \"{}\", so \"{}\" would "
                        "have to be a value and a group of "
                        "values at once.",
                        file.file, a, b, a));
      }
    }
  }
}

void DescriptorValidation::check_ini_keys(const descriptor::ConfigFile& file) {
  std::set<std::string> spellings;
  std::set<std::string> whole;
  std::set<std::string> members;
  for (const auto& [key, value] : file.keys) {
    std::optional<config::IniSettingPath> path = config::parse_ini_key(key);
    if (!path) {
      problem(
          fmt::format("\"{}\" in {} is not an INI setting: write \"[Section]Key\", or "
                      "\"[Section]Key(Member)\" for one member of "
                      "a struct.",
                      key, file.file));
      continue;
    }
    if (!spellings.insert(unicode::to_ascii_lower(key)).second) {
      problem(fmt::format("{} sets \"{}\" more than once, spelled differently.", file.file, key));
    }
    std::string setting = unicode::to_ascii_lower(fmt::format("[{}]{}", path->section, path->key));
    (path->member ? members : whole).insert(std::move(setting));
  }
  for (const std::string& setting : whole) {
    if (members.contains(setting)) {
      problem(
          fmt::format("{} sets \"{}\" both whole and member by member, so it "
                      "would have to be a value and a group of values at "
                      "once.",
                      file.file, setting));
    }
  }
}

}  // namespace vantrel::core::engine
