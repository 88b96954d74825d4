// The Minecraft server files a start request asks to be written before the server
// starts (`files`): licence acceptance, server.properties settings, operators, the
// whitelist and bans to add. The entries have the shape of Minecraft's own ops.json,
// whitelist.json and banned-players.json entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace vantrel::game::protocol {

// One server.properties setting; on the wire a two-element array of strings.
struct PropertyPair {
  std::string key{};
  std::string value{};

  friend bool operator==(const PropertyPair&, const PropertyPair&) = default;
};

struct Op {
  std::string uuid{};
  std::string name{};
  std::uint8_t level = 0;  // the operator permission level
  bool bypasses_player_limit = false;

  friend bool operator==(const Op&, const Op&) = default;
};

struct Listed {
  std::string uuid{};
  std::string name{};

  friend bool operator==(const Listed&, const Listed&) = default;
};

struct Banned {
  std::string uuid{};
  std::string name{};  // an existing ban is recognised by this name, compared in lower case
  std::string created{};
  std::string source{};
  std::string expires{};
  std::string reason{};

  friend bool operator==(const Banned&, const Banned&) = default;
};

struct MinecraftFiles {
  bool eula = false;  // true writes eula.txt accepting the licence terms; false leaves it
  // On the wire an object of texts or a list of pairs; none leaves the file untouched.
  std::optional<std::vector<PropertyPair>> server_properties{};
  std::optional<std::vector<Op>> ops{};            // the whole list; none leaves ops.json untouched
  std::optional<std::vector<Listed>> whitelist{};  // the whole list; none leaves the file untouched
  std::vector<Banned> banned_add{};                // bans to add to those already in the file

  friend bool operator==(const MinecraftFiles&, const MinecraftFiles&) = default;
};

[[nodiscard]] core::json::Status read_value(const core::json::Node& node, PropertyPair& out,
                                            core::json::ReadContext& ctx);
// The server settings, given as an object whose values are texts or as a list of [key,
// value] pairs of texts, kept in the order given; null reads as none. A key an object names
// twice keeps its last value in its first place. They are written back as the list.
[[nodiscard]] core::json::Status read_server_properties(const core::json::Node& node,
                                                        std::optional<std::vector<PropertyPair>>& out,
                                                        core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const PropertyPair& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Op& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Op& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Listed& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Listed& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Banned& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Banned& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, MinecraftFiles& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const MinecraftFiles& value);

}  // namespace vantrel::game::protocol
