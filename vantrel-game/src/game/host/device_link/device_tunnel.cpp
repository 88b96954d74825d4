#include "game/host/device_link/device_tunnel.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/net/tunnel.hpp"
#include "game/host/reports/job_thread.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/job/spawn.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host {
namespace {

void keep_tunnel_line(TunnelOutput &output, std::string line) {
  if (line.ends_with('\r')) line.pop_back();
  if (core::tunnel::classify_tunnel_log_line(line)) return;
  std::lock_guard guard(output.lock);
  if (output.lines.size() >= kTunnelOutputLines) output.lines.pop_front();
  output.lines.push_back(std::move(line));
}

// Kills the program through what the host holds of it and its tree by its marker, waits
// for it for a bounded time and lets its handles go. A program that outlasts the wait is
// named, and the host goes on without it.
void end_tunnel_program(supervisor::GameProcess program) {
  program.stdin_writer.reset();
  if (!supervisor::end_started_process(program)) {
    supervisor::log("The device's tunnel (pid {}) had not ended {} s after it was killed; the host goes on without it.",
                    program.pid, supervisor::kKilledChildWait.count());
  }
}

}  // namespace

void watch_device_tunnel(supervisor::unique_fd stream, std::shared_ptr<TunnelOutput> output) {
  char buffer[8192];
  std::string pending;
  for (;;) {
    const ssize_t got = ::read(stream.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      keep_tunnel_line(*output, pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) keep_tunnel_line(*output, std::move(pending));
}

std::expected<void, std::string> start_device_tunnel(DeviceLink &link) {
  supervisor::ProcessSpec spec;
  spec.program = link.socket_config.wireproxy_path;
  spec.args = {"-c", link.socket_config.conf_path};
  auto started = supervisor::spawn_game_process(std::move(spec));
  if (!started) {
    // The spawn names the program before the system's reason; the message gives
    // the reason.
    const std::string prefix = "could not start " + link.socket_config.wireproxy_path + ": ";
    std::string reason = started.error().starts_with(prefix) ? started.error().substr(prefix.size()) : started.error();
    return std::unexpected("The device's tunnel could not start: " + reason);
  }
  supervisor::GameProcess program = std::move(*started);
  // The program reads nothing.
  program.stdin_writer.reset();
  std::optional<supervisor::unique_fd> streams[] = {supervisor::take_process_stdout(program),
                                                    supervisor::take_process_stderr(program)};
  for (auto &stream : streams) {
    if (!stream) continue;
    // It ends with the program's stream.
    const bool watched = host_reports::start_job_thread(
        "a watcher of the device's tunnel", [stream = std::move(*stream), output = link.tunnel_output]() mutable {
          watch_device_tunnel(std::move(stream), std::move(output));
        });
    if (!watched) {
      // Nobody would read what it writes: it goes, and a watcher already started ends
      // with its stream.
      end_tunnel_program(std::move(program));
      return std::unexpected("The device's tunnel could not start: " + std::string(host_reports::kWorkNotStarted));
    }
  }
  if (link.tunnel) end_tunnel_program(std::move(*link.tunnel));
  link.tunnel = std::move(program);
  link.tunnel_started_at = std::chrono::steady_clock::now();
  return {};
}

void drop_device_link(DeviceLink link) {
  if (link.tunnel) {
    supervisor::GameProcess program = std::move(*link.tunnel);
    link.tunnel.reset();
    end_tunnel_program(std::move(program));
  }
  supervisor::device_ws::stop_device_ws();
  std::error_code ignored;
  std::filesystem::remove(link.socket_config.conf_path, ignored);
}

}  // namespace vantrel::game::host
