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
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/device_link_service.hpp"
#include "support/device_ws_authority.hpp"
#include "support/device_ws_certificates.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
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

// 30 browsers sign in, one after another, to a host started for the run with at most
// `state.range(0)` open files (0: as many as this machine allows), linked with the
// device's own TLS (`state.range(1)` 1) or a gateway's; `floods` threads meanwhile keep
// 200 silent connections each at the port.
void sign_in_to_a_linked_host(benchmark::State& state, int floods) {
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

  std::vector<std::unique_ptr<test::SilentFlood>> flood;
  for (int i = 0; i < floods; ++i) flood.push_back(std::make_unique<test::SilentFlood>(*port, 200));
  const auto reopened = [&] {
    std::uint64_t total = 0;
    for (const auto& one : flood) total += one->reopened();
    return total;
  };
  // The flood is at work once every connection of it has come back at least once.
  const auto settle_by = Clock::now() + 60s;
  while (floods > 0 && reopened() < static_cast<std::uint64_t>(floods) * 200 && Clock::now() < settle_by) {
    std::this_thread::sleep_for(10ms);
  }

  int signed_in = 0;
  Clock::duration slowest{};
  const std::uint64_t reopened_before = reopened();
  const auto start = Clock::now();
  for (auto _ : state) {
    signed_in = 0;
    for (int i = 0; i < kHonestSignIns; ++i) {
      const auto began = Clock::now();
      if (service.browser_signs_in(*port, kRoundTrip)) ++signed_in;
      slowest = std::max(slowest, Clock::now() - began);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["signed_in"] = signed_in;
  state.counters["of"] = kHonestSignIns;
  state.counters["slowest_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
  state.counters["flood_reopened_per_s"] = static_cast<double>(reopened() - reopened_before) / seconds;
  flood.clear();
  app.reset();
  (void)host.stop(SIGTERM);
}

void BM_HonestSignInsWithoutAFlood(benchmark::State& state) { sign_in_to_a_linked_host(state, 0); }

void BM_HonestSignInsUnderASilentFlood(benchmark::State& state) { sign_in_to_a_linked_host(state, 5); }

void linked_host_cases(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"open_files", "device_tls"});
  for (const long open_files : {256L, 1'024L, 0L}) {
    for (const long device_tls : {0L, 1L}) bench->Args({open_files, device_tls});
  }
  bench->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_HonestSignInsWithoutAFlood)->Apply(linked_host_cases);
BENCHMARK(BM_HonestSignInsUnderASilentFlood)->Apply(linked_host_cases);

}  // namespace
