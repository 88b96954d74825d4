// The host's memory while one signed-in peer asks for 500 pages of the application logs
// (about a mebibyte each) and never reads them: its queue is bounded in bytes, so the peer
// is dropped after a few pages. Goal: resident memory grows by at most 32 MiB. The baseline
// is a peer that asks for the same pages and reads each.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "resident_memory.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/errors/app_logs.hpp"
#include "support/device_ws/app_logs.hpp"
#include "support/http_fixture.hpp"
#include "support/jwt_issuer.hpp"
#include "support/raw_ws_client.hpp"

namespace {

namespace device_ws = vantrel::supervisor::device_ws;
namespace errors = vantrel::supervisor::errors;
namespace test = vantrel::test;
using namespace std::chrono_literals;

constexpr int page_requests = 500;

// Resident memory sampled until stopped; the highest seen.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), vantrel::bench::resident_kib());
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  long stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

void run_pages(benchmark::State& state, bool reads) {
  test::serve_large_app_logs();
  test::HttpFixture service;
  test::JwtIssuer issuer{"k1"};
  service.route("/jwks", [&](const test::FixtureRequest&) {
    return test::FixtureReply::text(200, nlohmann::json{{"keys", {issuer.jwk()}}}.dump(), "application/json");
  });
  service.route("/api/device/", [](const test::FixtureRequest&) {
    return test::FixtureReply::text(200, R"([{"id":"dev-1"}])", "application/json");
  });
  device_ws::DeviceSocketConfig config;
  config.gateway_tls = true;
  config.api_url = service.url("/");
  config.jwks_url = service.url("/jwks");
  config.device_id = "dev-1";
  auto ports = device_ws::start_device_ws(config);
  if (!ports) throw std::runtime_error(ports.error());

  double growth_mib = 0;
  int answered = 0;
  for (auto _ : state) {
    test::RawWsClient peer(ports->local_port);
    if (peer.upgrade() != 101) throw std::runtime_error("no upgrade");
    peer.send_text(nlohmann::json{{"type", "auth"}, {"token", issuer.token("u1")}}.dump());
    if (peer.read_frame(10s).frame.payload != R"({"type":"auth-ok"})") throw std::runtime_error("no sign-in");
    if (!reads) peer.shrink_receive_buffer();
    const long before = vantrel::bench::resident_kib();
    PeakSampler sampler;
    for (int i = 0; i < page_requests; ++i) {
      peer.send_text(R"({"type":"get-app-logs"})");
      if (!reads) continue;
      for (;;) {
        const auto frame = peer.read_frame(30s);
        if (frame.outcome != test::FrameOutcome::frame) throw std::runtime_error("the reading peer was dropped");
        if (frame.frame.opcode == 9) peer.send_frame(10, frame.frame.payload);
        // A page comes as a text frame and its continuations; the last one ends it.
        if ((frame.frame.opcode == 1 || frame.frame.opcode == 0) && frame.frame.fin) break;
      }
      ++answered;
    }
    // The peer that never reads is dropped once its queue is full.
    if (!reads && !peer.wait_ended(120s)) throw std::runtime_error("the peer that never reads was kept");
    growth_mib = static_cast<double>(sampler.stop() - before) / 1024.0;
  }
  state.counters["rss_growth_peak_mib"] = growth_mib;
  state.counters["pages_read"] = answered;
  device_ws::stop_device_ws();
  errors::set_app_log_reader({});
}

void BM_AppLogPagesToAPeerThatReadsThem(benchmark::State& state) { run_pages(state, true); }
void BM_AppLogPagesToAPeerThatNeverReads(benchmark::State& state) { run_pages(state, false); }

BENCHMARK(BM_AppLogPagesToAPeerThatReadsThem)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AppLogPagesToAPeerThatNeverReads)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
