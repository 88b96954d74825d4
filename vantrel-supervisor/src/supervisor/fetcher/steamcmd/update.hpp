// Installing or updating a Steam game's server with steamcmd's "+app_update".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "supervisor/fetcher/fetch_request.hpp"

namespace vantrel::supervisor {

// Updates the app into `install_folder` (the runtime folder as the plan names it) and
// records the build. `platform_type` forces steamcmd's platform ("windows", "macos");
// none runs it for this computer's own.
[[nodiscard]] FetchOutcome steamcmd_app_update(const std::string& install_folder, std::uint32_t app_id,
                                               const std::optional<std::string>& build_id, bool check_every_file,
                                               const std::optional<std::string>& platform_type,
                                               const FetchRequest& request);

}  // namespace vantrel::supervisor
