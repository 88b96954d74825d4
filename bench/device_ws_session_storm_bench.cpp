// A storm of sessions at the device's server: 200 browsers signed in on seven accounts
// subscribe to four full consoles that print 2,000 lines a second (100-byte lines), and
// unsubscribe a quarter of a second later, twice a second, for 20 s, reading all they are
// sent; then they leave. The server runs in this process with its real timings, and this
// process's resident memory is measured: before the browsers came, at its highest, and 10 s
// after they left. Goal: at most 64 MiB over before, 10 s after they left.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/device_ws/service.hpp"
#include "support/raw_ws_client.hpp"
#include "support/test_console_backend.hpp"

namespace {

namespace device_ws = vantrel::supervisor::device_ws;
using StormClock = std::chrono::steady_clock;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
double own_status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

void BM_DeviceSessionStormMemory(benchmark::State& state) {
  const std::vector<std::string> consoles = {"s1", "s2", "s3", "s4"};
  constexpr std::size_t kSessions = 200;
  constexpr std::size_t kReaders = 8;
  constexpr auto kStorm = std::chrono::seconds(20);
  for (auto _ : state) {
    vantrel::test::DeviceWsService service(consoles, "dev");
    auto backend = std::make_shared<vantrel::test::TestConsoleBackend>();
    for (const auto& id : consoles) {
      backend->open(id);
      std::vector<std::string> lines;
      for (int i = 0; i < 2'000; ++i) lines.push_back(fmt::format("[12:00:00 INFO]: {} line {:>76}", id, i));
      backend->append_all(id, std::move(lines));
    }
    device_ws::set_device_ws_timings({});
    auto started = device_ws::start_device_ws(service.config(backend));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    std::atomic<bool> stop{false};
    std::thread printer([&] {
      std::uint64_t printed = 0;
      const auto began = StormClock::now();
      for (std::uint64_t step = 1; !stop.load(); ++step) {
        for (const auto& id : consoles) {
          std::vector<std::string> lines;
          for (int i = 0; i < 10; ++i) lines.push_back(fmt::format("[12:00:01 INFO]: {} new {:>77}", id, printed + i));
          backend->append_all(id, std::move(lines));
        }
        printed += 10;
        std::this_thread::sleep_until(began + step * std::chrono::milliseconds(5));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double before = own_status_mib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on

    std::vector<std::unique_ptr<vantrel::test::RawWsClient>> browsers;
    for (std::size_t i = 0; i < kSessions; ++i) {
      browsers.push_back(std::make_unique<vantrel::test::RawWsClient>(started->local_port));
      if (browsers.back()->upgrade() != 101) {
        state.SkipWithError("no upgrade");
        return;
      }
      browsers.back()->send_text(
          nlohmann::json{{"type", "auth"}, {"token", service.issuer.token(fmt::format("u{}", i % 7))}}.dump());
    }
    std::atomic<std::size_t> ended{0};
    const auto storm_start = StormClock::now() + std::chrono::milliseconds(500);
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        std::vector<vantrel::test::RawWsClient*> mine;
        for (std::size_t i = r; i < kSessions; i += kReaders) mine.push_back(browsers[i].get());
        const auto drain_until = [&](StormClock::time_point until) {
          do {
            for (auto* browser : mine) {
              for (int frames = 0; frames < 64; ++frames) {
                const auto read = browser->read_frame(std::chrono::milliseconds(0));
                if (read.outcome == vantrel::test::FrameOutcome::timed_out) break;
                if (read.outcome == vantrel::test::FrameOutcome::ended || read.frame.opcode == 8) {
                  ended.fetch_add(1);
                  break;
                }
                if (read.frame.opcode == 9) browser->send_frame(10, read.frame.payload);
              }
            }
          } while (StormClock::now() < until);
        };
        drain_until(storm_start);
        for (std::size_t half = 0; StormClock::now() < storm_start + kStorm; ++half) {
          const auto subscribe_at = storm_start + half * std::chrono::milliseconds(500);
          for (const char* type : {"subscribe-logs", "unsubscribe-logs"}) {
            const bool subscribing = std::string(type) == "subscribe-logs";
            std::this_thread::sleep_until(subscribing ? subscribe_at : subscribe_at + std::chrono::milliseconds(250));
            for (auto* browser : mine) {
              for (const auto& id : consoles)
                browser->send_text(nlohmann::json{{"type", type}, {"serverId", id}}.dump());
            }
            drain_until(subscribe_at + std::chrono::milliseconds(subscribing ? 250 : 500));
          }
        }
      });
    }
    for (auto& reader : readers) reader.join();
    const double peak = own_status_mib("VmHWM");
    const double at_end = own_status_mib("VmRSS");
    browsers.clear();
    const auto left = StormClock::now();
    std::this_thread::sleep_until(left + std::chrono::seconds(10));
    const double after = own_status_mib("VmRSS");
    state.SetIterationTime(std::chrono::duration<double>(StormClock::now() - storm_start).count());
    stop.store(true);
    printer.join();
    device_ws::stop_device_ws();
    state.counters["rss_before_mib"] = before;
    state.counters["rss_peak_mib"] = peak;
    state.counters["rss_storm_end_mib"] = at_end;
    state.counters["rss_10s_after_mib"] = after;
    state.counters["kept_after_mib"] = after - before;
    state.counters["sessions_ended_early"] = static_cast<double>(ended.load());
  }
}
BENCHMARK(BM_DeviceSessionStormMemory)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
