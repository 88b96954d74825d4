#include "core/engine/validate/rules.hpp"

#include <fmt/format.h>

namespace vantrel::core::engine {

namespace {

using descriptor::ConsoleVia;
using descriptor::PortProto;

}  // namespace

void DescriptorValidation::check_console() {
  if (d_.console.via != ConsoleVia::rcon) {
    if (d_.console.rcon) warning("this game describes an RCON connection it does not use.");
    return;
  }
  if (!d_.console.rcon) {
    problem(
        "this game's console is RCON, but the descriptor does not say "
        "which port or password to use.");
    return;
  }
  const descriptor::Rcon& rcon = *d_.console.rcon;
  if (const descriptor::Port* port = first_port(rcon.port); port == nullptr) {
    problem(
        fmt::format("this game's console uses a port called \"{}\", "
                    "which it does not declare.",
                    rcon.port));
  } else {
    if (port->expose) {
      problem(
          fmt::format("the port \"{}\" carries this game's administrative "
                      "console and must not be published to the internet.",
                      rcon.port));
    }
    if (port->proto == PortProto::udp) {
      warning(fmt::format("the port \"{}\" carries RCON, which is normally TCP.", rcon.port));
    }
  }
  if (rcon.secret.empty())
    problem(
        "this game's console is RCON but the descriptor names no "
        "password for it.");
}

}  // namespace vantrel::core::engine
