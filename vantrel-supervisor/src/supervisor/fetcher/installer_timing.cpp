#include "supervisor/fetcher/installer_timing.hpp"

#include "supervisor/threads/process_setting.hpp"

namespace vantrel::supervisor {
namespace {

ProcessSetting<InstallerTiming>& installer_timing_setting() {
  static ProcessSetting<InstallerTiming> setting;
  return setting;
}

}  // namespace

InstallerTiming installer_timing() { return installer_timing_setting().get(); }

void set_installer_timing(InstallerTiming timing) { installer_timing_setting().set(timing); }

}  // namespace vantrel::supervisor
