#include "supervisor/minecraft_fetch/http_timing.hpp"

#include <thread>

#include "supervisor/threads/process_setting.hpp"

namespace vantrel::supervisor {
namespace {

HttpTiming with_plain_sleep(HttpTiming timing) {
  if (!timing.pause) timing.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return timing;
}

ProcessSetting<HttpTiming>& http_timing_setting() {
  static ProcessSetting<HttpTiming> setting(with_plain_sleep({}));
  return setting;
}

}  // namespace

HttpTiming http_timing() { return http_timing_setting().get(); }

void set_http_timing(HttpTiming timing) { http_timing_setting().set(with_plain_sleep(std::move(timing))); }

}  // namespace vantrel::supervisor
