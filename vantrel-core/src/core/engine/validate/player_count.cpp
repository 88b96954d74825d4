#include "core/engine/validate/rules.hpp"

#include <algorithm>

namespace vantrel::core::engine {

namespace {

using descriptor::ConsoleVia;
using descriptor::PlayerCount;
using descriptor::PortProto;

}  // namespace

void DescriptorValidation::check_player_count() {
  const descriptor::Observe& observe = d_.observe;
  switch (observe.players) {
    case PlayerCount::a2s:
      if (std::ranges::none_of(d_.ports, [](const descriptor::Port& p) { return p.proto == PortProto::udp; })) {
        warning(
            "this game is queried over A2S, which needs a UDP port, and it "
            "declares none.");
      }
      break;
    case PlayerCount::rcon:
      if (d_.console.via != ConsoleVia::rcon)
        problem(
            "this game counts its players over RCON but its console is not "
            "RCON.");
      if (observe.players_command.value_or("").empty()) {
        problem(
            "this game counts its players over RCON but the descriptor "
            "does not say what to ask.");
      }
      break;
    case PlayerCount::log_regex:
      if (!observe.presence || observe.presence->join.empty() || observe.presence->leave.empty()) {
        problem(
            "this game counts its players from its log but the descriptor "
            "does not say which lines mean someone "
            "joined or left.");
      }
      break;
    case PlayerCount::none: warning("this game reports no player count."); break;
  }
}

}  // namespace vantrel::core::engine
