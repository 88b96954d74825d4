#include "support/pause_recorder.hpp"

namespace vantrel::test {

PauseRecorder::PauseRecorder(void (*adjust)(supervisor::HttpTiming&)) : saved_(supervisor::http_timing()) {
  supervisor::HttpTiming timing = saved_;
  if (adjust != nullptr) adjust(timing);
  timing.pause = [this](std::chrono::milliseconds d) {
    std::lock_guard guard(lock_);
    pauses_.push_back(d);
  };
  supervisor::set_http_timing(std::move(timing));
}

PauseRecorder::~PauseRecorder() { supervisor::set_http_timing(saved_); }

std::vector<std::chrono::milliseconds> PauseRecorder::pauses() const {
  std::lock_guard guard(lock_);
  return pauses_;
}

}  // namespace vantrel::test
