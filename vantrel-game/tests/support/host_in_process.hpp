// The real host loop on a thread of the test's own process, for the tests that look at the
// host from inside: what its allocator counts, or its console backend called directly.
#pragma once

#include <filesystem>
#include <optional>
#include <thread>

#include "game/host/message.hpp"

namespace vantrel::test {

class HostInProcess {
 public:
  // Starts the host in `folder` (VANTREL_HOST_DIR is set to it for this process) with
  // `worker_program` as its workers, and waits until it serves. Fails the test when it
  // does not start.
  HostInProcess(std::filesystem::path folder, std::filesystem::path worker_program);
  HostInProcess(const HostInProcess&) = delete;
  HostInProcess& operator=(const HostInProcess&) = delete;
  // Stops it as when the application goes (its servers stop) and waits for the loop.
  ~HostInProcess();

  [[nodiscard]] bool serving() const { return post_.has_value(); }
  [[nodiscard]] std::filesystem::path socket() const { return folder_ / "host.sock"; }

 private:
  std::filesystem::path folder_;
  std::optional<game::host::HostSender> post_;
  std::thread loop_;
};

}  // namespace vantrel::test
