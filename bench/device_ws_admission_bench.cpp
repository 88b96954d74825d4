// A browser signing in over the device's own TLS while the public port is flooded: 1,100
// connections that never start TLS, and 140 upgraded connections from one source (named by
// PROXY lines) that never authenticate. Goal: the browser is signed in within 2 s. The
// baseline is the same sign-in with nobody else connected.
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/device_ws_authority.hpp"
#include "support/device_ws_certificates.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
#include "support/raw_ws_client.hpp"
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

}  // namespace
