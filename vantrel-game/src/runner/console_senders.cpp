#include "game/runner/console_senders.hpp"

#include <mutex>
#include <utility>

#include "supervisor/process_engine/console_delivery.hpp"
#include "supervisor/process_engine/stdin_line.hpp"

namespace vantrel::game::runner {

std::expected<void, std::string> deliver_to_console_input(const supervisor::ProcessEngine& engine,
                                                          std::string_view command) {
  return supervisor::send_server_command(engine, command);
}

std::expected<void, std::string> deliver_to_console_input(supervisor::ProcessSlot& slot, std::string_view command) {
  // Written under the slot's lock, so two commands never interleave their bytes.
  std::lock_guard guard(slot.lock);
  if (slot.attached && slot.attached->stdin_writer &&
      supervisor::write_stdin_line(slot.attached->stdin_writer.get(), command)) {
    return {};
  }
  return std::unexpected(std::string(supervisor::not_accepting_commands));
}

void console_sender_thread(ConsoleSend send) {
  // Copies taken under the lock; delivery happens without it.
  decltype(send.status->console_input) console_input;
  std::optional<supervisor::RconTarget> rcon;
  {
    std::lock_guard guard(send.status->lock);
    console_input = send.status->console_input;
    rcon = send.status->rcon;
  }

  std::string response;
  if (!console_input) {
    response = "The server is not accepting commands yet.";
  } else if (rcon) {
    auto reply = supervisor::send_rcon_command(*rcon, send.command, supervisor::console_command_limit);
    response = reply ? std::move(*reply) : std::move(reply.error());
  } else {
    auto delivered = deliver_to_console_input(*console_input, send.command);
    if (!delivered) response = std::move(delivered.error());
  }

  send.sink(protocol::event::ConsoleResponse{
      .server_id = std::move(send.server_id),
      .req_id = std::move(send.req_id),
      .response = std::move(response),
  });
}

std::expected<supervisor::ThreadHandle<void>, std::string> start_console_sender(ConsoleSend send) {
  return supervisor::spawn_thread(supervisor::ThreadOptions{},
                                  [send = std::move(send)]() mutable { console_sender_thread(std::move(send)); });
}

}  // namespace vantrel::game::runner
