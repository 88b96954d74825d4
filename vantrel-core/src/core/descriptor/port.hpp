// A network port a game's server uses, named so that the rest of the descriptor can
// refer to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

enum class PortProto : std::uint8_t { tcp, udp };

struct Port {
  std::string name;
  PortProto proto = PortProto::udp;    // a port without `proto` is UDP
  std::uint16_t port = 0;              // 0: no number
  bool expose = false;                 // false: loopback only
  std::optional<std::string> service;  // groups exposed ports; none or empty: by name

  friend bool operator==(const Port&, const Port&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, PortProto& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Port& out, json::ReadContext& ctx);
void write_value(json::Node& out, PortProto value);
void write_value(json::Node& out, const Port& value);

}  // namespace vantrel::core::descriptor
