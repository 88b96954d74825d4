// What the scripted worker program (tests/programs/scripted_host) writes down: every line
// the host sent one of its workers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {

// The lines the scripted workers received, in order, leaving out the status requests the
// host sends a worker that is slow to start (a loaded machine makes them), which are not
// the host's answer to anything a test sent.
[[nodiscard]] std::vector<std::string> scripted_worker_requests(const std::filesystem::path& log);

}  // namespace vantrel::test
