// Console command senders: each accepted `console` request is delivered to the running
// server by a thread of its own (an RCON exchange can take seconds), which answers with
// exactly one `console-response`.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/protocol/event_sink.hpp"
#include "game/runner/runner_state.hpp"
#include "supervisor/executor/executor.hpp"
#include "supervisor/process_engine/console/delivery.hpp"
#include "supervisor/rcon/rcon_target.hpp"
#include "supervisor/rcon/reply_budget.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::runner {

// The most console senders a runner lets run at once.
inline constexpr std::size_t kMaxConsoleSenders = 8;
// Reply bytes that console senders may hold at once, being received or passed on, all
// runners of the process together. A command whose reply needs more waits, behind those
// that came before it, for replies to be passed on; when its time runs out first it fails
// with the text that other large replies are using the console's memory.
inline constexpr std::size_t kConsoleReplyBudget = 64 * 1024 * 1024;

// The one budget of kConsoleReplyBudget for the whole process: it bounds what the
// process's memory can come to, however many runners send at once.
[[nodiscard]] const std::shared_ptr<supervisor::RconReplyBudget>& console_reply_budget();

// What one sender thread takes with it.
struct ConsoleSend {
  std::string command;  // already checked by the dispatcher
  std::string server_id;
  std::optional<protocol::RequestId> req_id;  // echoed back
  std::shared_ptr<JobStatus> status;
  protocol::EventSink sink;
  // Raised by whoever gives the response; the thread stays silent when it was raised first.
  std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
  // How long the delivery may take, its wait for a share of the reply budget included.
  std::chrono::seconds time_limit = supervisor::console_command_limit;
};

// Delivers one command to the running server by the run's route, within `time_limit`:
// over the run's RCON route when it has one (Source RCON on a connection of its own,
// WebSocket RCON, or the kept connection), else by the server's own console route
// (standard input). The RCON reply (empty for standard input), or the failure sentence.
// The reply grows within `share` when one is given.
[[nodiscard]] std::expected<std::string, std::string> deliver_console_command(
    const supervisor::ProcessEngine& console_input, const std::optional<supervisor::RconTarget>& rcon,
    std::string_view command, supervisor::RconReplyShare* share = nullptr,
    std::chrono::seconds time_limit = supervisor::console_command_limit);

// Delivers the command and sends its one `console-response`: the RCON reply or failure
// sentence when the job has an RCON route, the empty text when the server's console route
// took it, or why it could not (a server whose console takes no commands gets none). The
// run's secrets are redacted from the response. The reply counts against
// kConsoleReplyBudget until its response has been handed on.
void console_sender_thread(ConsoleSend send);

// Starts console_sender_thread on an unnamed thread with the default stack. The error is
// the operating system's reason when no thread could be made.
[[nodiscard]] std::expected<supervisor::ThreadHandle<void>, std::string> start_console_sender(ConsoleSend send);

// How long a shutting-down runner waits for the console commands still in flight.
inline constexpr std::chrono::seconds kConsoleSendersShutdownWait{1};

// Joins the senders, in the order they were started, waiting for them all together at
// most `kConsoleSendersShutdownWait`. A command still being delivered then is given up:
// its request gets the failure answer of its route ("this server is not answering its
// console right now." over RCON, "The server is not accepting commands." otherwise) and
// its thread is left to end alone within its delivery's time limit, silently.
void finish_console_senders(std::vector<ConsoleSender> senders, const protocol::EventSink& sink);

}  // namespace vantrel::game::runner
