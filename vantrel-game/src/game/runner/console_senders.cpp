#include "game/runner/console_senders.hpp"

#include <mutex>
#include <utility>

#include "game/runner/redaction.hpp"
#include "supervisor/process_engine/console/delivery.hpp"
#include "supervisor/rcon/failure_texts.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::runner {
const std::shared_ptr<supervisor::RconReplyBudget>& console_reply_budget() {
  static const auto budget = std::make_shared<supervisor::RconReplyBudget>(kConsoleReplyBudget);
  return budget;
}

std::expected<std::string, std::string> deliver_console_command(const supervisor::ProcessEngine& console_input,
                                                                const std::optional<supervisor::RconTarget>& rcon,
                                                                std::string_view command,
                                                                supervisor::RconReplyShare* share,
                                                                std::chrono::seconds time_limit) {
  if (rcon) return supervisor::send_rcon_command(*rcon, command, time_limit, share);
  auto delivered = supervisor::send_server_command(console_input, command);
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  return std::string();
}

void console_sender_thread(ConsoleSend send) {
  // Copies taken under the lock; delivery happens without it.
  std::shared_ptr<supervisor::ProcessEngine> console_input;
  std::optional<supervisor::RconTarget> rcon;
  std::shared_ptr<const std::vector<std::string>> secrets;
  {
    std::lock_guard guard(send.status->lock);
    console_input = send.status->console_input;
    rcon = send.status->rcon;
    secrets = send.status->console_secrets;
  }

  // Held until the response has been handed to the sink, which writes it out.
  supervisor::RconReplyShare share(console_reply_budget());
  std::string response;
  if (!console_input) {
    response = "The server is not accepting commands yet.";
  } else {
    auto reply = deliver_console_command(*console_input, rcon, send.command, &share, send.time_limit);
    response = reply ? std::move(*reply) : std::move(reply.error());
  }
  // A server may echo what it was configured with, its passwords included. A reply that
  // holds none is kept as it is, not copied.
  if (secrets) {
    std::string redacted;
    const std::string_view shown = redact_secrets_into(response, *secrets, redacted);
    if (shown.data() != response.data()) response = std::move(redacted);
  }

  if (send.answered->exchange(true)) return;  // answered in its place: shutdown could not wait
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

namespace {

// What a command given up in the middle of its delivery is answered, by its route.
std::string_view given_up_console_response(JobStatus& status) {
  std::lock_guard guard(status.lock);
  const bool over_rcon = status.rcon || (status.console_input && std::holds_alternative<supervisor::RconTarget>(
                                                                     status.console_input->settings.console_route));
  return over_rcon ? supervisor::rcon_text::not_answering : supervisor::not_accepting_commands;
}

}  // namespace

void finish_console_senders(std::vector<ConsoleSender> senders, const protocol::EventSink& sink) {
  const auto deadline = std::chrono::steady_clock::now() + kConsoleSendersShutdownWait;
  for (ConsoleSender& sender : senders) {
    // A finishing thread rings; the wait ends at the first ring after it is done.
    (void)supervisor::wait_for_wakeup(deadline, [&] { return sender.thread.is_finished(); });
    if (sender.thread.is_finished()) {
      (void)sender.thread.join();
      continue;
    }
    if (!sender.answered->exchange(true)) {
      sink(protocol::event::ConsoleResponse{
          .server_id = std::move(sender.server_id),
          .req_id = std::move(sender.req_id),
          .response = std::string(given_up_console_response(*sender.status)),
      });
    }
    // Its delivery ends by its own time limit; it holds its own copies of what it uses.
    sender.thread.detach();
  }
}

}  // namespace vantrel::game::runner
