#include "supervisor/minecraft_fetch/http_timing.hpp"

#include <mutex>
#include <thread>

namespace vantrel::supervisor {
namespace {

HttpTiming with_plain_sleep(HttpTiming timing) {
  if (!timing.pause) timing.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return timing;
}

struct TimingState {
  std::mutex lock;  // guards `timing`
  HttpTiming timing = with_plain_sleep({});
};

TimingState& state() {
  static TimingState s;
  return s;
}

}  // namespace

HttpTiming http_timing() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.timing;
}

void set_http_timing(HttpTiming timing) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.timing = with_plain_sleep(std::move(timing));
}

}  // namespace vantrel::supervisor
