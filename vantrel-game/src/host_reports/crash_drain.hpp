// Sending the crash and error reports that waited in the host's crash folder, once per
// host process, as soon as the host knows this device's id and the API's credentials.
#pragma once

#include <string>

#include "game/host_reports/host_reports.hpp"

namespace vantrel::game::host_reports {

struct CrashDrainJob {
  std::string device_id;
  ApiCredentials credentials;
};

// Body of the crash drain thread. This build does not send the reports yet: the files
// stay in the crash folder for a build that does, and one line says so.
void send_crash_reports(CrashDrainJob job);

}  // namespace vantrel::game::host_reports
