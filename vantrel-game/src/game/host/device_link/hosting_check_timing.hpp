// The two waits of the question "who hosts this server?": after a worker reports that a
// tunnel keeps failing its handshake, and after a question that got no answer. Kept in one
// record so that tests can shorten them; the program never changes them.
#pragma once

#include <chrono>

namespace vantrel::game::host {

struct HostingCheckTiming {
  std::chrono::milliseconds after_handshake_failure{std::chrono::seconds(15)};
  std::chrono::milliseconds after_no_answer{std::chrono::seconds(15)};
};

// The timing in force (a copy).
[[nodiscard]] HostingCheckTiming hosting_check_timing();
// Replaces it. For tests.
void set_hosting_check_timing(HostingCheckTiming timing);

}  // namespace vantrel::game::host
