#include "game/host/device_link/device_console_commands.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/minecraft/ops.hpp"
#include "game/host/device_link/offline_whitelist.hpp"
#include "game/host/workers/server_workers.hpp"

namespace vantrel::game::host {
namespace {

using core::json::Value;

// Above this many parked replies the table is cleaned before a new one is parked.
constexpr std::size_t kDeviceAnswersKept = 256;
constexpr auto kDeviceAnswerLifetime = std::chrono::seconds(10);

// Drops the replies nobody waits for any more: the caller gave up (its receiver is gone)
// or its 10 s have passed. Only when that is not enough does the oldest go, so a caller
// still inside its wait keeps its place.
void clean_device_answers(HostState& state, std::chrono::steady_clock::time_point now) {
  std::erase_if(state.device_answers, [&](const auto& entry) {
    return !entry.second.reply.receiver_alive() || now - entry.second.relayed_at >= kDeviceAnswerLifetime;
  });
  while (state.device_answers.size() > kDeviceAnswersKept) {
    const auto oldest =
        std::min_element(state.device_answers.begin(), state.device_answers.end(),
                         [](const auto& a, const auto& b) { return a.second.relayed_at < b.second.relayed_at; });
    state.device_answers.erase(oldest);
  }
}

}  // namespace

void handle_device_console_command(HostState& state, const std::string& server_id, std::string command,
                                   host_consoles::ConsoleReplySender reply, std::chrono::steady_clock::time_point now) {
  const auto found = state.servers.find(server_id);
  if (found != state.servers.end() && found->second.java_working_dir) {
    if (const auto change = core::minecraft::parse_access_list_command(command)) {
      if (auto note = edit_offline_whitelist(*found->second.java_working_dir, *change)) {
        if (state.host_consoles) state.host_consoles->push_console_line(server_id, *note);
        command = "whitelist reload";
      }
    }
  }

  std::string req_id = fmt::format("device-{}", state.device_request_counter++);
  const Value request{{"cmd", "console"}, {"serverId", server_id}, {"command", std::move(command)}, {"reqId", req_id}};
  const WorkerWrite written = send_worker_command(state, server_id, request);
  if (written != WorkerWrite::written) {
    (void)reply.send(std::unexpected(written == WorkerWrite::busy ? std::string(kWorkerBusyMessage)
                                                                  : std::string("The server is not running.")));
    return;
  }
  if (state.device_answers.size() > kDeviceAnswersKept) clean_device_answers(state, now);
  state.device_answers.insert_or_assign(std::move(req_id), PendingDeviceAnswer{std::move(reply), now});
}

bool deliver_device_console_answer(HostState& state, const std::string& req_id, std::string response) {
  const auto found = state.device_answers.find(req_id);
  if (found == state.device_answers.end()) return false;
  host_consoles::ConsoleReplySender reply = std::move(found->second.reply);
  state.device_answers.erase(found);
  (void)reply.send(std::move(response));
  return true;
}

}  // namespace vantrel::game::host
