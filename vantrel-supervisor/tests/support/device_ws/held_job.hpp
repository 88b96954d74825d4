// A blocking job for the tests of the device WebSocket runtime: it runs until the test lets
// it end, and the test can tell whether the job, and the frame of the task that awaits it,
// are still held by anyone.
#pragma once

#include <atomic>
#include <functional>
#include <latch>
#include <memory>

namespace vantrel::test {

class DeviceWsHeldJob {
 public:
  DeviceWsHeldJob();
  // Lets the job end, so that it never waits past the test.
  ~DeviceWsHeldJob();
  DeviceWsHeldJob(const DeviceWsHeldJob&) = delete;
  DeviceWsHeldJob& operator=(const DeviceWsHeldJob&) = delete;

  // The job: says it started, waits to be let end, gives `value`. Taken once.
  [[nodiscard]] std::move_only_function<int()> job(int value);
  // A token for a parameter of the awaiting task, which its frame then holds. Taken once.
  [[nodiscard]] std::shared_ptr<int> frame_token();

  [[nodiscard]] bool started() const { return started_->load(); }
  void let_end();
  // False once the job's thread has let go of the job: it has returned, and handed its
  // end to the runtime.
  [[nodiscard]] bool job_held() const { return !job_alive_.expired(); }
  // False once the awaiting task's frame is gone.
  [[nodiscard]] bool frame_held() const { return !frame_alive_.expired(); }

 private:
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::latch> release_ = std::make_shared<std::latch>(1);
  bool released_ = false;
  std::shared_ptr<int> job_token_ = std::make_shared<int>(0);
  std::shared_ptr<int> frame_token_ = std::make_shared<int>(0);
  std::weak_ptr<int> job_alive_ = job_token_;
  std::weak_ptr<int> frame_alive_ = frame_token_;
};

}  // namespace vantrel::test
