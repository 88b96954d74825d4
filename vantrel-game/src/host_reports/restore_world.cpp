#include "game/host_reports/restore_world.hpp"

#include <utility>

namespace vantrel::game::host_reports {

// Restores nothing yet: the waiting request goes on with the folder as it is.
void restore_world(RestoreJob job) {
  job.host.result(RestoreContinuation{std::move(job.settings), std::move(job.server_id), std::move(job.command),
                                      std::move(job.request), job.client});
}

}  // namespace vantrel::game::host_reports
