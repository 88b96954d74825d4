#include "game/runner/network/network_watcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game/runner/network/socket_diag.hpp"
#include "supervisor/thread.hpp"
#include "support/child_lines.hpp"
#include "support/owned_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

using core::descriptor::GameDescriptor;
using core::descriptor::Port;
using core::descriptor::PortProto;
using core::net::Ipv4Address;
using core::net::Ipv6Address;
using P = ListenerProtocol;

constexpr Ipv4Address any4{0, 0, 0, 0};
constexpr Ipv4Address local4{127, 0, 0, 1};

Port port(std::string name, PortProto proto, std::uint16_t number, bool expose = false) {
  return Port{.name = std::move(name), .proto = proto, .port = number, .expose = expose, .service = std::nullopt};
}

GameDescriptor descriptor_with(std::vector<Port> ports, std::uint64_t ready_timeout_ms = 0) {
  GameDescriptor descriptor;
  descriptor.id = "fixture";
  descriptor.ports = std::move(ports);
  descriptor.ready.timeout_ms = ready_timeout_ms;
  return descriptor;
}

// One watcher on its own thread with fresh run flags; raising `run_over` on the way out.
struct WatcherRun {
  RunFlags flags;
  supervisor::SharedFlag stop = supervisor::make_shared_flag();
  std::shared_ptr<NetworkWatch> watch = std::make_shared<NetworkWatch>();
  std::shared_ptr<PortRanges> ranges = std::make_shared<PortRanges>();
  std::optional<supervisor::ThreadHandle<void>> thread;

  void start(GameDescriptor descriptor, std::shared_ptr<supervisor::GameJob> job, bool probe_mode = false,
             std::filesystem::path proc_net = "/proc/net") {
    NetworkWatcherContext context{
        .descriptor = std::move(descriptor),
        .job = std::move(job),
        .network_watch = watch,
        .port_ranges = ranges,
        .probe_mode = probe_mode,
        .flags = flags,
        .stop = stop,
        .proc_net = std::move(proc_net),
    };
    auto handle = supervisor::spawn_thread(
        {}, [context = std::move(context)]() mutable { run_network_watcher(std::move(context)); });
    ASSERT_TRUE(handle.has_value()) << handle.error();
    thread.emplace(std::move(*handle));
  }

  // The watcher has returned by itself (after a refusal or a failure) or on `run_over`.
  bool finishes() {
    flags.run_over->store(true);
    return thread && thread->join().has_value();
  }

  ~WatcherRun() {
    flags.run_over->store(true);
    if (thread) (void)thread->join();
  }

  std::vector<ListenerEndpoint> listeners() const {
    std::lock_guard lock(flags.listeners->lock);
    return flags.listeners->endpoints;
  }
  std::uint64_t samples() const {
    std::lock_guard lock(watch->lock);
    return watch->report.samples;
  }
  std::optional<std::string> inspection_error() const {
    std::lock_guard lock(watch->lock);
    return watch->report.inspection_error;
  }
  std::optional<RunnerError> run_error() const {
    std::lock_guard lock(flags.run_error->lock);
    return flags.run_error->error;
  }
};

// Every port the fixture reported after `prefix`, in the order reported.
std::vector<std::uint16_t> reported_ports(const test::OwnedFixture& fixture, std::string_view prefix) {
  std::vector<std::uint16_t> ports;
  for (const auto& line : fixture.lines) {
    if (line.starts_with(prefix)) ports.push_back(static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size()))));
  }
  return ports;
}

std::uint16_t reported_port(const test::OwnedFixture& fixture, std::string_view prefix) {
  const auto ports = reported_ports(fixture, prefix);
  if (ports.empty()) ADD_FAILURE() << "the fixture did not report " << prefix;
  return ports.empty() ? 0 : ports.front();
}

std::shared_ptr<supervisor::GameJob> fresh_job() {
  return std::make_shared<supervisor::GameJob>(supervisor::next_game_ownership_name());
}

TEST(NetworkWatcher, PublishesTheTreesTcpAndUdpListeners) {
  auto job = fresh_job();
  auto fixture = test::start_owned_fixture(job, {"--tcp", "0", "--udp", "0"});
  const std::uint16_t tcp = reported_port(fixture, "tcp-port ");
  const std::uint16_t udp = reported_port(fixture, "udp-port ");

  WatcherRun run;
  run.start(descriptor_with({port("game", PortProto::udp, udp), port("query", PortProto::tcp, tcp)}), job);
  const std::vector<ListenerEndpoint> expected{{P::tcp, tcp, local4}, {P::udp, udp, local4}};
  EXPECT_TRUE(test::eventually([&] { return run.listeners() == expected; })) << "tcp " << tcp << " udp " << udp;
  EXPECT_FALSE(run.flags.network_failed->load());
  EXPECT_FALSE(run.stop->load());
  EXPECT_FALSE(run.inspection_error().has_value());
  EXPECT_TRUE(run.finishes());
  EXPECT_FALSE(run.run_error().has_value());
  // Outside probe mode nothing is kept for the evidence.
  std::lock_guard lock(run.watch->lock);
  EXPECT_TRUE(run.watch->report.inventory.empty());
  EXPECT_GE(run.watch->report.samples, 1u);
}

// The watcher starts before the game, and the tree grows after: a game spawned later, and
// a process it forks later still, are seen with their listeners like those from the start.
TEST(NetworkWatcher, FollowsTheTreeAsItGrows) {
  auto job = fresh_job();
  WatcherRun run;
  run.start(descriptor_with({}), job);
  ASSERT_TRUE(test::eventually([&] { return run.samples() >= 2; }));

  auto fixture = test::start_owned_fixture(job, {"--tcp", "0"});
  const std::uint16_t tcp = reported_port(fixture, "tcp-port ");
  std::vector<ListenerEndpoint> expected{{P::tcp, tcp, local4}};
  EXPECT_TRUE(test::eventually([&] { return run.listeners() == expected; }));

  const std::string command = "tcp-grandchild\n";
  ASSERT_EQ(::write(fixture.process.stdin_writer.get(), command.data(), command.size()),
            static_cast<ssize_t>(command.size()));
  auto line = fixture.out->next();
  constexpr std::string_view prefix = "grandchild-tcp-port ";
  ASSERT_TRUE(line && line->starts_with(prefix)) << line.value_or("(no line)");
  const auto later = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
  // The grandchild holds the game's listener too, which it inherited.
  expected.push_back({P::tcp, tcp, local4});
  expected.push_back({P::tcp, later, local4});
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(test::eventually([&] {
    auto seen = run.listeners();
    std::sort(seen.begin(), seen.end());
    return seen == expected;
  })) << "tcp "
      << tcp << " later " << later;
  EXPECT_FALSE(run.flags.network_failed->load());
  EXPECT_TRUE(run.finishes());
  EXPECT_TRUE(supervisor::kill_owned_process_tree(job).has_value());
  (void)test::ended_within(fixture.process);
}

// The tcp listeners of both families come from the kernel's socket diagnostics, the udp ones
// from its tables; a sample through the same tables under another name reads them all.
TEST(NetworkWatcher, PublishesIpv4AndIpv6LoopbackListeners) {
  if (!std::filesystem::exists("/proc/net/tcp6")) GTEST_SKIP() << "this kernel has no IPv6";
  auto job = fresh_job();
  auto fixture = test::start_owned_fixture(job, {"--tcp", "0", "--listen-address", "::1", "--tcp", "0", "--udp", "0"});
  const std::vector<std::uint16_t> tcp = reported_ports(fixture, "tcp-port ");
  ASSERT_EQ(tcp.size(), 2u);
  const std::uint16_t udp = reported_port(fixture, "udp-port ");
  WatcherRun run;
  // A private port on ::1 stays confined to this computer.
  run.start(descriptor_with({port("admin", PortProto::tcp, tcp[1])}), job);
  const Ipv6Address loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<ListenerEndpoint> expected{
      {P::tcp, tcp[0], local4}, {P::tcp, tcp[1], loopback6}, {P::udp, udp, loopback6}};
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(test::eventually([&] { return run.listeners() == expected; }));
  EXPECT_FALSE(run.flags.network_failed->load());

  auto through_diag = observe_owned_sockets(job.get(), "/proc/net");
  auto through_tables = observe_owned_sockets(job.get(), "/proc/self/net");
  ASSERT_TRUE(through_diag.has_value()) << through_diag.error();
  ASSERT_TRUE(through_tables.has_value()) << through_tables.error();
  EXPECT_EQ(*through_diag, *through_tables);
  ASSERT_EQ(through_diag->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*through_diag)[i], (SocketObservation{fixture.process.pid, expected[i]}));
  }
}

// Runs `body` on a thread of its own whose netlink sockets are refused with EACCES, as in a
// sandbox that allows no socket diagnostics; false when this system cannot refuse them.
bool on_thread_without_netlink(const std::function<void()>& body) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{.len = std::size(filter), .filter = filter};
  bool refused = false;
  // The filter and the flag it needs hold for this thread alone, and end with it.
  std::thread thread([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return;
    refused = true;
    body();
  });
  thread.join();
  return refused;
}

TEST(NetworkWatcher, TablesServeWhenSocketDiagnosticsAreRefused) {
  auto job = fresh_job();
  auto fixture = test::start_owned_fixture(job, {"--tcp", "0", "--udp", "0"});
  const std::uint16_t tcp = reported_port(fixture, "tcp-port ");
  const std::uint16_t udp = reported_port(fixture, "udp-port ");
  const std::vector<SocketObservation> expected{{fixture.process.pid, {P::tcp, tcp, local4}},
                                                {fixture.process.pid, {P::udp, udp, local4}}};
  const bool ran = on_thread_without_netlink([&] {
    EXPECT_EQ(tcp_listeners_through_sock_diag(), std::unexpected(EACCES));
    auto observed = observe_owned_sockets(job.get(), "/proc/net");
    ASSERT_TRUE(observed.has_value()) << observed.error();
    EXPECT_EQ(*observed, expected);
  });
  if (!ran) GTEST_SKIP() << "this system cannot refuse a thread its netlink sockets";
}

TEST(NetworkWatcher, PrivatePortOpenToOtherComputersEndsTheRun) {
  auto job = fresh_job();
  auto fixture = test::start_owned_fixture(job, {"--listen-address", "0.0.0.0", "--tcp", "0", "--grandchildren", "1"});
  const std::uint16_t tcp = reported_port(fixture, "tcp-port ");
  const auto grandchildren = test::reported_pids(fixture);

  WatcherRun run;
  run.start(descriptor_with({port("admin", PortProto::tcp, tcp, false)}), job);
  ASSERT_TRUE(test::eventually([&] { return run.stop->load(); }));
  EXPECT_TRUE(run.flags.network_failed->load());
  EXPECT_EQ(run.run_error(),
            (RunnerError{RunnerErrorCode::port_exposed,
                         "This game opened its private \"admin\" port to other computers. Vantrel is terminating it "
                         "to protect that port; unsaved progress may be lost."}));
  // The whole tree is gone and the job knows it.
  EXPECT_TRUE(job->released.load());
  EXPECT_TRUE(test::ended_within(fixture.process).has_value());
  for (pid_t pid : grandchildren) EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); })) << pid;
  EXPECT_FALSE(run.flags.ready_timed_out->load());
  EXPECT_TRUE(run.finishes());
}

TEST(NetworkWatcher, ExposedDeclaredPortIsAccepted) {
  auto job = fresh_job();
  auto fixture = test::start_owned_fixture(job, {"--listen-address", "0.0.0.0", "--udp", "0"});
  const std::uint16_t udp = reported_port(fixture, "udp-port ");
  WatcherRun run;
  run.start(descriptor_with({port("game", PortProto::udp, udp, true)}), job);
  const std::vector<ListenerEndpoint> expected{{P::udp, udp, any4}};
  EXPECT_TRUE(test::eventually([&] { return run.listeners() == expected; }));
  EXPECT_FALSE(run.flags.network_failed->load());
}

// A kernel without IPv6 has only the tcp and udp tables.
TEST(NetworkWatcher, FolderWithoutIpv6TablesIsNoFailure) {
  auto job = fresh_job();
  auto fixture = test::start_owned_fixture(job, {"--tcp", "0", "--udp", "0"});
  const std::uint16_t tcp = reported_port(fixture, "tcp-port ");
  const std::uint16_t udp = reported_port(fixture, "udp-port ");
  test::TempDir proc_net;
  // The fixture's sockets are open already, so a copy of the tables holds them.
  test::write_file(proc_net / "tcp", test::read_file("/proc/net/tcp"));
  test::write_file(proc_net / "udp", test::read_file("/proc/net/udp"));

  WatcherRun run;
  run.start(descriptor_with({}), job, false, proc_net.path());
  const std::vector<ListenerEndpoint> expected{{P::tcp, tcp, local4}, {P::udp, udp, local4}};
  EXPECT_TRUE(test::eventually([&] { return run.samples() >= 3 && run.listeners() == expected; }));
  EXPECT_FALSE(run.flags.network_failed->load());
  EXPECT_FALSE(run.inspection_error().has_value());
  EXPECT_FALSE(run.stop->load());
}

TEST(NetworkWatcher, UnreadableSocketTableStopsTheTree) {
  auto job = fresh_job();
  auto fixture = test::start_owned_fixture(job, {});
  test::TempDir proc_net;
  test::write_file(proc_net / "tcp", "");
  std::filesystem::create_directory(proc_net / "tcp6");

  WatcherRun run;
  run.start(descriptor_with({}), job, false, proc_net.path());
  ASSERT_TRUE(test::eventually([&] { return run.stop->load(); }));
  EXPECT_TRUE(run.flags.network_failed->load());
  EXPECT_EQ(run.inspection_error(), "Cannot inspect network sockets: Is a directory");
  EXPECT_EQ(run.run_error(), (RunnerError{RunnerErrorCode::port_inspection_failed, std::string(run_cannot_continue)}));
  EXPECT_TRUE(job->released.load());
  EXPECT_TRUE(test::ended_within(fixture.process).has_value());
  EXPECT_TRUE(run.finishes());
}

TEST(NetworkWatcher, WithoutAnOwnedTreeTheRunCannotContinue) {
  WatcherRun run;
  run.start(descriptor_with({}), nullptr);
  ASSERT_TRUE(test::eventually([&] { return run.stop->load(); }));
  EXPECT_TRUE(run.flags.network_failed->load());
  EXPECT_EQ(run.inspection_error(), std::string(tree_not_owned));
  EXPECT_EQ(run.run_error(), (RunnerError{RunnerErrorCode::port_inspection_failed, std::string(run_cannot_continue)}));
}

TEST(NetworkWatcher, SamplesBeforeTheGameStartsFindNothingAndCount) {
  WatcherRun run;
  run.start(descriptor_with({}), fresh_job());
  EXPECT_TRUE(test::eventually([&] { return run.samples() >= 2; }));
  EXPECT_TRUE(run.listeners().empty());
  EXPECT_FALSE(run.flags.network_failed->load());
}

TEST(NetworkWatcher, ReadinessTimeOutRaisesTheStop) {
  WatcherRun run;
  run.start(descriptor_with({}, 200), fresh_job());
  ASSERT_TRUE(test::eventually([&] { return run.stop->load(); }));
  EXPECT_TRUE(run.flags.ready_timed_out->load());
  EXPECT_FALSE(run.flags.network_failed->load());
  EXPECT_FALSE(run.run_error().has_value());
  // The watcher goes on sampling until the run is over.
  const auto seen = run.samples();
  EXPECT_TRUE(test::eventually([&] { return run.samples() > seen; }));
}

TEST(NetworkWatcher, NoReadinessTimeOutOnceStartedOrStopping) {
  for (bool started : {true, false}) {
    WatcherRun run;
    (started ? run.flags.started : run.stop)->store(true);
    run.start(descriptor_with({}, 1), fresh_job());
    // Four samples are 750 ms apart at least, well past the time-out.
    ASSERT_TRUE(test::eventually([&] { return run.samples() >= 4; }));
    EXPECT_FALSE(run.flags.ready_timed_out->load()) << started;
  }
}

// Readiness times too long for the clock mean no limit, not an instant one.
TEST(NetworkWatcher, HugeReadinessTimesNeverRunOut) {
  for (std::uint64_t timeout_ms : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max(),
                                   (std::uint64_t{1} << 63) - 1, std::uint64_t{10'000'000'000'000}}) {
    WatcherRun run;
    run.start(descriptor_with({}, timeout_ms), fresh_job());
    ASSERT_TRUE(test::eventually([&] { return run.samples() >= 3; }));
    EXPECT_FALSE(run.flags.ready_timed_out->load()) << timeout_ms;
    EXPECT_FALSE(run.stop->load()) << timeout_ms;
  }
}

SocketObservation seen(std::uint32_t pid, P protocol, std::uint16_t port, core::net::IpAddress address) {
  return SocketObservation{pid, ListenerEndpoint{protocol, port, address}};
}

TEST(NetworkWatcher, ClassificationRefusesOnlyWhatItMust) {
  const supervisor::EphemeralPortRange ranges{"ip_local_port_range", {40000, 50000}, {40000, 50000}};
  const std::vector<Port> ports{
      port("game", PortProto::udp, 7777, true),
      port("rcon", PortProto::tcp, 27020, false),
  };
  const Ipv6Address mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const Ipv6Address any6{};
  const std::string private_rcon =
      "This game opened its private \"rcon\" port to other computers. Vantrel is terminating it to protect that "
      "port; unsaved progress may be lost.";
  struct Case {
    const char* what;
    bool probe_mode;
    std::vector<SocketObservation> observations;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases{
      {"private port on 127.0.0.1", false, {seen(1, P::tcp, 27020, local4)}, std::nullopt},
      {"private port on an IPv4-mapped loopback", false, {seen(1, P::tcp, 27020, mapped)}, std::nullopt},
      {"private port on 0.0.0.0", false, {seen(1, P::tcp, 27020, any4)}, private_rcon},
      {"private port on ::", true, {seen(1, P::tcp, 27020, any6)}, private_rcon},
      {"private number but other protocol is undeclared", false, {seen(1, P::udp, 27020, any4)}, std::nullopt},
      {"exposed port on 0.0.0.0", true, {seen(1, P::udp, 7777, any4)}, std::nullopt},
      {"undeclared TCP on 0.0.0.0 outside probe mode", false, {seen(1, P::tcp, 9000, any4)}, std::nullopt},
      {"undeclared TCP on 0.0.0.0 when probing",
       true,
       {seen(1, P::tcp, 9000, any4)},
       "This game opened TCP port 9000 to other computers without declaring it, so Vantrel stopped it."},
      {"undeclared loopback TCP when probing", true, {seen(1, P::tcp, 9000, local4)}, std::nullopt},
      {"undeclared UDP in the local range when probing", true, {seen(1, P::udp, 45000, any4)}, std::nullopt},
      {"undeclared TCP in the local range when probing",
       true,
       {seen(1, P::tcp, 45000, any4)},
       "This game opened TCP port 45000 to other computers without declaring it, so Vantrel stopped it."},
      {"undeclared UDP outside the local range when probing",
       true,
       {seen(1, P::udp, 50001, any6)},
       "This game opened UDP port 50001 to other computers without declaring it, so Vantrel stopped it."},
      {"the last offending socket names the message",
       true,
       {seen(1, P::tcp, 9000, any4), seen(2, P::tcp, 27020, any4), seen(3, P::tcp, 7000, local4)},
       private_rcon},
  };
  for (const auto& c : cases) {
    NetworkWatch watch;
    auto verdict = classify_sample(watch, ports, c.observations, c.probe_mode, &ranges, 5);
    EXPECT_EQ(verdict.refusal, c.refusal) << c.what;
    EXPECT_FALSE(verdict.inventory_full) << c.what;
    EXPECT_EQ(watch.report.samples, 1u) << c.what;
    EXPECT_EQ(watch.report.inventory.size(), c.probe_mode ? c.observations.size() : 0u) << c.what;
  }
}

TEST(NetworkWatcher, InventoryRecordsEachListenerOncePerProcess) {
  const supervisor::EphemeralPortRange ranges{"ip_local_port_range", {40000, 50000}, {40000, 50000}};
  const std::vector<Port> ports{port("game", PortProto::udp, 7777, true)};
  NetworkWatch watch;
  // Two processes on the same port are two listeners.
  std::vector<SocketObservation> first{seen(10, P::udp, 7777, any4), seen(11, P::udp, 7777, any4),
                                       seen(10, P::udp, 45000, any4)};
  EXPECT_FALSE(classify_sample(watch, ports, first, true, &ranges, 3).refusal);
  EXPECT_FALSE(classify_sample(watch, ports, {seen(10, P::udp, 7777, any4)}, true, &ranges, 260).refusal);
  const std::vector<ListenerRecord> expected{
      {.first_seen_ms = 3,
       .last_seen_ms = 260,
       .samples = 2,
       .pid = 10,
       .port = 7777,
       .address = any4,
       .protocol = P::udp,
       .declared = true,
       .confined = false,
       .ephemeral = false},
      {.first_seen_ms = 3,
       .last_seen_ms = 3,
       .samples = 1,
       .pid = 11,
       .port = 7777,
       .address = any4,
       .protocol = P::udp,
       .declared = true},
      {.first_seen_ms = 3,
       .last_seen_ms = 3,
       .samples = 1,
       .pid = 10,
       .port = 45000,
       .address = any4,
       .protocol = P::udp,
       .ephemeral = true},
  };
  EXPECT_EQ(watch.report.inventory, expected);
  EXPECT_EQ(watch.report.samples, 2u);
}

TEST(NetworkWatcher, InventoryLimitEndsClassification) {
  NetworkWatch watch;
  std::vector<SocketObservation> many;
  for (std::uint32_t pid = 1; pid <= listener_inventory_limit; ++pid) many.push_back(seen(pid, P::tcp, 80, local4));
  EXPECT_FALSE(classify_sample(watch, {}, many, true, nullptr, 0).inventory_full);
  // A known listener still updates; a new one past the limit stops, dropping a port message.
  auto verdict = classify_sample(
      watch, {}, {seen(1, P::tcp, 80, local4), seen(99999, P::tcp, 9000, any4), seen(99999, P::tcp, 81, local4)}, true,
      nullptr, 9);
  EXPECT_TRUE(verdict.inventory_full);
  EXPECT_FALSE(verdict.refusal.has_value());
  EXPECT_EQ(watch.report.inventory.size(), listener_inventory_limit);
  EXPECT_EQ(watch.report.inventory.front().samples, 2u);
}

TEST(NetworkWatcher, InventoryLimitStopsTheRunWithItsOwnMessage) {
  // Fill the inventory before the watcher starts; the tree's first listener is one too many.
  auto job = fresh_job();
  auto fixture = test::start_owned_fixture(job, {"--tcp", "0"});
  WatcherRun run;
  for (std::uint32_t pid = 1; pid <= listener_inventory_limit; ++pid) {
    run.watch->report.inventory.push_back(ListenerRecord{.pid = pid, .port = 1, .address = local4});
  }
  run.start(descriptor_with({}), job, true);
  ASSERT_TRUE(test::eventually([&] { return run.stop->load(); }));
  EXPECT_TRUE(run.flags.network_failed->load());
  EXPECT_EQ(run.inspection_error(), "Listener inventory limit reached.");
  EXPECT_EQ(run.run_error(), (RunnerError{RunnerErrorCode::port_inspection_failed,
                                          "The game's network activity could not be fully inspected."}));
  EXPECT_TRUE(test::ended_within(fixture.process).has_value());
}

TEST(NetworkWatcher, ReportListsTheInventoryInByteOrderedKeys) {
  NetworkWatch watch;
  watch.report.samples = 7;
  watch.report.inspection_error = "Listener inventory limit reached.";
  watch.report.inventory = {
      {.first_seen_ms = 0,
       .last_seen_ms = 250,
       .samples = 2,
       .pid = 42,
       .port = 7777,
       .address = local4,
       .protocol = P::udp,
       .declared = true,
       .confined = true},
      {.first_seen_ms = 500,
       .last_seen_ms = 500,
       .samples = 1,
       .pid = 43,
       .port = 27015,
       .address = Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
       .protocol = P::tcp},
  };
  PortRanges ranges;
  const std::string inventory =
      R"({"inspectionError":"Listener inventory limit reached.","listeners":[)"
      R"({"address":"127.0.0.1","confined":true,"declared":true,"ephemeral":false,"firstSeenMs":0,)"
      R"("lastSeenMs":250,"pid":42,"port":7777,"protocol":"udp","samples":2},)"
      R"({"address":"::ffff:127.0.0.1","confined":false,"declared":false,"ephemeral":false,"firstSeenMs":500,)"
      R"("lastSeenMs":500,"pid":43,"port":27015,"protocol":"tcp","samples":1}],"samples":7})";
  const std::string tail =
      R"("pollIntervalMs":250,"scope":"owned-process-tree","timingOrigin":"network watcher start, before child spawn"})";
  EXPECT_EQ(write_network_report(watch, ranges, false).dump(), R"({"inventory":)" + inventory + "," + tail);

  const supervisor::EphemeralPortRange& range = supervisor::ephemeral_port_range();
  const std::string ephemeral = fmt::format(
      R"({{"ephemeralUdp":{{"ipv4":{{"first":{},"last":{}}},"ipv6":{{"first":{},"last":{}}},"source":"{}"}},)",
      range.tcp.first, range.tcp.second, range.udp.first, range.udp.second, range.source);
  EXPECT_EQ(write_network_report(watch, ranges, true).dump(), ephemeral + R"("inventory":)" + inventory + "," + tail);
  EXPECT_EQ(&port_ranges_value(ranges), &*ranges.value);

  NetworkWatch empty;
  EXPECT_EQ(write_network_report(empty, ranges, false).dump(),
            R"({"inventory":{"inspectionError":null,"listeners":[],"samples":0},)" + tail);
}

}  // namespace
}  // namespace vantrel::game::runner
