// The game descriptor (`game.json`): one game's server, how it is obtained, prepared,
// started, recognised as ready, driven and stopped, and how players join it. Read once
// from a parsed JSON value and never changed afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/catalog.hpp"
#include "core/descriptor/client.hpp"
#include "core/descriptor/config_file.hpp"
#include "core/descriptor/console.hpp"
#include "core/descriptor/licence.hpp"
#include "core/descriptor/observe.hpp"
#include "core/descriptor/platform.hpp"
#include "core/descriptor/port.hpp"
#include "core/descriptor/read_error.hpp"
#include "core/descriptor/ready.hpp"
#include "core/descriptor/requires.hpp"
#include "core/descriptor/saves.hpp"
#include "core/descriptor/setting.hpp"
#include "core/descriptor/stop.hpp"
#include "core/json/box.hpp"

namespace vantrel::core::descriptor {

struct Mods {
  bool supported = false;

  friend bool operator==(const Mods&, const Mods&) = default;
};

// The engine extension that serves a game, and its settings as the extension judges them.
struct Extension {
  std::string name;
  json::Box config;

  friend bool operator==(const Extension&, const Extension&) = default;
};

struct GameDescriptor {
  std::uint32_t schema = 0;
  std::string id;                  // names the game's runtime folder
  std::string name;                // as players read it
  std::vector<std::string> hosts;  // platform keys that can host the server
  Catalog catalog;
  std::optional<Licence> licence;
  Client client;
  std::vector<Setting> settings;
  Requires requires_;  // key "requires"
  Platforms platforms;
  Ready ready;
  Console console;
  Stop stop;
  std::vector<Port> ports;
  std::vector<ConfigFile> config;
  Saves saves;
  Observe observe;
  Mods mods;
  std::optional<Extension> extension;
  json::Box limits;  // held unchanged

  friend bool operator==(const GameDescriptor&, const GameDescriptor&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, Mods& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Extension& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, GameDescriptor& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Mods& value);
void write_value(json::Node& out, const Extension& value);
void write_value(json::Node& out, const GameDescriptor& value);

// The whole content of a `game.json`, or the `descriptor` of a fetch or start request.
[[nodiscard]] std::expected<GameDescriptor, DescriptorReadError> deserialize_game_descriptor(json::Value value);
[[nodiscard]] std::expected<Mods, DescriptorReadError> deserialize_mods(json::Value value);
// Null gives none.
[[nodiscard]] std::expected<std::optional<Extension>, DescriptorReadError> deserialize_extension(json::Value value);

}  // namespace vantrel::core::descriptor
