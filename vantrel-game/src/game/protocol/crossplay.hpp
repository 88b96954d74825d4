// What a Minecraft start request sets up beside the server: the shared local port for
// the Java server and Geyser's signaling service (`demux`), and one companion program
// (`companion`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace vantrel::game::protocol {

struct Target {
  std::string host{};  // a name or address; a name is resolved only when a connection is relayed
  std::uint16_t port = 0;

  friend bool operator==(const Target&, const Target&) = default;
};

struct DemuxSpec {
  std::uint16_t listen_port = 0;  // opened on 127.0.0.1
  Target java{};                  // connections that are neither TLS nor HTTP
  Target signaling{};             // TLS and HTTP connections

  friend bool operator==(const DemuxSpec&, const DemuxSpec&) = default;
};

struct Companion {
  std::string label{};  // shown in square brackets before each of its console lines
  std::string program{};
  std::vector<std::string> args{};
  std::string cwd{};
  std::optional<std::string> wait_for{};  // started once this path exists, or after two minutes

  friend bool operator==(const Companion&, const Companion&) = default;
};

[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Target& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Target& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, DemuxSpec& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const DemuxSpec& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Companion& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Companion& value);

}  // namespace vantrel::game::protocol
