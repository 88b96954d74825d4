#include "game/runner/server_folder_claim.hpp"

#include <unistd.h>

#include <system_error>

#include "supervisor/job/tree.hpp"
#include "supervisor/read_file.hpp"
#include "supervisor/write_file.hpp"

namespace vantrel::game::runner {

namespace fs = std::filesystem;

namespace {

RunnerError claim_failed(std::string message) { return RunnerError{RunnerErrorCode::spawn_failed, std::move(message)}; }

// Longer than any name this system makes; a record this long was not written by it.
constexpr std::size_t kLongestOwnershipName = 256;

// Only a name of one of the two forms this system gives its trees is ever acted on.
bool is_recorded_ownership_name(std::string_view name) {
  if (name.empty() || name.size() > kLongestOwnershipName) return false;
  if (!name.starts_with("VantrelGame-") && !name.starts_with("Global\\VantrelSave-")) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::expected<ServerFolderClaim, RunnerError> claim_server_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder, error)) {
    return std::unexpected(claim_failed("The server folder cannot be created."));
  }
  auto lock = supervisor::lock_runtime(folder / kServerFolderLockFile);
  if (!lock) {
    return std::unexpected(RunnerError{
        RunnerErrorCode::busy,
        "Another server run is using this server folder, or its lock cannot be taken. Stop the other run, then try "
        "again."});
  }
  return ServerFolderClaim{.folder = folder, .lock = std::move(*lock)};
}

std::expected<void, RunnerError> end_abandoned_game(const ServerFolderClaim& claim) {
  const fs::path record = claim.folder / kServerOwnerRecordFile;
  auto name = supervisor::read_whole_file(record.string());
  if (!name) return {};
  if (is_recorded_ownership_name(*name)) {
    // The folder's lock is ours, so no live run owns this tree: it is what a run that was
    // killed outright left behind, and it may still hold the game's ports.
    if (!supervisor::kill_and_wait_game_tree(*name, std::nullopt)) {
      return std::unexpected(
          claim_failed("A game server that an earlier run left in this server folder could not be stopped."));
    }
  }
  ::unlink(record.c_str());
  return {};
}

std::expected<void, RunnerError> record_game_owner(const ServerFolderClaim& claim, std::string_view ownership_name) {
  const fs::path record = claim.folder / kServerOwnerRecordFile;
  supervisor::remove_stale_atomic_temporaries(claim.folder, record.filename().native());
  // The record is for a later run after this program, not the computer, was killed: with
  // the computer, the tree it names is gone too. So it need not wait for the disk, which
  // would hold up every start.
  if (!supervisor::write_file_atomically(record, ownership_name,
                                         {.rule = supervisor::FileModeRule::exactly, .mode = 0600, .durable = false})) {
    return std::unexpected(claim_failed("The server folder cannot record the game it runs."));
  }
  return {};
}

void forget_game_owner(const ServerFolderClaim& claim) { ::unlink((claim.folder / kServerOwnerRecordFile).c_str()); }

}  // namespace vantrel::game::runner
