// Browsers signing in while the device's ports are flooded.
//   - In this process, over the device's own TLS: 1,100 connections that never start TLS,
//     and 140 upgraded connections from one source (named by PROXY lines) that never
//     authenticate. Goal: the browser is signed in within 2 s. The baseline is the same
//     sign-in with nobody else connected.
//   - A real host as a child under a hard limit of open files of 256 or 1,024, or the
//     machine's own (0), linked with the device's own TLS or behind a gateway's: silent
//     connections from five threads that each open one again the moment the host closes
//     one, and 30 browsers, each sending its token a 50 ms round trip after its upgrade.
//     Goal: at least 29 of 30 signed in. The baseline is the same host and browsers
//     without the flood.
//   - The same host and browsers while peers that only pretend to sign in come back as
//     soon as they are closed, twice as many as the device keeps places for at that limit
//     (handshake and sign-in together): upgraded and then silent; upgraded and then a frame
//     that is not JSON; upgraded and then an auth without a token; the upgrade request a
//     byte a second; and on the device's own TLS port, a TLS hello and then silence, or a
//     PROXY line a byte a second. Goal: at least 29 of 30 signed in for each.
//   - Browsers a 600 ms or 1.2 s round trip away (through a relay that delays each way by
//     half of it) at a host with the machine's own limit, while 768 peers that upgrade and
//     stay silent come back as soon as they are closed. Goal: at least 29 of 30 signed in.
//     The baseline is the same far browsers without the flood.
//   - Browsers whose first bytes come 20 ms after their connection (a gateway connects
//     first) at a host under a hard limit of 256 open files, while 16 peers that send an
//     auth without a token are closed and come back at once. Goal: 20 of 20 signed in.
//   - How long a browser takes to sign in, from its connection to the answer, at a host
//     with the machine's own limit while 3,000 peers that upgrade and stay silent come back
//     as soon as they are closed. Goal: a median of 3 s at most, 29 of 30 signed in. The
//     baseline is the same browsers without the flood.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "game/host/open_file_limit.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/delay_relay.hpp"
#include "support/device_link_service.hpp"
#include "support/device_ws/authority.hpp"
#include "support/device_ws/certificates.hpp"
#include "support/flood_process.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
#include "support/pretender_flood.hpp"
#include "support/raw_ws_client.hpp"
#include "support/silent_flood.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace device_ws = vantrel::supervisor::device_ws;
namespace test = vantrel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 1,100 connections need more descriptors than a desktop session's soft limit allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A device-TLS server with a stored certificate, PROXY lines expected, and the web
// service's key set.
class TlsDevice {
 public:
  TlsDevice() {
    keys_.route("/jwks", [this](const test::FixtureRequest&) {
      return test::FixtureReply::text(200, nlohmann::json{{"keys", {issuer_.jwk()}}}.dump(), "application/json");
    });
    test::write_store(store_.path(), test::make_test_certificate("device.test"), 86'400);
    device_ws::DeviceSocketConfig config;
    config.hostname = "device.test";
    config.storage_dir = store_.path();
    config.challenge_port = 9;
    config.proxy_header = true;
    config.jwks_url = keys_.url("/jwks");
    auto ports = device_ws::start_device_ws(config);
    if (!ports) throw std::runtime_error(ports.error());
    port_ = ports->tls_port;
    // The stored certificate is installed a moment after the start.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      test::RawWsClient probe(port_);
      if (probe.start_tls(1s)) return;
    }
    throw std::runtime_error("the device never served TLS");
  }
  TlsDevice(const TlsDevice&) = delete;
  TlsDevice& operator=(const TlsDevice&) = delete;
  ~TlsDevice() { device_ws::stop_device_ws(); }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // A browser behind the gateway: PROXY line, TLS, upgrade, token; how long until it was
  // signed in. Throws when it was not.
  [[nodiscard]] Clock::duration sign_in(const std::string& source) const {
    const auto start = Clock::now();
    test::RawWsClient browser(port_);
    browser.send_bytes(fmt::format("PROXY TCP4 {} 10.0.0.1 50000 8443\r\n", source));
    if (!browser.start_tls() || browser.upgrade() != 101) throw std::runtime_error("the browser was not upgraded");
    browser.send_text(nlohmann::json{{"type", "auth"}, {"token", issuer_.token("browser")}}.dump());
    const auto answer = browser.read_frame(30s);
    if (answer.outcome != test::FrameOutcome::frame || answer.frame.payload != R"({"type":"auth-ok"})") {
      throw std::runtime_error("the browser was not signed in");
    }
    return Clock::now() - start;
  }

 private:
  test::TempDir store_;
  test::HttpFixture keys_;
  test::JwtIssuer issuer_{"k1"};
  std::uint16_t port_ = 0;
};

void report_sign_ins(benchmark::State& state, const TlsDevice& device) {
  Clock::duration slowest{};
  for (auto _ : state) {
    const Clock::duration took = device.sign_in("198.51.100.20");
    slowest = std::max(slowest, took);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["slowest_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
}

void BM_BrowserSignsInAlone(benchmark::State& state) {
  TlsDevice device;
  report_sign_ins(state, device);
}

void BM_BrowserSignsInWhileThePortIsFlooded(benchmark::State& state) {
  raise_open_file_limit();
  device_ws::DeviceWsTimings timings;
  // The flood holds on for the whole run instead of timing out.
  timings.public_handshake_limit = 600s;
  timings.upgrade_limit = 600s;
  timings.auth_window = 600s;
  device_ws::set_device_ws_timings(timings);
  {
    TlsDevice device;
    std::vector<std::unique_ptr<test::RawWsClient>> flood;
    for (int i = 0; i < 1'100; ++i) flood.push_back(std::make_unique<test::RawWsClient>(device.port()));
    int holding = 0;
    for (int i = 0; i < 140; ++i) {
      auto silent = std::make_unique<test::RawWsClient>(device.port());
      silent->send_bytes(fmt::format("PROXY TCP4 203.0.113.7 10.0.0.1 {} 8443\r\n", 40'000 + i));
      if (silent->start_tls() && silent->upgrade() == 101) ++holding;
      flood.push_back(std::move(silent));
    }
    state.counters["silent_upgraded"] = holding;
    report_sign_ins(state, device);
  }
  device_ws::set_device_ws_timings({});
}

BENCHMARK(BM_BrowserSignsInAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BrowserSignsInWhileThePortIsFlooded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kHonestSignIns = 30;
constexpr std::chrono::milliseconds kRoundTrip{50};

// A flood at the device's port: how many times it has opened a connection again, and how
// many re-opens show it at work.
struct Flood {
  std::shared_ptr<void> running;
  std::function<std::uint64_t()> reopened;
  std::uint64_t at_work = 0;
};

// The floods to start at the port, given whether it is the device's own TLS port and the
// limit of open files the host runs under.
using FloodPlan = std::function<std::vector<Flood>(std::uint16_t port, bool device_tls, rlim_t open_files)>;

// One honest browser's sign-in at the port; true once it is signed in.
using BrowserPlan = std::function<bool(test::DeviceLinkService& service, std::uint16_t port)>;

// 30 browsers (or `browsers`) sign in, one after another, to a host started for the run
// with at most `state.range(0)` open files (0: as many as this machine allows), linked with
// the device's own TLS (`state.range(1)` 1) or a gateway's, while `plan`'s floods are at
// the port; each browser as `browser` says, else a 50 ms round trip away.
void sign_in_to_a_linked_host(benchmark::State& state, const FloodPlan& plan, const BrowserPlan& browser = {},
                              int browsers = kHonestSignIns) {
  raise_open_file_limit();
  const auto open_files = static_cast<rlim_t>(state.range(0));
  const bool device_tls = state.range(1) != 0;
  test::TempDir dir;
  test::DeviceLinkService service(dir.path());
  service.provision_device_tls(device_tls);
  auto command = test::HostProcess::command(dir / "h", {}, {{"VANTREL_HOST_LINK_POLL_MS", "0"}});
  if (open_files > 0) {
    // prlimit(1) runs the host in its own place, with both of its limits set.
    command.args.insert(command.args.begin(), {fmt::format("--nofile={0}:{0}", open_files), "--", command.program});
    command.program = "prlimit";
  }
  auto host = test::HostProcess::start_command(std::move(command));
  if (!host.wait_listening()) return state.SkipWithError("the host did not start");
  auto app = test::HostClient::connect(dir / "h" / "host.sock");
  const std::optional<std::uint16_t> port = app ? service.link(*app, dir / "h") : std::nullopt;
  if (!port) return state.SkipWithError("the device could not be linked (are the test programs built?)");

  std::vector<Flood> flood = plan ? plan(*port, device_tls, open_files) : std::vector<Flood>{};
  const auto reopened = [&] {
    std::uint64_t total = 0;
    for (const auto& one : flood) total += one.reopened();
    return total;
  };
  std::uint64_t at_work = 0;
  for (const auto& one : flood) at_work += one.at_work;
  // The flood is at work once every connection of it has come back at least once.
  const auto settle_by = Clock::now() + 60s;
  while (reopened() < at_work && Clock::now() < settle_by) std::this_thread::sleep_for(10ms);

  int signed_in = 0;
  Clock::duration slowest{};
  std::vector<Clock::duration> took;
  const std::uint64_t reopened_before = reopened();
  const auto start = Clock::now();
  for (auto _ : state) {
    signed_in = 0;
    took.clear();
    for (int i = 0; i < browsers; ++i) {
      const auto began = Clock::now();
      if (browser ? browser(service, *port) : service.browser_signs_in(*port, kRoundTrip)) ++signed_in;
      took.push_back(Clock::now() - began);
      slowest = std::max(slowest, took.back());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The host's resident memory with the flood at it.
  std::ifstream statm(fmt::format("/proc/{}/statm", host.pid()));
  long pages = 0;
  long resident = 0;
  if (statm >> pages >> resident) state.counters["host_rss_mib"] = resident * ::sysconf(_SC_PAGESIZE) / 1048576.0;
  std::sort(took.begin(), took.end());
  state.counters["signed_in"] = signed_in;
  state.counters["of"] = browsers;
  state.counters["slowest_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
  if (!took.empty())
    state.counters["median_ms"] = std::chrono::duration<double, std::milli>(took[took.size() / 2]).count();
  state.counters["flood_reopened_per_s"] = static_cast<double>(reopened() - reopened_before) / seconds;
  flood.clear();
  app.reset();
  (void)host.stop(SIGTERM);
}

// Five threads that keep 200 silent connections each at the port.
std::vector<Flood> silent_floods(std::uint16_t port, bool, rlim_t) {
  std::vector<Flood> floods;
  for (int i = 0; i < 5; ++i) {
    auto flood = std::make_shared<test::SilentFlood>(port, 200);
    floods.push_back(Flood{flood, [flood] { return flood->reopened(); }, 200});
  }
  return floods;
}

void BM_HonestSignInsWithoutAFlood(benchmark::State& state) { sign_in_to_a_linked_host(state, {}); }

void BM_HonestSignInsUnderASilentFlood(benchmark::State& state) { sign_in_to_a_linked_host(state, silent_floods); }

constexpr test::Pretence kPretences[] = {
    test::Pretence::silent_after_upgrade, test::Pretence::text_not_json,          test::Pretence::auth_without_token,
    test::Pretence::trickled_request,     test::Pretence::tls_hello_then_silence, test::Pretence::trickled_proxy_line,
};

// Peers that pretend as `state.range(2)` says, twice as many as the device keeps places
// for under the host's limit of open files.
void BM_HonestSignInsWhilePeersOnlyPretend(benchmark::State& state) {
  const test::Pretence pretence = kPretences[state.range(2)];
  state.SetLabel(std::string(test::pretence_name(pretence)));
  sign_in_to_a_linked_host(state, [pretence](std::uint16_t port, bool device_tls, rlim_t open_files) {
    rlimit own{};
    if (open_files == 0 && ::getrlimit(RLIMIT_NOFILE, &own) == 0) open_files = own.rlim_max;
    const auto caps = vantrel::game::host::device_socket_caps(open_files);
    const std::size_t connections = 2 * (caps.tls_handshakes + caps.waiting_to_authenticate);
    auto flood = std::make_shared<test::PretenderFlood>(port, connections, pretence, device_tls);
    return std::vector<Flood>{Flood{flood, [flood] { return flood->reopened(); }, connections}};
  });
}

void linked_host_cases(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"open_files", "device_tls"});
  for (const long open_files : {256L, 1'024L, 0L}) {
    for (const long device_tls : {0L, 1L}) bench->Args({open_files, device_tls});
  }
  bench->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

// Every pretence at every limit, on the plain port behind a gateway and on the device's
// own TLS port; the two that stop inside the TLS handshake only on the latter.
void pretender_cases(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"open_files", "device_tls", "pretence"});
  for (const long open_files : {256L, 1'024L, 0L}) {
    for (const long device_tls : {0L, 1L}) {
      for (long pretence = 0; pretence < static_cast<long>(std::size(kPretences)); ++pretence) {
        const bool inside_tls = kPretences[pretence] == test::Pretence::tls_hello_then_silence ||
                                kPretences[pretence] == test::Pretence::trickled_proxy_line;
        if (inside_tls && device_tls == 0) continue;
        bench->Args({open_files, device_tls, pretence});
      }
    }
  }
  bench->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

// `connections` peers of a process of their own that pretend as `pretence` says.
FloodPlan pretending_process(std::size_t connections, test::Pretence pretence) {
  return [connections, pretence](std::uint16_t port, bool device_tls, rlim_t) {
    auto flood = std::make_shared<test::FloodProcess>(port, connections, pretence, device_tls);
    return std::vector<Flood>{Flood{flood, [flood] { return flood->reopened(); }, connections}};
  };
}

// Browsers `state.range(2)` ms of round trip away, through a relay.
BrowserPlan far_browser(benchmark::State& state) {
  const std::chrono::milliseconds round_trip(state.range(2));
  return [round_trip, relay = std::shared_ptr<test::DelayRelay>()](test::DeviceLinkService& service,
                                                                   std::uint16_t port) mutable {
    if (!relay) relay = std::make_shared<test::DelayRelay>(port, round_trip);
    return service.browser_signs_in(relay->port());
  };
}

void BM_FarBrowsersSignInAlone(benchmark::State& state) { sign_in_to_a_linked_host(state, {}, far_browser(state)); }

void BM_FarBrowsersSignInBesideUpgradedPeers(benchmark::State& state) {
  sign_in_to_a_linked_host(state, pretending_process(768, test::Pretence::silent_after_upgrade), far_browser(state));
}

void far_browser_cases(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"open_files", "device_tls", "round_trip_ms"});
  for (const long device_tls : {1L, 0L}) {
    for (const long round_trip : {600L, 1'200L}) bench->Args({0, device_tls, round_trip});
  }
  bench->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

void BM_BrowsersWhoseBytesFollowTheirConnection(benchmark::State& state) {
  sign_in_to_a_linked_host(
      state, pretending_process(16, test::Pretence::auth_without_token),
      [](test::DeviceLinkService& service, std::uint16_t port) { return service.browser_signs_in(port, {}, 20ms); },
      20);
}

void bytes_after_connection_cases(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"open_files", "device_tls"});
  for (const long device_tls : {1L, 0L}) bench->Args({256, device_tls});
  bench->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

void BM_SignInWaitAlone(benchmark::State& state) { sign_in_to_a_linked_host(state, {}); }

void BM_SignInWaitBehindBrowserLikePeers(benchmark::State& state) {
  sign_in_to_a_linked_host(state, pretending_process(3'000, test::Pretence::silent_after_upgrade));
}

void default_limit_cases(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"open_files", "device_tls"});
  for (const long device_tls : {1L, 0L}) bench->Args({0, device_tls});
  bench->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_FarBrowsersSignInAlone)->Apply(far_browser_cases);
BENCHMARK(BM_FarBrowsersSignInBesideUpgradedPeers)->Apply(far_browser_cases);
BENCHMARK(BM_BrowsersWhoseBytesFollowTheirConnection)->Apply(bytes_after_connection_cases);
BENCHMARK(BM_SignInWaitAlone)->Apply(default_limit_cases);
BENCHMARK(BM_SignInWaitBehindBrowserLikePeers)->Apply(default_limit_cases);
BENCHMARK(BM_HonestSignInsWithoutAFlood)->Apply(linked_host_cases);
BENCHMARK(BM_HonestSignInsUnderASilentFlood)->Apply(linked_host_cases);
BENCHMARK(BM_HonestSignInsWhilePeersOnlyPretend)->Apply(pretender_cases);

}  // namespace
