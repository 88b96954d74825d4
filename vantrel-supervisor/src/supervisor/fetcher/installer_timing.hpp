// The waits of a vendor installer's run, in one record so that tests can shorten them.
// The program never changes them.
#pragma once

#include <chrono>

namespace vantrel::supervisor {

struct InstallerTiming {
  // From the start until the installer must be signed in, unless its console states the
  // sign-in code's lifetime.
  std::chrono::milliseconds sign_in_limit{std::chrono::seconds(900)};
  // While downloading: the longest time without an output line and without growth of
  // the work folder.
  std::chrono::milliseconds quiet_limit{std::chrono::seconds(600)};
  // While downloading: how often the work folder is measured.
  std::chrono::milliseconds measure_every{std::chrono::seconds(150)};
};

// The timing in force (a copy).
[[nodiscard]] InstallerTiming installer_timing();
// Replaces it. For tests.
void set_installer_timing(InstallerTiming timing);

}  // namespace vantrel::supervisor
