// The event lines a worker writes on its standard output: read by one thread per worker,
// handled on the loop, which keeps the server's record, makes the reports that fall to
// the host and forwards the events to the clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json/value.hpp"
#include "game/host/freed_memory.hpp"
#include "game/host/state.hpp"

namespace vantrel::game::host {

// Thread body: posts each event object as `WorkerLine` and the end of the output as
// `WorkerExit`. Lines that are no event (not a JSON object, or not UTF-8) are logged and
// skipped; only the end of the stream or a read error ends the reader. It reads no
// further while the loop has too many of its lines left to handle (`WorkerOutputFlow`);
// `freed` learns of what each line handled let go of. With `ended` (the worker's pidfd)
// the end is posted as soon as the worker has ended and what it wrote has been read, even
// while something it left behind holds the output open.
void worker_stdout_reader(HostSender post, std::string server_id, std::uint64_t worker_token,
                          supervisor::unique_fd output, supervisor::unique_fd ended,
                          std::shared_ptr<FreedMemory> freed);

void handle_worker_event(HostState& state, const std::string& server_id, std::uint64_t worker_token,
                         core::json::Value event, ServerClock::time_point now);

// How long the host waits before starting a failed tunnel again: 1, 5, 15, then 30 s,
// from 1 s again once a tunnel had run 300 s.
[[nodiscard]] std::chrono::seconds next_tunnel_restart_delay(ServerRecord& record, ServerClock::time_point now);

// True while some client is not an observer.
[[nodiscard]] bool application_connected(const HostState& state);

// Whether the host makes a stopped server's reports itself: without a hand-off only
// while no application is connected; with one also for Minecraft servers and the servers
// handed off; never for a server told to stand down.
[[nodiscard]] bool host_makes_stop_reports(const HostState& state, const std::string& server_id,
                                           const ServerRecord& record);

}  // namespace vantrel::game::host
