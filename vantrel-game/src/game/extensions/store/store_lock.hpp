// The sign-in store's lock: an advisory flock on the store folder's ".lock" file. It is the
// one lock shared between processes: the workers starting servers of one game and whoever
// answers that game's sign-in status or sign-out. Each take opens the file anew, so two
// threads of one process exclude each other too.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "game/runner/runner_error.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::extensions {

// extension_failed: the store folder, a record in it or a server's extension record could
// not be written or removed.
inline constexpr std::string_view kSignInSaveFailed =
    "Vantrel could not save this game's sign-in on this computer. Check that there is free disk space, then try "
    "again.";

[[nodiscard]] runner::RunnerError sign_in_save_failed();

// The lock, held while this lives; dropping it closes the file, which releases it.
struct StoreLock {
  supervisor::unique_fd file;
};

// Creates the folder (and its parents) and ".lock" when missing, then waits up to 10 s for
// the lock in 20 ms steps. Errors: the save error when the folder or file cannot be made;
// "Another server is using this game's sign-in right now. Try again in a moment." when the
// wait ends or flock fails otherwise.
[[nodiscard]] std::expected<StoreLock, runner::RunnerError> store_lock(const std::filesystem::path& folder);

}  // namespace vantrel::game::extensions
