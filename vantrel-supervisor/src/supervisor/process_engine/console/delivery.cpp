#include "supervisor/process_engine/console/delivery.hpp"

#include <mutex>

#include "core/unicode.hpp"
#include "supervisor/process_engine/stdin_line.hpp"
#include "supervisor/rcon/kept_connections.hpp"
#include "supervisor/rcon/source_rcon.hpp"
#include "supervisor/rcon/websocket_rcon.hpp"

namespace vantrel::supervisor {
namespace {

// Characters that would break a console line or hide what it says.
bool forbidden_in_command(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::expected<std::string, CommandRejection> check_console_command(std::string_view command) {
  const std::size_t first = command.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::unexpected(CommandRejection::empty);
  command = command.substr(first, command.find_last_not_of(' ') - first + 1);
  if (command.size() > console_command_max_bytes) return std::unexpected(CommandRejection::too_long);
  for (std::size_t at = 0; at < command.size();) {
    const auto decoded = core::unicode::decode_at(command, at);
    // Bytes that are not UTF-8 cannot be a command a person typed.
    if (!decoded.valid || forbidden_in_command(decoded.scalar)) return std::unexpected(CommandRejection::forbidden);
    at += decoded.length;
  }
  return std::string(command);
}

std::expected<std::string, std::string> send_rcon_command(const RconTarget& target, std::string_view command,
                                                          std::chrono::seconds limit, RconReplyShare* share) {
  switch (target.protocol) {
    case RconProtocol::source: return rcon_tcp_command_once(target, command, limit, share);
    case RconProtocol::minecraft: return rcon_tcp_command(target, command, limit, share);
    case RconProtocol::webrcon: return rcon_ws_command(target, command, limit, share);
  }
  return std::unexpected(std::string(not_accepting_commands));
}

std::expected<void, std::string> send_server_command(const ProcessEngine& engine, std::string_view command) {
  ProcessSlot& slot = *engine.slot;
  {
    std::lock_guard guard(slot.lock);
    if (!slot.attached) return std::unexpected(std::string(not_accepting_commands));
  }
  const ConsoleRoute& route = engine.settings.console_route;
  if (const auto* target = std::get_if<RconTarget>(&route)) {
    // Without the slot's lock: an RCON exchange can take its whole time limit.
    auto reply = send_rcon_command(*target, command, console_command_limit);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
  }
  if (std::holds_alternative<ConsoleViaStdin>(route)) {
    std::lock_guard guard(slot.lock);
    if (slot.attached && slot.attached->stdin_writer && write_stdin_line(slot.attached->stdin_writer.get(), command)) {
      return {};
    }
  }
  return std::unexpected(std::string(not_accepting_commands));
}

std::optional<ProcessStats> process_stats(const ProcessEngine& engine) {
  std::lock_guard guard(engine.slot->lock);
  if (!engine.slot->attached || !engine.slot->attached->control) return std::nullopt;
  return read_process_stats(*engine.slot->attached->control);
}

std::optional<PlayerSnapshot> player_snapshot(const ProcessEngine& engine) {
  std::lock_guard slot_guard(engine.slot->lock);
  if (!engine.slot->attached || !engine.slot->attached->players) return std::nullopt;
  PlayerList& list = *engine.slot->attached->players;
  std::lock_guard list_guard(list.lock);
  if (list.damaged) return std::nullopt;
  return PlayerSnapshot{list.names, list.max_players};
}

}  // namespace vantrel::supervisor
