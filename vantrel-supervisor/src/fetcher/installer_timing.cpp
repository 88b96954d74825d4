#include "supervisor/fetcher/installer_timing.hpp"

#include <mutex>

namespace vantrel::supervisor {
namespace {

std::mutex timing_lock;  // guards timing_in_force
InstallerTiming timing_in_force;

}  // namespace

InstallerTiming installer_timing() {
  std::lock_guard guard(timing_lock);
  return timing_in_force;
}

void set_installer_timing(InstallerTiming timing) {
  std::lock_guard guard(timing_lock);
  timing_in_force = timing;
}

}  // namespace vantrel::supervisor
