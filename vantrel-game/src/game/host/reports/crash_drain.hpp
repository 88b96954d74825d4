// Sending the crash and error reports that wait in the host's crash folder, once per
// host process, as soon as the host knows this device's id and the API's credentials.
// The folder is the only store of unsent reports: a file goes once its report was taken
// or refused for good, and stays for the next host process when it could not be sent.
#pragma once

#include <string>

#include "game/host/reports/shared_state.hpp"

namespace vantrel::game::host_reports {

struct CrashDrainJob {
  std::string device_id;
  ApiCredentials credentials;
};

// Body of the crash drain thread: one line per report sent or not sent.
void send_crash_reports(CrashDrainJob job);

}  // namespace vantrel::game::host_reports
