// The host's console backend for the device WebSocket server: the browsers read the
// consoles registry through it, write notice lines into it, and send console commands,
// which it hands to the host loop and waits for on a one-slot reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "game/host/consoles/registry.hpp"
#include "supervisor/device_ws/console/backend.hpp"
#include "supervisor/threads/channel.hpp"

namespace vantrel::game::host_consoles {

// A command's outcome: the server's response, or an error text for the browser.
using ConsoleReply = std::expected<std::string, std::string>;
// Carries exactly one reply; the waiting caller sees it dropped without one as no answer.
using ConsoleReplySender = supervisor::Sender<ConsoleReply>;

// How long `send_console_command` waits for the host loop's reply.
inline constexpr std::chrono::seconds console_reply_wait{10};

class HostConsoles final : public supervisor::device_ws::ConsoleBackend {
 public:
  // Posts the command to the host loop with the reply's sending end; when the loop has
  // gone the sender is dropped with the message.
  using OnCommand = std::function<void(std::string server_id, std::string command, ConsoleReplySender reply)>;
  // Shows one line to every client of the host as a console line of that server.
  using OnLine = std::function<void(std::string server_id, std::string line)>;

  HostConsoles(std::shared_ptr<ConsoleRegistry> registry, OnCommand on_command, OnLine on_line);

  // The open consoles in ascending byte order.
  [[nodiscard]] std::vector<std::string> list_consoles() override;
  // Copies out only the lines asked for: the lock that the loop records lines under is
  // held no longer than that takes.
  [[nodiscard]] supervisor::device_ws::ConsoleBatch read_console(std::string_view server_id, std::uint64_t cursor,
                                                                 std::size_t max_lines) override;
  // "The server is not running." at once for a closed console; otherwise waits up to 10 s
  // for the loop's reply ("The server did not answer." without one). A response that is
  // not blank is also shown to the host's clients.
  [[nodiscard]] std::expected<std::string, std::string> send_console_command(std::string_view server_id,
                                                                             std::string_view command) override;
  // Records the line without its colour codes and shows it, as given, to the clients.
  void push_console_line(std::string_view server_id, std::string_view line) override;
  [[nodiscard]] bool syncs_access_lists(std::string_view server_id) override;

  [[nodiscard]] const std::shared_ptr<ConsoleRegistry>& registry() const { return registry_; }

 private:
  // The callbacks only post to the loop and are called with the registry unlocked.
  std::shared_ptr<ConsoleRegistry> registry_;
  OnCommand on_command_;
  OnLine on_line_;
};

}  // namespace vantrel::game::host_consoles
