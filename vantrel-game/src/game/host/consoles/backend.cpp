#include "game/host/consoles/backend.hpp"

#include <utility>

#include "core/unicode.hpp"
#include "supervisor/threads/saturating_time.hpp"

namespace vantrel::game::host_consoles {

HostConsoles::HostConsoles(std::shared_ptr<ConsoleRegistry> registry, OnCommand on_command, OnLine on_line)
    : registry_(std::move(registry)), on_command_(std::move(on_command)), on_line_(std::move(on_line)) {}

std::vector<std::string> HostConsoles::list_consoles() {
  std::lock_guard guard(registry_->lock);
  // The set is already in byte order.
  return {registry_->live.begin(), registry_->live.end()};
}

supervisor::device_ws::ConsoleBatch HostConsoles::read_console(std::string_view server_id, std::uint64_t cursor,
                                                               std::size_t max_lines) {
  std::lock_guard guard(registry_->lock);
  const auto found = registry_->histories.find(server_id);
  if (found == registry_->histories.end()) return supervisor::device_ws::no_console_lines(cursor);
  return supervisor::read_console_history(found->second, cursor, max_lines);
}

std::expected<std::string, std::string> HostConsoles::send_console_command(std::string_view server_id,
                                                                           std::string_view command) {
  {
    std::lock_guard guard(registry_->lock);
    if (!registry_->live.contains(server_id)) return std::unexpected("The server is not running.");
  }
  auto reply = supervisor::make_bounded_channel<ConsoleReply>(1);
  const auto deadline =
      supervisor::deadline_after(std::chrono::steady_clock::now(),
                                 static_cast<std::uint64_t>(std::chrono::milliseconds(console_reply_wait).count()));
  on_command_(std::string(server_id), std::string(command), std::move(reply.sender));
  supervisor::Received<ConsoleReply> answer = reply.receiver.receive_until(deadline);
  if (answer.status != supervisor::ReceiveStatus::item) return std::unexpected("The server did not answer.");
  ConsoleReply outcome = std::move(*answer.item);
  if (outcome && !core::unicode::trim_white_space(*outcome).empty()) on_line_(std::string(server_id), *outcome);
  return outcome;
}

void HostConsoles::push_console_line(std::string_view server_id, std::string_view line) {
  console_registry_insert(*registry_, server_id, line);
  on_line_(std::string(server_id), std::string(line));
}

bool HostConsoles::syncs_access_lists(std::string_view server_id) {
  std::lock_guard guard(registry_->lock);
  return registry_->ops_sync.contains(server_id);
}

}  // namespace vantrel::game::host_consoles
