#include "supervisor/device_ws/admission/caps.hpp"

#include "supervisor/threads/process_setting.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

ProcessSetting<AdmissionCaps>& admission_caps_setting() {
  static ProcessSetting<AdmissionCaps> setting;
  return setting;
}

}  // namespace

AdmissionCaps admission_caps() { return admission_caps_setting().get(); }

void set_admission_caps(const AdmissionCaps& caps) { admission_caps_setting().set(caps); }

}  // namespace vantrel::supervisor::device_ws
