#include "editors_entry.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/encoding.hpp"
#include "core/config/ini.hpp"
#include "core/config/json.hpp"
#include "core/config/properties.hpp"
#include "core/json/parse.hpp"
#include "core/unicode.hpp"

namespace vantrel::fuzz {

namespace {

namespace config = core::config;

// What a start writes: a plain key, a grouped member, a key that the file may lack, and a
// removal, as games' descriptors ask for them.
const std::vector<config::IniSetting>& ini_sets() {
  static const std::vector<config::IniSetting> sets = {
      {"[ServerSettings]ServerName", core::json::Value("Fuzz Server")},
      {"[ServerSettings]MaxPlayers", core::json::Value(16)},
      {"[/Script/Pal.PalGameWorldSettings]OptionSettings(ServerPlayerMaxNum)", core::json::Value(32)},
      {"[/Script/Pal.PalGameWorldSettings]OptionSettings(ServerName)", core::json::Value("Fuzz")},
      {"[New Section]Enabled", core::json::Value(true)},
  };
  return sets;
}
const std::vector<std::string>& ini_removals() {
  static const std::vector<std::string> removals = {"[ServerSettings]AdminPassword",
                                                    "[/Script/Pal.PalGameWorldSettings]OptionSettings(RCONEnabled)"};
  return removals;
}

const std::vector<config::JsonSetting>& json_sets() {
  static const std::vector<config::JsonSetting> sets = {
      {"game.maxPlayers", core::json::Value(8)},
      {"game.name", core::json::Value("Fuzz Server")},
      {"network.port", core::json::Value(7777)},
  };
  return sets;
}
const std::vector<std::string>& json_removals() {
  static const std::vector<std::string> removals = {"game.password", "motd"};
  return removals;
}

const std::vector<config::PropertiesValue>& properties_values() {
  static const std::vector<config::PropertiesValue> values = {
      {"max-players", "20"}, {"motd", "A Fuzz Server"}, {"server-port", "25565"}, {"rcon.password", "s3cret"}};
  return values;
}
const std::vector<std::string>& properties_removals() {
  static const std::vector<std::string> removals = {"white-list", "enable-query"};
  return removals;
}

// A carriage return that does not end a line. The INI editor drops one carriage return
// from the end of every line it reads, as a line ending, so a line ending in several is
// shortened by one at each edit: such a text is edited the same way only once they are
// gone.
bool has_stray_carriage_return(std::string_view text) {
  for (std::size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
    if (at + 1 == text.size() || text[at + 1] != '\n') return true;
  }
  return false;
}

std::string properties_edit(std::string_view text) {
  std::string kept = config::remove_properties_keys(text, properties_removals());
  return config::write_properties_values(kept, properties_values(), [](std::string_view v) { return std::string(v); });
}

}  // namespace

void editors_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // INI files may come in UTF-8 with or without a mark, or UTF-16LE with one; what reads
  // goes back to the same bytes.
  if (auto decoded = config::read_config_text(bytes)) {
    if (config::encode_config_text(decoded->text, decoded->encoding) != bytes) std::abort();
    auto edited = config::apply_ini_settings(decoded->text, ini_sets(), ini_removals());
    if (edited) {
      if (!core::unicode::is_valid_utf8(*edited)) std::abort();
      // A second start edits the result the same way, and finds it already as it should be.
      if (!has_stray_carriage_return(decoded->text)) {
        auto again = config::apply_ini_settings(*edited, ini_sets(), ini_removals());
        if (!again || *again != *edited) std::abort();
      }
    }
  }

  // JSON and properties files are read as strict UTF-8.
  if (!core::unicode::is_valid_utf8(bytes)) return;
  if (auto edited = config::set_json_config_paths(bytes, json_sets(), json_removals())) {
    auto value = core::json::parse_value(*edited);
    if (!value || !value->is_object()) std::abort();
    auto again = config::set_json_config_paths(*edited, json_sets(), json_removals());
    if (!again || *again != *edited) std::abort();
  }
  const std::string edited = properties_edit(bytes);
  if (!core::unicode::is_valid_utf8(edited) || properties_edit(edited) != edited) std::abort();
}

}  // namespace vantrel::fuzz
