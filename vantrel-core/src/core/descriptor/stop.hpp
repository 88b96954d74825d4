// How a running server is first asked to stop, and how long it may take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

// A console command, an interrupt to the process group, or the game's extension.
enum class StopVia : std::uint8_t { console, interrupt, extension };

struct Stop {
  StopVia via = StopVia::console;
  std::optional<std::string> command;  // for `console`; none or empty: no console step
  std::uint64_t grace_ms = 0;          // 0: not stated, the engine's default applies

  friend bool operator==(const Stop&, const Stop&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, StopVia& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Stop& out, json::ReadContext& ctx);
void write_value(json::Node& out, StopVia value);
void write_value(json::Node& out, const Stop& value);

}  // namespace vantrel::core::descriptor
