// The fetch of one game: turns its download plan into an installed server in the game's
// runtime folder, ending every road with the build marker, so that a folder whose
// marker equals what the plan expects is not fetched again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/fetch.hpp"
#include "supervisor/fetcher/fetch_request.hpp"

namespace vantrel::supervisor {

// The whole fetch on the calling thread; returns with the first step that fails. An
// install that is already current costs nothing here: the plan says so already.
[[nodiscard]] FetchOutcome fetch_game(const core::engine::DownloadPlan& plan, const FetchRequest& request);

// Downloads one file into `folder` (a resumed part file is kept, a complete one is not
// fetched again), checks it against `sha256`, and unpacks it or places it under the
// last segment of its address. The build id is the first 12 characters of `sha256` as
// written.
[[nodiscard]] FetchOutcome fetch_artifact(const std::string& folder, std::string_view url, std::string_view sha256,
                                          std::optional<std::uint64_t> size, bool extract,
                                          std::uint32_t strip_components, const FetchRequest& request);

// The name a game is known by below the base folder: the runtime folder's last
// component, or "game" when it has none.
[[nodiscard]] std::string game_name_of(const std::string& runtime_dir);

}  // namespace vantrel::supervisor
