#include "game/host/device_link/hosting_check_timing.hpp"

#include "supervisor/threads/process_setting.hpp"

namespace vantrel::game::host {
namespace {

supervisor::ProcessSetting<HostingCheckTiming>& hosting_check_timing_setting() {
  static supervisor::ProcessSetting<HostingCheckTiming> setting;
  return setting;
}

}  // namespace

HostingCheckTiming hosting_check_timing() { return hosting_check_timing_setting().get(); }

void set_hosting_check_timing(HostingCheckTiming timing) { hosting_check_timing_setting().set(timing); }

}  // namespace vantrel::game::host
