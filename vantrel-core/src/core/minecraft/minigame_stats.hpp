// A minigame's statistics as its plugin writes them to the console: "[VANTREL:STATS] "
// and a JSON object, right after the server's own line prefix.
#pragma once

#include <optional>
#include <string_view>

#include "core/reporting/request.hpp"

namespace vantrel::core::minecraft {

// The POST to "/api/minigame/stats/" that delivers the report, with `match` made
// "<server id>:<match>" and `server` the server id; nothing when the line is no report
// (a chat line among them).
[[nodiscard]] std::optional<reporting::Request> minigame_stats_request(std::string_view server_id,
                                                                       std::string_view line);

}  // namespace vantrel::core::minecraft
