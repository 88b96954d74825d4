// The console a game's descriptor declares, before the server runner resolves
// its port and secret names into an address and a password.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "core/descriptor/game_descriptor.hpp"

namespace vantrel::supervisor {

struct ConsoleChoiceStdin {};
struct ConsoleChoiceNone {};
struct ConsoleChoiceRcon {
  std::string port;    // the name of one of the descriptor's declared ports
  std::string secret;  // the name of one of the server's secrets
  core::descriptor::RconProtocol protocol = core::descriptor::RconProtocol::source;

  friend bool operator==(const ConsoleChoiceRcon&, const ConsoleChoiceRcon&) = default;
};

using ConsoleChoice = std::variant<ConsoleChoiceStdin, ConsoleChoiceNone, ConsoleChoiceRcon>;

// The descriptor's `console`. An RCON console without its `rcon` block is
// refused: the descriptor ships with the app, so that is a bug of ours.
[[nodiscard]] std::expected<ConsoleChoice, std::string> rcon_console_settings(
    const core::descriptor::GameDescriptor& descriptor);

}  // namespace vantrel::supervisor
