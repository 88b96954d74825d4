// The host under floods from one side: a client that sends `status` requests as fast as it
// can (reading its answers, or not), a server that prints 16 KB console lines for a client
// that never reads them, a client that reads nothing while another gets large console
// answers, crowds of clients that are owed answers and stop sending without reading them,
// crowds held back for not reading that then leave, and a client that stops a server
// whose console it follows while the server prints fast. The real host program runs as a
// child and its real worker runs the fixture game; the clients are on host.sock in this
// process. Reported: the host's resident memory over the same host just before (growth at
// its highest, and once the flooding or stalled clients have left), its threads and
// descriptors, and the round trip of another client's `status` meanwhile; each beside a
// baseline without the client that misbehaves.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launch_fixture.hpp"
#include "real_host.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_all.hpp"
#include "support/free_port.hpp"
#include "support/host_client.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::bench::client_flood {
namespace {

constexpr auto kFloodTime = std::chrono::seconds(20);
constexpr auto kSettle = std::chrono::seconds(2);
constexpr std::string_view kStatus = "{\"cmd\":\"status\"}\n";

// Round trips of `status` on one client, one every 50 ms, until `stop`.
std::vector<double> status_round_trips(test::HostClient& client, const std::atomic<bool>& stop) {
  std::vector<double> trips;
  while (!stop.load()) {
    const auto sent = Clock::now();
    if (!client.send_raw(kStatus)) break;
    while (true) {
      auto line = client.next_line();
      if (!line) return trips;
      if (line->find("\"event\":\"status\"") != std::string::npos) break;
    }
    trips.push_back(milliseconds_between(sent, Clock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return trips;
}

// The host's resident memory at its highest until `stop`, sampled every 20 ms.
std::uint64_t highest_resident_kb(pid_t pid, const std::atomic<bool>& stop) {
  std::uint64_t highest = 0;
  while (!stop.load()) {
    highest = std::max(highest, resident_kb(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return highest;
}

void report_round_trips(benchmark::State& state, std::vector<double> trips) {
  if (trips.empty()) return;
  std::sort(trips.begin(), trips.end());
  state.counters["status_trips"] = static_cast<double>(trips.size());
  state.counters["status_ms_mean"] = std::accumulate(trips.begin(), trips.end(), 0.0) / trips.size();
  state.counters["status_ms_p99"] = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
  state.counters["status_ms_max"] = trips.back();
}

enum class Flood { none = 0, reading = 1, not_reading = 2 };

// Arg 0: no flood (the baseline); 1: the flooding client reads its answers; 2: it does not.
void BM_HostStatusFlood(benchmark::State& state) {
  const auto flood = static_cast<Flood>(state.range(0));
  for (auto _ : state) {
    RealHost host;
    if (!host.start()) {
      state.SkipWithError("the host did not start");
      return;
    }
    auto asking = host.connect();
    auto flooding = host.connect();
    if (!asking || !flooding || !asking->send_raw(kStatus) || !asking->next_line()) {
      state.SkipWithError("the host did not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before_kb = resident_kb(host.pid);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answer_bytes{0};
    std::vector<std::thread> threads;
    if (flood != Flood::none) {
      std::string chunk;
      for (int i = 0; i < 240; ++i) chunk += kStatus;
      // Blocks once the host stops reading it; shutting the socket down ends it.
      threads.emplace_back([&, chunk] {
        while (!stop.load() && supervisor::write_all(flooding->fd(), chunk)) {
        }
      });
      if (flood == Flood::reading) {
        threads.emplace_back([&] {
          char sink[64 * 1024];
          ssize_t n = 0;
          while ((n = ::read(flooding->fd(), sink, sizeof sink)) > 0) answer_bytes += static_cast<std::uint64_t>(n);
        });
      }
    }
    std::vector<double> trips;
    std::thread asker([&] { trips = status_round_trips(*asking, stop); });
    std::uint64_t highest_kb = 0;
    std::thread sampler([&] { highest_kb = highest_resident_kb(host.pid, stop); });
    std::this_thread::sleep_for(kFloodTime);
    stop.store(true);
    asker.join();
    sampler.join();
    const std::uint64_t during_end_kb = resident_kb(host.pid);
    (void)::shutdown(flooding->fd(), SHUT_RDWR);
    for (auto& thread : threads) thread.join();
    flooding.reset();
    std::this_thread::sleep_for(kSettle);

    state.counters["before_kib"] = static_cast<double>(before_kb);
    state.counters["growth_kib"] = static_cast<double>(std::max(highest_kb, during_end_kb)) - before_kb;
    state.counters["after_left_growth_kib"] = static_cast<double>(resident_kb(host.pid)) - before_kb;
    state.counters["flood_answer_mib"] = static_cast<double>(answer_bytes.load()) / (1024.0 * 1024.0);
    report_round_trips(state, std::move(trips));
  }
}
BENCHMARK(BM_HostStatusFlood)
    ->ArgName("flood")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A server printing 30,000 console lines of 16 KB; arg 1 adds a client that never reads
// (arg 0, the baseline, has only the client that started the server, which reads all).
void BM_HostConsoleBacklog(benchmark::State& state) {
  const bool stalled_client = state.range(0) != 0;
  if (!have_programs()) {
    state.SkipWithError("the fixture game server is not built");
    return;
  }
  constexpr int kLines = 30'000;
  for (auto _ : state) {
    RealHost host;
    if (!host.start()) {
      state.SkipWithError("the host did not start");
      return;
    }
    FixtureGame game({"--flood", std::to_string(kLines), "--flood-width", "16384", "--ready-line", "Server ready"});
    auto starting = host.connect();
    auto stalled = stalled_client ? host.connect() : std::nullopt;
    if (!starting || !starting->send_raw(kStatus) || !starting->next_line() ||
        (stalled_client && (!stalled || !stalled->send_raw(kStatus)))) {
      state.SkipWithError("the host did not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before_kb = resident_kb(host.pid);

    std::atomic<bool> stop{false};
    std::uint64_t highest_kb = 0;
    std::thread sampler([&] { highest_kb = highest_resident_kb(host.pid, stop); });
    const auto began = Clock::now();
    bool started = false;
    if (starting->send_raw(game.start_request("s1"))) {
      while (auto line = starting->next_line()) {
        if (line->find("\"event\":\"server-started\"") != std::string::npos) {
          started = true;
          break;
        }
      }
    }
    const double printing_ms = milliseconds_between(began, Clock::now());
    std::this_thread::sleep_for(kSettle);
    stop.store(true);
    sampler.join();
    const std::uint64_t kept_kb = resident_kb(host.pid);
    stalled.reset();
    std::this_thread::sleep_for(kSettle);
    const std::uint64_t after_left_kb = resident_kb(host.pid);
    if (!started) state.SkipWithError("the server did not start");

    state.counters["before_kib"] = static_cast<double>(before_kb);
    state.counters["growth_kib"] = static_cast<double>(highest_kb) - before_kb;
    state.counters["kept_growth_kib"] = static_cast<double>(kept_kb) - before_kb;
    state.counters["after_left_growth_kib"] = static_cast<double>(after_left_kb) - before_kb;
    state.counters["printing_ms"] = printing_ms;
    (void)starting->send_raw("{\"cmd\":\"stop\",\"serverId\":\"s1\"}\n");
    while (auto line = starting->next_line()) {
      if (line->find("\"event\":\"server-stopped\"") != std::string::npos) break;
    }
  }
}
BENCHMARK(BM_HostConsoleBacklog)
    ->ArgName("stalled_client")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The fixture game with its console over Source RCON: "fill N 78" is answered with N
// letters x.
struct RconGame : FixtureGame {
  RconGame()
      : FixtureGame({"--rcon", "{secret:rconPassword}", "--rcon-port", "{port:rcon}", "--ready-line", "Server ready"}) {
    descriptor["console"] = {{"via", "rcon"},
                             {"rcon", {{"protocol", "source"}, {"port", "rcon"}, {"secret", "rconPassword"}}}};
    descriptor["ports"] = {
        {{"name", "rcon"}, {"proto", "tcp"}, {"port", test::free_loopback_port()}, {"expose", false}}};
  }
};

// Starts the game as "s1" through `client` and waits until it runs.
bool start_server(test::HostClient& client, const FixtureGame& game) {
  auto request = nlohmann::json::parse(game.start_request("s1"));
  request["secrets"] = {{"rconPassword", "open-sesame"}};
  if (!client.send_raw(request.dump() + "\n")) return false;
  while (auto line = client.next_line(std::chrono::seconds(60))) {
    if (line->find("\"event\":\"server-started\"") != std::string::npos) return true;
  }
  return false;
}

// Asks for a console answer of `bytes` letters and reads it; false unless it came whole.
bool large_answer(test::HostClient& client, std::size_t bytes, int n) {
  const std::string id = fmt::format("large-{}", n);
  const std::string request = fmt::format(R"({{"cmd":"console","serverId":"s1","command":"fill {} 78","reqId":"{}"}})"
                                          "\n",
                                          bytes, id);
  if (!client.send_raw(request)) return false;
  const std::string marker = fmt::format("\"reqId\":\"{}\"", id);
  while (auto line = client.next_line()) {
    if (line->find("\"event\":\"console-response\"") != std::string::npos && line->find(marker) != std::string::npos) {
      return line->size() > bytes;
    }
  }
  return false;
}

// True when the host has closed `fd`: what it still holds is read and dropped.
bool closed_by_host(int fd) {
  char sink[64 * 1024];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return false;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EINTR;
  }
}

// One client asks for 1,500 console answers of 1 MB, one after the other; arg 1 adds a
// client that never reads (arg 0, the baseline, has the asking client alone). Goal: the
// host grows at most 48 MiB at its highest.
void BM_HostSilentClientBesideLargeAnswers(benchmark::State& state) {
  const bool silent_client = state.range(0) != 0;
  if (!have_programs()) {
    state.SkipWithError("the fixture game server is not built");
    return;
  }
  constexpr int kAnswers = 1'500;
  constexpr std::size_t kAnswerBytes = 1'000'000;
  for (auto _ : state) {
    RealHost host;
    if (!host.start()) {
      state.SkipWithError("the host did not start");
      return;
    }
    const RconGame game;
    auto asking = host.connect();
    if (!asking || !start_server(*asking, game) || !large_answer(*asking, kAnswerBytes, 0)) {
      state.SkipWithError("the server did not answer");
      return;
    }
    auto silent = silent_client ? host.connect() : std::nullopt;
    if (silent_client && (!silent || !silent->send_raw(kStatus))) {
      state.SkipWithError("the host did not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before_kb = resident_kb(host.pid);

    std::atomic<bool> stop{false};
    std::uint64_t highest_kb = 0;
    std::thread sampler([&] { highest_kb = highest_resident_kb(host.pid, stop); });
    const auto began = Clock::now();
    int answered = 0;
    for (int n = 1; n <= kAnswers && large_answer(*asking, kAnswerBytes, n); ++n) ++answered;
    const double asking_ms = milliseconds_between(began, Clock::now());
    stop.store(true);
    sampler.join();
    std::this_thread::sleep_for(kSettle);

    state.counters["before_kib"] = static_cast<double>(before_kb);
    state.counters["growth_mib"] = (static_cast<double>(highest_kb) - before_kb) / 1024;
    state.counters["kept_growth_mib"] = (static_cast<double>(resident_kb(host.pid)) - before_kb) / 1024;
    state.counters["answers"] = answered;
    state.counters["asking_ms"] = asking_ms;
    state.counters["silent_closed"] = silent && closed_by_host(silent->fd()) ? 1 : 0;
  }
}
BENCHMARK(BM_HostSilentClientBesideLargeAnswers)
    ->ArgName("silent_client")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The monotonic time at which the game took `command`, from its --command-file (CLOCK_MONOTONIC,
// which steady_clock reads too); nothing while it has not.
std::optional<Clock::time_point> command_taken_at(const std::filesystem::path& file, std::string_view command) {
  const auto text = supervisor::read_whole_file(file.string());
  if (!text) return std::nullopt;
  const std::string wanted = fmt::format(" {}\n", command);
  const auto at = text->find(wanted);
  if (at == std::string::npos) return std::nullopt;
  const auto begins = text->rfind('\n', at);
  const long long ns = std::strtoll(text->c_str() + (begins == std::string::npos ? 0 : begins + 1), nullptr, 10);
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

// A game printing arg 0 console lines a second of 120 B (0: none, the baseline), and one
// client that follows its console, reading and parsing every line as an app's console
// view does (arg 1 = 0: as fast as it can; 1: at most 10 lines a millisecond). After 3 s
// of it the client asks for `status`, then sends `stop`. Reported: the time from the send
// of the stop to the game's own receipt of it (goal: at most 1 s), and the round trip of
// the `status` just before.
void BM_HostStopFromAClientFollowingAFastConsole(benchmark::State& state) {
  const auto rate = state.range(0);
  const bool paced = state.range(1) != 0;
  if (!have_programs()) {
    state.SkipWithError("the fixture game server is not built");
    return;
  }
  constexpr auto kGiveUp = std::chrono::seconds(60);
  for (auto _ : state) {
    RealHost host;
    if (!host.start()) {
      state.SkipWithError("the host did not start");
      return;
    }
    test::TempDir scratch;
    const std::filesystem::path commands = scratch / "commands";
    std::vector<std::string> args = {"--command-file", commands.string(), "--ready-line", "Server ready"};
    if (rate > 0) {
      args.insert(args.end(), {"--flood-rate", std::to_string(rate), "--flood-width", "120"});
    }
    const FixtureGame game(args);
    auto following = host.connect();
    bool started = following && following->send_raw(game.start_request("s1"));
    while (started) {
      auto line = following->next_line(kGiveUp);
      if (!line) started = false;
      if (line && line->find("\"event\":\"server-started\"") != std::string::npos) break;
    }
    if (!started) {
      state.SkipWithError("the server did not start");
      return;
    }

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> lines{0};
    std::atomic<Clock::rep> status_at{0};
    std::thread reading([&] {
      while (!stop.load()) {
        const auto line = following->next_line(std::chrono::milliseconds(200));
        if (!line) continue;
        const auto event = nlohmann::json::parse(*line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "status") {
          status_at.store(Clock::now().time_since_epoch().count());
        }
        if (++lines % 10 == 0 && paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto following_since = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const auto status_sent = Clock::now();
    double status_ms = -1;
    if (following->send_raw(kStatus)) {
      while (Clock::now() < status_sent + kGiveUp) {
        const Clock::time_point seen{Clock::duration(status_at.load())};
        if (seen >= status_sent) {
          status_ms = milliseconds_between(status_sent, seen);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const auto stop_sent = Clock::now();
    double receipt_ms = -1;
    if (following->send_raw("{\"cmd\":\"stop\",\"serverId\":\"s1\"}\n")) {
      while (Clock::now() < stop_sent + kGiveUp) {
        if (const auto taken = command_taken_at(commands, "stop")) {
          receipt_ms = milliseconds_between(stop_sent, *taken);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const double following_s = std::chrono::duration<double>(Clock::now() - following_since).count();
    stop.store(true);
    reading.join();

    // -1: none within 60 s.
    state.counters["stop_receipt_ms"] = receipt_ms;
    state.counters["status_ms"] = status_ms;
    state.counters["lines_read_per_s"] = static_cast<double>(lines.load()) / following_s;
  }
}
BENCHMARK(BM_HostStopFromAClientFollowingAFastConsole)
    ->ArgNames({"lines_per_s", "paced"})
    ->Args({0, 0})
    ->Args({50'000, 0})
    ->Args({50'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

bool raise_open_file_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::size_t descriptor_count(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

enum class ClientEnd { reads_and_leaves = 0, stops_sending = 1, too_long_a_line = 2 };

// 1,600 clients, one after the other, each sends 8,000 `status` requests (their answers
// are more than its socket takes) and then, without reading: arg 1 stops sending (a
// half-close) and arg 2 sends a line over 1 MiB, each keeping its socket open; arg 0, the
// baseline, reads its answers and leaves. Reported: the host's threads and descriptors at
// their highest, at the end and 15 s later, and the clients it served and turned away.
// Goal: at most 260 threads.
void BM_HostClientsThatStopSendingWithoutReading(benchmark::State& state) {
  const auto end = static_cast<ClientEnd>(state.range(0));
  constexpr int kClients = 1'600;
  constexpr int kRequests = 8'000;
  if (!raise_open_file_limit(kClients + 1'000)) {
    state.SkipWithError("this process may not hold 1,600 sockets");
    return;
  }
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += kStatus;
  const std::string too_long(1024 * 1024 + 1, 'x');
  for (auto _ : state) {
    RealHost host;
    if (!host.start()) {
      state.SkipWithError("the host did not start");
      return;
    }
    auto first = host.connect();
    if (!first || !first->send_raw(kStatus) || !first->next_line()) {
      state.SkipWithError("the host did not answer");
      return;
    }
    state.counters["idle_threads"] = static_cast<double>(process_status_number(host.pid, "Threads"));
    state.counters["idle_fds"] = static_cast<double>(descriptor_count(host.pid));
    const std::uint64_t before_kb = resident_kb(host.pid);

    std::atomic<bool> stop{false};
    std::uint64_t most_threads = 0;
    std::thread sampler([&] {
      while (!stop.load()) {
        most_threads = std::max(most_threads, process_status_number(host.pid, "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<test::HostClient> clients;
    int served = 0;
    int busy = 0;
    for (int i = 0; i < kClients; ++i) {
      auto client = host.connect();
      if (!client) break;
      if (end == ClientEnd::reads_and_leaves) {
        if (client->send_raw(kStatus) && client->next_line()) ++served;
        continue;
      }
      // A client turned away is told so at once (its sends may fail); one served gets
      // its first answer.
      const bool sent = client->send_raw(requests);
      const auto line = client->next_line();
      if (line && line->find("\"code\":\"busy\"") != std::string::npos) {
        ++busy;
        continue;
      }
      if (!sent || !line) continue;
      ++served;
      if (end == ClientEnd::stops_sending) {
        client->shutdown_write();
      } else {
        (void)supervisor::socket_write_all(client->fd(), too_long);
      }
      clients.push_back(std::move(*client));
    }
    const auto ended_at = Clock::now();
    state.counters["served"] = served;
    state.counters["busy"] = busy;
    state.counters["threads_at_end"] = static_cast<double>(process_status_number(host.pid, "Threads"));
    state.counters["fds_at_end"] = static_cast<double>(descriptor_count(host.pid));
    std::this_thread::sleep_until(ended_at + std::chrono::seconds(15));
    stop.store(true);
    sampler.join();
    state.counters["most_threads"] = static_cast<double>(most_threads);
    state.counters["threads_15s_later"] = static_cast<double>(process_status_number(host.pid, "Threads"));
    state.counters["fds_15s_later"] = static_cast<double>(descriptor_count(host.pid));
    state.counters["growth_15s_later_mib"] = (static_cast<double>(resident_kb(host.pid)) - before_kb) / 1024;
  }
}
BENCHMARK(BM_HostClientsThatStopSendingWithoutReading)
    ->ArgName("end")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// 250 clients that each send `status` requests without reading until the host holds them
// back (its answers wait unwritten), then leave; arg 0, the baseline, has 250 clients that
// ask once, read and leave. Reported: the host's growth at its highest and what it keeps
// 5 s after they left.
void BM_HostMemoryAfterHeldClientsLeft(benchmark::State& state) {
  const bool held = state.range(0) != 0;
  constexpr int kClients = 250;
  std::string chunk;
  for (int i = 0; i < 240; ++i) chunk += kStatus;
  for (auto _ : state) {
    RealHost host;
    if (!host.start()) {
      state.SkipWithError("the host did not start");
      return;
    }
    auto first = host.connect();
    if (!first || !first->send_raw(kStatus) || !first->next_line()) {
      state.SkipWithError("the host did not answer");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before_kb = resident_kb(host.pid);

    std::vector<test::HostClient> clients;
    std::atomic<std::uint64_t> sent{0};
    std::vector<std::thread> flooding;
    for (int i = 0; i < kClients; ++i) {
      auto client = host.connect();
      if (!client) break;
      if (!held) {
        (void)client->send_raw(kStatus);
        (void)client->next_line();
      }
      clients.push_back(std::move(*client));
    }
    if (held) {
      // Each sends until the host stops reading it; shutting the socket down ends it.
      for (auto& client : clients) {
        flooding.emplace_back([&, fd = client.fd()] {
          while (supervisor::write_all(fd, chunk)) sent += chunk.size();
        });
      }
      // Held once nothing more is taken for a while.
      std::uint64_t last = 0;
      do {
        last = sent.load();
        std::this_thread::sleep_for(std::chrono::seconds(2));
      } while (sent.load() != last);
    }
    const std::uint64_t held_kb = resident_kb(host.pid);
    for (auto& client : clients) (void)::shutdown(client.fd(), SHUT_RDWR);
    for (auto& thread : flooding) thread.join();
    clients.clear();
    std::this_thread::sleep_for(std::chrono::seconds(5));

    state.counters["before_kib"] = static_cast<double>(before_kb);
    state.counters["held_growth_mib"] = (static_cast<double>(held_kb) - before_kb) / 1024;
    state.counters["kept_growth_mib"] = (static_cast<double>(resident_kb(host.pid)) - before_kb) / 1024;
    state.counters["requests_taken_mib"] = static_cast<double>(sent.load()) / (1024 * 1024);
  }
}
BENCHMARK(BM_HostMemoryAfterHeldClientsLeft)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace vantrel::bench::client_flood
