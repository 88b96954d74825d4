#include "support/device_ws/held_job.hpp"

#include <utility>

namespace vantrel::test {

DeviceWsHeldJob::DeviceWsHeldJob() = default;

DeviceWsHeldJob::~DeviceWsHeldJob() { let_end(); }

std::move_only_function<int()> DeviceWsHeldJob::job(int value) {
  return [started = started_, release = release_, token = std::move(job_token_), value] {
    started->store(true);
    release->wait();
    return value;
  };
}

std::shared_ptr<int> DeviceWsHeldJob::frame_token() { return std::move(frame_token_); }

void DeviceWsHeldJob::let_end() {
  if (released_) return;
  released_ = true;
  release_->count_down();
}

}  // namespace vantrel::test
