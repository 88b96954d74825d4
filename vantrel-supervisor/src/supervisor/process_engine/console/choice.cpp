#include "supervisor/process_engine/console/choice.hpp"

#include <fmt/format.h>

namespace vantrel::supervisor {

std::expected<ConsoleChoice, std::string> rcon_console_settings(const core::descriptor::GameDescriptor& descriptor) {
  using core::descriptor::ConsoleVia;
  switch (descriptor.console.via) {
    case ConsoleVia::stdin: return ConsoleChoiceStdin{};
    case ConsoleVia::none: return ConsoleChoiceNone{};
    case ConsoleVia::rcon: break;
  }
  if (!descriptor.console.rcon) {
    const std::string_view name = descriptor.name.empty() ? std::string_view("This game") : descriptor.name;
    return std::unexpected(
        fmt::format("{}'s descriptor says its console is RCON but does not say "
                    "where. The file is part of the app, so this is a "
                    "bug in Vantrel rather than something you can fix.",
                    name));
  }
  const auto& rcon = *descriptor.console.rcon;
  return ConsoleChoiceRcon{rcon.port, rcon.secret, rcon.protocol};
}

}  // namespace vantrel::supervisor
