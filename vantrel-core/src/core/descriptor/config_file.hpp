// A game configuration file in the server folder and the settings written into it
// before each start.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

// `toml` and `xml` read, but no editor of this system writes them.
enum class ConfigFormat : std::uint8_t { properties, ini, json, toml, xml };

struct ConfigFile {
  std::string file;  // relative to the server folder
  ConfigFormat format = ConfigFormat::properties;
  std::map<std::string, std::string> keys;  // setting path in the file to value template

  friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, ConfigFormat& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, ConfigFile& out, json::ReadContext& ctx);
void write_value(json::Node& out, ConfigFormat value);
void write_value(json::Node& out, const ConfigFile& value);

}  // namespace vantrel::core::descriptor
