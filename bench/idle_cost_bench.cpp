// What the program costs while its game servers wait for players, the cost a laptop feels
// as battery and fan: wake-ups and processor time read from /proc over the same 30 s for
// the program and for its baseline, the same fixture game server run alone.
//   - a `supervise` worker with one ready, silent server, once the network watcher has
//     passed its first minute of fast sampling;
//   - a host with one client and one such worker (the host alone, then its worker and
//     server), and then with twenty: what each server added beyond the first costs in
//     proportional memory (PSS) and wake-ups, for the program (host and workers) and for
//     the game servers themselves.
//   - a host at rest with one such server, as the people who use it leave it: an
//     application connected and reading, no application at all, or an application that
//     stopped reading while its answers filled its connection; beside the game alone.
//   - the time a start through the host adds to the game's own time to get ready.
// Counters end in `_wakeups_per_s` (voluntary context switches of every thread of the
// process) and `_cpu_pct` (of one core).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <thread>

#include "launch_fixture.hpp"
#include "process_activity.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"

namespace {

using namespace vantrel::bench;
using std::chrono::seconds;

// The network watcher samples every 250 ms for the first minute of a run, every 2 s after.
constexpr seconds kSettle{61};
constexpr seconds kMeasure{30};

// A real idle server holds its listening socket: the watcher then finds a socket in the tree
// on every sample, which a server without one would not show.
const std::vector<std::string> kIdleGame = {"--tcp", "0", "--ready-line", "Server ready"};

bool read_until(LineSource& lines, std::string_view prefix) {
  while (auto line = lines.next()) {
    if (line->starts_with(prefix)) return true;
  }
  return false;
}

bool write_line(int fd, std::string_view line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The processes a process started, from any of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    auto text = vantrel::supervisor::read_whole_file(task.path() / "children");
    if (!text) continue;
    const char* cursor = text->c_str();
    char* end = nullptr;
    for (long value = std::strtol(cursor, &end, 10); end != cursor; value = std::strtol(cursor, &end, 10)) {
      pids.push_back(static_cast<pid_t>(value));
      cursor = end;
    }
  }
  return pids;
}

// Readings of several processes taken together, and their rates once the interval is over.
class ActivityWindow {
 public:
  explicit ActivityWindow(std::vector<pid_t> pids) : pids_(std::move(pids)), start_(Clock::now()) {
    for (pid_t pid : pids_) before_.push_back(read_process_activity(pid));
  }

  std::vector<ActivityRates> close() const {
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    std::vector<ActivityRates> rates;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      rates.push_back(activity_rates(before_[i], read_process_activity(pids_[i]), secs));
    }
    return rates;
  }

 private:
  std::vector<pid_t> pids_;
  Clock::time_point start_;
  std::vector<ProcessActivity> before_;
};

void report(benchmark::State& state, std::string_view name, const ActivityRates& rates) {
  state.counters[fmt::format("{}_wakeups_per_s", name)] = rates.wakeups_per_s;
  state.counters[fmt::format("{}_cpu_pct", name)] = rates.cpu_percent;
}

void BM_WorkerWithOneIdleServer(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  FixtureGame game(kIdleGame);
  for (auto _ : state) {
    auto baseline = spawn_fixture(kIdleGame);
    if (!baseline) return state.SkipWithError("the fixture did not start");
    LineSource baseline_lines(baseline->stdout_pipe.get());
    if (!read_until(baseline_lines, "Server ready")) return state.SkipWithError("the fixture never got ready");

    vantrel::supervisor::ChildCommand command;
    command.program = game_program().string();
    command.args = {"supervise"};
    command.stdin_mode = vantrel::supervisor::Stdio::pipe;
    command.stdout_mode = vantrel::supervisor::Stdio::pipe;
    command.stderr_mode = vantrel::supervisor::Stdio::null;
    auto worker = vantrel::supervisor::spawn_child(std::move(command));
    if (!worker) return state.SkipWithError("vantrel-game did not start");
    LineSource lines(worker->stdout_pipe.get());
    if (!write_line(worker->stdin_pipe.get(), game.start_request("idle"))) {
      return state.SkipWithError("the start request could not be sent");
    }
    if (!read_until(lines, R"({"event":"server-started")")) return state.SkipWithError("the server never started");
    std::this_thread::sleep_for(kSettle);

    const pid_t worker_pid = worker->handle->pid();
    const auto servers = children_of(worker_pid);
    if (servers.size() != 1) return state.SkipWithError("the worker should run exactly one server");
    const ActivityWindow window({worker_pid, servers[0], baseline->handle->pid()});
    std::this_thread::sleep_for(kMeasure);
    const auto rates = window.close();
    report(state, "worker", rates[0]);
    report(state, "server", rates[1]);
    report(state, "baseline", rates[2]);
    state.SetLabel(
        fmt::format("busiest worker thread {} at {:.1f}/s", rates[0].busiest_thread, rates[0].busiest_wakeups_per_s));

    worker->stdin_pipe.reset();  // the worker stops its server and ends
    while (lines.next()) {
    }
    (void)worker->handle->wait();
    (void)write_line(baseline->stdin_pipe.get(), "stop\n");
    (void)baseline->handle->wait();
  }
}
BENCHMARK(BM_WorkerWithOneIdleServer)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The processes of a host: itself, its workers and their game servers.
struct HostTree {
  pid_t host = 0;
  std::vector<pid_t> workers;
  std::vector<pid_t> servers;
};

HostTree host_tree(pid_t host) {
  HostTree tree{host, children_of(host), {}};
  for (pid_t worker : tree.workers) {
    for (pid_t server : children_of(worker)) tree.servers.push_back(server);
  }
  return tree;
}

struct TreeCost {
  ActivityRates host;
  double workers_wakeups_per_s = 0;
  double workers_cpu_pct = 0;
  double servers_wakeups_per_s = 0;
  std::uint64_t program_pss_kb = 0;  // host and workers
  std::uint64_t servers_pss_kb = 0;
  ActivityRates baseline;
  std::uint64_t baseline_pss_kb = 0;
};

// The tree's cost over kMeasure, beside the baseline fixture's over the same time.
TreeCost measure_tree(const HostTree& tree, pid_t baseline) {
  std::vector<pid_t> pids{tree.host, baseline};
  pids.insert(pids.end(), tree.workers.begin(), tree.workers.end());
  pids.insert(pids.end(), tree.servers.begin(), tree.servers.end());
  const ActivityWindow window(pids);
  std::this_thread::sleep_for(kMeasure);
  const auto rates = window.close();
  TreeCost cost;
  cost.host = rates[0];
  cost.baseline = rates[1];
  cost.baseline_pss_kb = proportional_kb(baseline);
  cost.program_pss_kb = proportional_kb(tree.host);
  for (std::size_t i = 0; i < tree.workers.size(); ++i) {
    cost.workers_wakeups_per_s += rates[2 + i].wakeups_per_s;
    cost.workers_cpu_pct += rates[2 + i].cpu_percent;
    cost.program_pss_kb += proportional_kb(tree.workers[i]);
  }
  for (std::size_t i = 0; i < tree.servers.size(); ++i) {
    cost.servers_wakeups_per_s += rates[2 + tree.workers.size() + i].wakeups_per_s;
    cost.servers_pss_kb += proportional_kb(tree.servers[i]);
  }
  return cost;
}

// Reads the client's events until the host closes it, so that no event waits for it.
std::thread drain_client(int fd) {
  return std::thread([fd] {
    char buffer[64 * 1024];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
}

bool start_through_host(vantrel::test::HostClient& client, const FixtureGame& game, const std::string& server_id) {
  std::string request = game.start_request(server_id);
  request.pop_back();  // the client adds its own newline
  if (!client.send(std::string_view(request))) return false;
  while (auto event = client.event_of("server-started", std::chrono::seconds(60))) {
    if (event->value("serverId", "") == server_id) return true;
  }
  return false;
}

// What the measurements of a host at rest set up: the idle game alone as the baseline, ready,
// and a host in a folder of its own with one client connected. `error` says what failed, if
// anything did.
struct HostBesideBaseline {
  HostBesideBaseline() : baseline(spawn_fixture(kIdleGame)), host(vantrel::test::HostProcess::start(dir / "h")) {
    if (!baseline) {
      error = "the fixture did not start";
      return;
    }
    LineSource baseline_lines(baseline->stdout_pipe.get());
    if (!read_until(baseline_lines, "Server ready")) {
      error = "the fixture never got ready";
      return;
    }
    if (!host.wait_listening()) {
      error = "the host did not listen";
      return;
    }
    client = vantrel::test::HostClient::connect(dir / "h" / "host.sock");
    if (!client) error = "no connection to the host";
  }

  std::expected<vantrel::supervisor::ChildProcess, int> baseline;
  vantrel::test::TempDir dir;
  vantrel::test::HostProcess host;
  std::optional<vantrel::test::HostClient> client;
  const char* error = nullptr;
};

void BM_HostWithIdleServers(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  constexpr int kServers = 20;
  std::vector<std::unique_ptr<FixtureGame>> games;
  // Each server has a runtime of its own: a game's runtime serves one server at a time.
  for (int i = 0; i < kServers; ++i) games.push_back(std::make_unique<FixtureGame>(kIdleGame));
  for (auto _ : state) {
    HostBesideBaseline run;
    if (run.error) return state.SkipWithError(run.error);
    auto& [baseline, dir, host, client, error] = run;

    if (!start_through_host(*client, *games[0], "s1")) return state.SkipWithError("the first server never started");
    std::this_thread::sleep_for(kSettle);
    const TreeCost one = measure_tree(host_tree(host.pid()), baseline->handle->pid());

    for (int i = 1; i < kServers; ++i) {
      if (!start_through_host(*client, *games[i], fmt::format("s{}", i + 1))) {
        return state.SkipWithError("a server never started");
      }
    }
    std::thread drain = drain_client(client->fd());
    std::this_thread::sleep_for(kSettle);
    const HostTree tree = host_tree(host.pid());
    if (tree.workers.size() != kServers || tree.servers.size() != kServers) {
      return state.SkipWithError("the host should run twenty workers with one server each");
    }
    const TreeCost twenty = measure_tree(tree, baseline->handle->pid());

    report(state, "host_one", one.host);
    state.counters["workers_one_wakeups_per_s"] = one.workers_wakeups_per_s;
    state.counters["workers_one_cpu_pct"] = one.workers_cpu_pct;
    report(state, "baseline", one.baseline);
    state.counters["baseline_pss_kB"] = static_cast<double>(one.baseline_pss_kb);
    const double added = kServers - 1;
    state.counters["added_program_pss_kB"] =
        (static_cast<double>(twenty.program_pss_kb) - static_cast<double>(one.program_pss_kb)) / added;
    state.counters["added_server_pss_kB"] =
        (static_cast<double>(twenty.servers_pss_kb) - static_cast<double>(one.servers_pss_kb)) / added;
    state.counters["added_program_wakeups_per_s"] = (twenty.host.wakeups_per_s + twenty.workers_wakeups_per_s -
                                                     one.host.wakeups_per_s - one.workers_wakeups_per_s) /
                                                    added;
    state.counters["added_server_wakeups_per_s"] = (twenty.servers_wakeups_per_s - one.servers_wakeups_per_s) / added;
    state.counters["host_twenty_wakeups_per_s"] = twenty.host.wakeups_per_s;
    state.SetLabel(
        fmt::format("busiest host thread {} at {:.1f}/s", one.host.busiest_thread, one.host.busiest_wakeups_per_s));

    (void)host.stop(SIGTERM);  // stops every server and ends, which ends the client too
    drain.join();
    (void)write_line(baseline->stdin_pipe.get(), "stop\n");
    (void)baseline->handle->wait();
  }
}
BENCHMARK(BM_HostWithIdleServers)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The host at rest with one idle server: arg 0, an application connected that reads what
// it is sent; 1, no application (the one that started the server has left); 2, an
// application that asked for more than its connection holds and reads nothing any more.
// Goal: the host wakes at most 2.5 times a second (the server's own `stats` every 2 s,
// relayed, cost three of its threads a wake each).
void BM_HostAtRestWithOneIdleServer(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  const auto rest = state.range(0);
  FixtureGame game(kIdleGame);
  for (auto _ : state) {
    HostBesideBaseline run;
    if (run.error) return state.SkipWithError(run.error);
    auto& [baseline, dir, host, client, error] = run;
    if (!start_through_host(*client, game, "s1")) return state.SkipWithError("the server never started");
    std::optional<std::thread> drain;
    if (rest == 0) {
      drain.emplace(drain_client(client->fd()));
    } else if (rest == 1) {
      client.reset();
    } else {
      // Answers to more requests than its connection holds, fewer than hold it back.
      std::string requests;
      for (int i = 0; i < 4'000; ++i) requests += "{\"cmd\":\"status\"}\n";
      if (!client->send_raw(requests)) return state.SkipWithError("the requests could not be sent");
    }
    std::this_thread::sleep_for(kSettle);
    const ActivityWindow window({host.pid(), baseline->handle->pid()});
    std::this_thread::sleep_for(kMeasure);
    const auto rates = window.close();
    report(state, "host", rates[0]);
    report(state, "baseline", rates[1]);
    state.SetLabel(
        fmt::format("busiest host thread {} at {:.1f}/s", rates[0].busiest_thread, rates[0].busiest_wakeups_per_s));

    (void)host.stop(SIGTERM);  // stops the server and ends, which ends the client too
    if (drain) drain->join();
    (void)write_line(baseline->stdin_pipe.get(), "stop\n");
    (void)baseline->handle->wait();
  }
}
BENCHMARK(BM_HostAtRestWithOneIdleServer)
    ->ArgName("rest")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// Until the host has no worker left: a stopped server's worker ends on its own.
bool workers_gone(pid_t host) {
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (!children_of(host).empty()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A start through the host, from the request to `server-started`, beside the game alone
// from its spawn to its ready line; in turns which goes first, so that a change of load
// between the two falls on both alike. The host has one client, which reads everything.
// An iteration's time is the difference (0 when the host happened to be the faster).
// Goal: at most 30 ms added.
void BM_HostStartAddedOverGameAlone(benchmark::State& state) {
  if (!have_programs()) return state.SkipWithError("build vantrel-game and the test programs first");
  FixtureGame game(kIdleGame);
  vantrel::test::TempDir dir;
  auto host = vantrel::test::HostProcess::start(dir / "h");
  if (!host.wait_listening()) return state.SkipWithError("the host did not listen");
  auto client = vantrel::test::HostClient::connect(dir / "h" / "host.sock");
  if (!client) return state.SkipWithError("no connection to the host");
  const auto through_host = [&]() -> std::optional<double> {
    const auto began = Clock::now();
    if (!start_through_host(*client, game, "s1")) return std::nullopt;
    const double ms = milliseconds_between(began, Clock::now());
    if (!client->send_raw("{\"cmd\":\"stop\",\"serverId\":\"s1\"}\n")) return std::nullopt;
    if (!client->event_of("server-stopped", std::chrono::seconds(60))) return std::nullopt;
    if (!workers_gone(host.pid())) return std::nullopt;
    return ms;
  };
  const auto alone = [&]() -> std::optional<double> {
    const auto began = Clock::now();
    auto child = spawn_fixture(kIdleGame);
    if (!child) return std::nullopt;
    LineSource lines(child->stdout_pipe.get());
    if (!read_until(lines, "Server ready")) return std::nullopt;
    const double ms = milliseconds_between(began, Clock::now());
    (void)write_line(child->stdin_pipe.get(), "stop\n");
    (void)child->handle->wait();
    return ms;
  };
  // The first start of a game folder records what later starts find.
  if (!through_host()) return state.SkipWithError("the first start through the host did not go as planned");
  double added_total = 0, added_worst = 0, game_total = 0;
  bool host_first = false;
  for (auto _ : state) {
    std::optional<double> game_ms, host_ms;
    if (host_first) host_ms = through_host();
    game_ms = alone();
    if (!host_first) host_ms = through_host();
    host_first = !host_first;
    if (!game_ms || !host_ms) return state.SkipWithError("the run did not go as planned");
    const double added = *host_ms - *game_ms;
    state.SetIterationTime(std::max(added, 0.0) / 1000.0);
    added_total += added;
    added_worst = std::max(added_worst, added);
    game_total += *game_ms;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["added_mean_ms"] = added_total / runs;
  state.counters["added_worst_ms"] = added_worst;
  state.counters["game_mean_ms"] = game_total / runs;
  (void)host.stop(SIGTERM);
}
BENCHMARK(BM_HostStartAddedOverGameAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
