#include "game/runner/job/job_end_hold.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "supervisor/process/env_text.hpp"

namespace vantrel::game::runner {
namespace {

// A test that forgets its hold file does not keep the worker for ever.
constexpr auto kLongestJobEndHold = std::chrono::minutes(1);
constexpr auto kJobEndHoldLook = std::chrono::milliseconds(10);

}  // namespace

void hold_job_end() {
  const auto file = supervisor::env_text(kJobEndHoldVariable);
  if (!file || file->empty()) return;
  const auto until = std::chrono::steady_clock::now() + kLongestJobEndHold;
  struct stat status {};
  while (::lstat(file->c_str(), &status) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kJobEndHoldLook);
  }
}

}  // namespace vantrel::game::runner
