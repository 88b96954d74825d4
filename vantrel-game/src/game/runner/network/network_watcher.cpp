#include "game/runner/network/network_watcher.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <variant>

#include "core/net/address.hpp"
#include "game/runner/network/socket_diag.hpp"
#include "game/runner/network/socket_tables.hpp"
#include "supervisor/threads/saturating_time.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::runner {
namespace {

using Clock = std::chrono::steady_clock;
using core::descriptor::Port;
using core::descriptor::PortProto;

constexpr std::chrono::milliseconds fast_interval{250};
constexpr std::chrono::milliseconds slow_interval{2000};
constexpr std::chrono::seconds slow_after{60};
// The shortest sleep between two turns, so that a sample that overran its interval does
// not make the loop spin.
constexpr std::chrono::milliseconds turn_floor{1};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirListing = std::unique_ptr<DIR, DirCloser>;

std::string error_text(int error) { return std::strerror(error); }

bool protocol_matches(PortProto proto, ListenerProtocol protocol) {
  return (proto == PortProto::tcp) == (protocol == ListenerProtocol::tcp);
}

std::string_view protocol_capitals(ListenerProtocol protocol) {
  return protocol == ListenerProtocol::tcp ? "TCP" : "UDP";
}

std::string address_text(const core::net::IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<core::net::Ipv4Address>(&address)) {
    ::inet_ntop(AF_INET, v4->data(), text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, std::get<core::net::Ipv6Address>(address).data(), text, sizeof text);
  }
  return text;
}

bool in_local_range(const core::net::IpAddress& address, std::uint16_t port,
                    const supervisor::EphemeralPortRange& ranges) {
  // The range record keeps one pair per family: the first for IPv4, the second for IPv6.
  const auto& range = std::holds_alternative<core::net::Ipv4Address>(address) ? ranges.tcp : ranges.udp;
  return range.first <= port && port <= range.second;
}

// Ends the tree after a refusal or an inspection failure, and raises the stop.
void stop_tree(const NetworkWatcherContext& context) {
  if (!context.job) {
    record_inspection_error(*context.network_watch, std::string(tree_not_owned));
    store_run_error(*context.flags.run_error, run_cannot_continue_error());
  } else if (auto killed =
                 supervisor::kill_and_wait_game_tree(context.job->name(), supervisor::job_process_group(*context.job));
             killed) {
    context.job->released.store(true);
  } else {
    record_inspection_error(*context.network_watch, std::move(killed.error()));
    store_run_error(*context.flags.run_error, run_cannot_continue_error());
  }
  supervisor::raise_and_ring(*context.stop);
}

void refuse(const NetworkWatcherContext& context, const SampleVerdict& verdict) {
  context.flags.network_failed->store(true);
  if (verdict.inventory_full) {
    record_inspection_error(*context.network_watch, "Listener inventory limit reached.");
    store_run_error(*context.flags.run_error, RunnerError{RunnerErrorCode::port_inspection_failed,
                                                          "The game's network activity could not be fully inspected."});
  } else {
    store_run_error(*context.flags.run_error, RunnerError{RunnerErrorCode::port_exposed, *verdict.refusal});
  }
  stop_tree(context);
}

void inspection_failure(const NetworkWatcherContext& context, std::string message) {
  record_inspection_error(*context.network_watch, std::move(message));
  context.flags.network_failed->store(true);
  store_run_error(*context.flags.run_error, run_cannot_continue_error());
  stop_tree(context);
}

// One sample; false when it ended the watcher.
bool take_sample(const NetworkWatcherContext& context, Clock::time_point origin) {
  auto observed = observe_owned_sockets(context.job.get(), context.proc_net);
  if (!observed) {
    inspection_failure(context, std::move(observed.error()));
    return false;
  }
  const auto sample_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count());
  const supervisor::EphemeralPortRange* ranges =
      context.probe_mode ? &port_ranges_value(*context.port_ranges) : nullptr;
  SampleVerdict verdict = classify_sample(*context.network_watch, context.descriptor.ports, *observed,
                                          context.probe_mode, ranges, sample_ms);
  if (verdict.inventory_full || verdict.refusal) {
    refuse(context, verdict);
    return false;
  }
  std::vector<ListenerEndpoint> endpoints;
  endpoints.reserve(observed->size());
  for (const auto& observation : *observed) endpoints.push_back(observation.endpoint);
  {
    std::lock_guard lock(context.flags.listeners->lock);
    // A sample that found what the last one found is no news; a server at rest would
    // otherwise wake every waiter at every sample.
    if (context.flags.listeners->endpoints == endpoints) return true;
    context.flags.listeners->endpoints = std::move(endpoints);
  }
  // The watch loop may be waiting for these ports.
  context.flags.listeners->updates.fetch_add(1);
  supervisor::ring_wakeup();
  return true;
}

nlohmann::json listener_value(const ListenerRecord& record) {
  return nlohmann::json{
      {"address", address_text(record.address)},
      {"confined", record.confined},
      {"declared", record.declared},
      {"ephemeral", record.ephemeral},
      {"firstSeenMs", record.first_seen_ms},
      {"lastSeenMs", record.last_seen_ms},
      {"pid", record.pid},
      {"port", record.port},
      {"protocol", record.protocol == ListenerProtocol::tcp ? "tcp" : "udp"},
      {"samples", record.samples},
  };
}

}  // namespace

void record_inspection_error(NetworkWatch& watch, std::string message) {
  std::lock_guard lock(watch.lock);
  watch.report.inspection_error = std::move(message);
}

const supervisor::EphemeralPortRange& port_ranges_value(PortRanges& ranges) {
  std::call_once(ranges.filled, [&] { ranges.value = supervisor::ephemeral_port_range(); });
  return *ranges.value;
}

std::expected<std::vector<SocketObservation>, std::string> observe_owned_sockets(
    const supervisor::GameJob* job, const std::filesystem::path& proc_net) {
  if (job == nullptr) return std::unexpected(std::string(tree_not_owned));
  auto pids = supervisor::find_owned_processes(job->name());
  if (!pids) return std::unexpected(std::move(pids.error()));

  // Each process's socket inodes first: a tree without a socket has nothing to find in the
  // tables, which then only need to be readable. The tables' failure still comes first.
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> holders;
  std::optional<std::string> listing_failure;
  bool any_socket = false;
  for (std::uint32_t pid : *pids) {
    const std::string fd_folder = fmt::format("/proc/{}/fd", pid);
    DirListing listing(::opendir(fd_folder.c_str()));
    if (!listing) {
      if (errno == ENOENT) continue;  // the process has gone
      listing_failure = fmt::format("Cannot inspect game sockets: {}", error_text(errno));
      break;
    }
    holders.emplace_back(pid, socket_inodes_of_process(listing.get()));
    any_socket = any_socket || !holders.back().second.empty();
  }

  // The kernel's socket diagnostics name this computer's TCP listeners alone, where a read of
  // a tcp table walks every connection; a kernel or sandbox that refuses them leaves the
  // tables to read. A folder of a test's own is always read.
  std::optional<std::vector<TcpListener>> tcp_listeners;
  if (any_socket && proc_net == std::filesystem::path(kernel_proc_net)) {
    if (auto asked = tcp_listeners_through_sock_diag()) tcp_listeners = std::move(*asked);
  }

  // One reading of each table serves every process of the sample.
  std::array<std::string, socket_tables.size()> tables;
  for (std::size_t i = 0; i < socket_tables.size(); ++i) {
    if (tcp_listeners && socket_table_protocol(socket_tables[i]) == ListenerProtocol::tcp) continue;
    std::expected<void, int> readable;
    if (!any_socket) {
      readable = check_socket_table(proc_net, socket_tables[i]);
    } else if (auto text = read_socket_table(proc_net, socket_tables[i])) {
      tables[i] = std::move(*text);
    } else {
      readable = std::unexpected(text.error());
    }
    if (!readable) {
      return std::unexpected(fmt::format("Cannot inspect network sockets: {}", error_text(readable.error())));
    }
  }
  if (listing_failure) return std::unexpected(std::move(*listing_failure));

  std::vector<SocketObservation> observations;
  for (const auto& [pid, inodes] : holders) {
    std::vector<ListenerEndpoint> endpoints;
    if (tcp_listeners) endpoints = listeners_with_inodes(*tcp_listeners, inodes);
    for (std::size_t i = 0; i < socket_tables.size(); ++i) {
      auto found = listeners_in_table(tables[i], socket_tables[i], inodes);
      endpoints.insert(endpoints.end(), found.begin(), found.end());
    }
    std::sort(endpoints.begin(), endpoints.end());
    endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
    for (const auto& endpoint : endpoints) observations.push_back(SocketObservation{pid, endpoint});
  }
  return observations;
}

SampleVerdict classify_sample(NetworkWatch& watch, const std::vector<Port>& ports,
                              const std::vector<SocketObservation>& observations, bool probe_mode,
                              const supervisor::EphemeralPortRange* ranges, std::uint64_t sample_ms) {
  SampleVerdict verdict;
  std::lock_guard lock(watch.lock);
  NetworkWatchReport& report = watch.report;
  report.samples += 1;
  for (const auto& [pid, endpoint] : observations) {
    const bool loopback = core::net::is_loopback_address(endpoint.address);
    const auto port = std::find_if(ports.begin(), ports.end(), [&](const Port& p) {
      return protocol_matches(p.proto, endpoint.protocol) && p.port == endpoint.port;
    });
    const bool declared = port != ports.end();
    if (declared && !port->expose && !loopback) {
      verdict.refusal = fmt::format(
          "This game opened its private \"{}\" port to other computers. Vantrel is terminating it to protect that "
          "port; unsaved progress may be lost.",
          port->name);
    }
    if (!probe_mode) continue;
    const bool ephemeral = !declared && endpoint.protocol == ListenerProtocol::udp && ranges != nullptr &&
                           in_local_range(endpoint.address, endpoint.port, *ranges);

    auto known = std::find_if(report.inventory.begin(), report.inventory.end(), [&](const ListenerRecord& r) {
      return r.pid == pid && r.protocol == endpoint.protocol && r.port == endpoint.port &&
             r.address == endpoint.address;
    });
    if (known != report.inventory.end()) {
      known->last_seen_ms = sample_ms;
      known->samples += 1;
    } else if (report.inventory.size() >= listener_inventory_limit) {
      verdict.inventory_full = true;
      verdict.refusal.reset();
      return verdict;
    } else {
      report.inventory.push_back(ListenerRecord{.first_seen_ms = sample_ms,
                                                .last_seen_ms = sample_ms,
                                                .samples = 1,
                                                .pid = pid,
                                                .port = endpoint.port,
                                                .address = endpoint.address,
                                                .protocol = endpoint.protocol,
                                                .declared = declared,
                                                .confined = loopback,
                                                .ephemeral = ephemeral});
    }
    if (!declared && !ephemeral && !loopback) {
      verdict.refusal = fmt::format(
          "This game opened {} port {} to other computers without declaring it, so Vantrel "
          "stopped it.",
          protocol_capitals(endpoint.protocol), endpoint.port);
    }
  }
  return verdict;
}

void run_network_watcher(NetworkWatcherContext context) {
  const Clock::time_point origin = Clock::now();
  // A time too long for the clock means no time limit at all, never an instant one.
  const Clock::duration ready_timeout = context.descriptor.ready.timeout_ms == 0
                                            ? Clock::duration(default_ready_timeout)
                                            : supervisor::saturating_milliseconds(context.descriptor.ready.timeout_ms);
  const Clock::time_point ready_deadline =
      ready_timeout >= Clock::time_point::max() - origin ? Clock::time_point::max() : origin + ready_timeout;
  // The first look at the tree waits until the game has been spawned, which follows the
  // watcher's start at once: before that it would find nothing, and it would take the
  // processor from the start itself. A spawn that takes longer than a sampling interval
  // no longer holds the samples back; those taken before the game exists find nothing.
  auto spawned = [&context] { return !context.job || context.job->pgid.load() != 0; };
  Clock::time_point next_sample = origin;
  while (!context.flags.run_over->load()) {
    Clock::time_point now = Clock::now();
    const bool game_spawned = spawned() || now - origin >= fast_interval;
    if (game_spawned && now >= next_sample) {
      const bool slow = context.flags.started->load() && now - origin >= slow_after;
      next_sample = now + (slow ? slow_interval : fast_interval);
      if (!take_sample(context, origin)) return;
    }
    if (!context.flags.started->load() && !context.stop->load() && Clock::now() - origin >= ready_timeout) {
      context.flags.ready_timed_out->store(true);
      supervisor::raise_and_ring(*context.stop);
    }
    // The end of the run and the spawn both ring, so neither waits for the turn to pass;
    // otherwise nothing is due before the next sample or, while the game has not started,
    // its time limit.
    Clock::time_point until = game_spawned ? next_sample : origin + fast_interval;
    if (!context.flags.started->load() && !context.stop->load()) until = std::min(until, ready_deadline);
    until = std::max(until, Clock::now() + turn_floor);
    (void)supervisor::wait_for_wakeup(until,
                                      [&] { return context.flags.run_over->load() || (!game_spawned && spawned()); });
  }
}

core::json::Value write_network_report(NetworkWatch& watch, PortRanges& ranges, bool probe_mode) {
  core::json::Value report = core::json::Value::object();
  if (probe_mode) {
    const supervisor::EphemeralPortRange& range = port_ranges_value(ranges);
    report["ephemeralUdp"] = nlohmann::json{
        {"ipv4", {{"first", range.tcp.first}, {"last", range.tcp.second}}},
        {"ipv6", {{"first", range.udp.first}, {"last", range.udp.second}}},
        {"source", range.source},
    };
  }
  {
    std::lock_guard lock(watch.lock);
    nlohmann::json listeners = nlohmann::json::array();
    for (const auto& record : watch.report.inventory) listeners.push_back(listener_value(record));
    report["inventory"] = nlohmann::json{
        {"inspectionError",
         watch.report.inspection_error ? nlohmann::json(*watch.report.inspection_error) : nlohmann::json(nullptr)},
        {"listeners", std::move(listeners)},
        {"samples", watch.report.samples},
    };
  }
  report["pollIntervalMs"] = fast_interval.count();
  report["scope"] = "owned-process-tree";
  report["timingOrigin"] = "network watcher start, before child spawn";
  return report;
}

}  // namespace vantrel::game::runner
