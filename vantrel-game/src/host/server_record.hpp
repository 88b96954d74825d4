// The host's record of one server that has a worker: the `vantrel-game supervise` child
// that runs it, and what the host keeps about it between the worker's events.
#pragma once

#include <string>

#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

struct ServerRecord {
  std::string run_state = "starting";
  supervisor::unique_fd stdin_pipe;  // the worker's standard input; none once closed
  bool closing = false;              // nothing more is written to the worker
  bool minecraft = false;            // spawned for "start-minecraft"
};

}  // namespace vantrel::game::host
