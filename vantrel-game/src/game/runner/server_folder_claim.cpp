#include "game/runner/server_folder_claim.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/read_file.hpp"
#include "supervisor/write_file.hpp"

namespace vantrel::game::runner {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

RunnerError claim_failed(std::string message) { return RunnerError{RunnerErrorCode::spawn_failed, std::move(message)}; }

// Longer than any name this system makes; a record this long was not written by it.
constexpr std::size_t kLongestOwnershipName = 256;
// Far more than a record of the longest name takes; a bigger file is not one.
constexpr std::uint64_t kLargestOwnerRecord = 4096;
constexpr auto kClaimRetryPause = std::chrono::milliseconds(50);

constexpr json::Shape<ServerOwnerRecord, 3> kOwnerRecordShape{
    "struct ServerOwnerRecord",
    "struct ServerOwnerRecord with 3 elements",
    {{
        json::field<&ServerOwnerRecord::owner>("owner", json::Presence::required),
        json::field<&ServerOwnerRecord::device>("device", json::Presence::required),
        json::field<&ServerOwnerRecord::inode>("inode", json::Presence::required),
    }},
};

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

json::Status read_value(const json::Node& node, ServerOwnerRecord& out, json::ReadContext& ctx) {
  if (node.kind != json::Node::Kind::object) {
    return std::unexpected(json::invalid_type(node, kOwnerRecordShape.expected));
  }
  return json::read_record(node, out, kOwnerRecordShape, ctx);
}

void write_value(json::Node& out, const ServerOwnerRecord& record) {
  json::write_record(out, record, kOwnerRecordShape);
}

std::string write_owner_record_text(const ServerOwnerRecord& record) {
  return json::write_compact(json::to_node_typed(record));
}

std::optional<ServerOwnerRecord> read_owner_record_text(std::string_view text) {
  auto record = json::read_from_text<ServerOwnerRecord>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<ServerFolderClaim, RunnerError> claim_server_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  struct stat status {};
  if (error || ::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::unexpected(claim_failed("The server folder cannot be created."));
  }
  auto lock = supervisor::lock_runtime(folder / kServerFolderLockFile);
  if (!lock) {
    return std::unexpected(RunnerError{
        RunnerErrorCode::busy,
        "Another server run is using this server folder, or its lock cannot be taken. Stop the other run, then try "
        "again."});
  }
  return ServerFolderClaim{.folder = folder,
                           .lock = std::move(*lock),
                           .device = static_cast<std::uint64_t>(status.st_dev),
                           .inode = static_cast<std::uint64_t>(status.st_ino)};
}

std::expected<void, RunnerError> end_abandoned_game(const ServerFolderClaim& claim) {
  const fs::path path = claim.folder / kServerOwnerRecordFile;
  auto text = supervisor::read_file_within(path.string(), kLargestOwnerRecord);
  if (!text) return {};
  // A record of another folder came with a copy of it, and its tree may well be the
  // server still running in the original: it is never this run's to end. A bare name of
  // an earlier build cannot tell where it was written, so it is treated the same way.
  const auto record = read_owner_record_text(*text);
  if (record && record->device == claim.device && record->inode == claim.inode &&
      is_recorded_ownership_name(record->owner)) {
    // The folder's lock is ours, so no live run owns this tree: it is what a run that was
    // killed outright left behind, and it may still hold the game's ports.
    if (!supervisor::kill_and_wait_game_tree(record->owner, std::nullopt)) {
      return std::unexpected(
          claim_failed("A game server that an earlier run left in this server folder could not be stopped."));
    }
  }
  ::unlink(path.c_str());
  return {};
}

std::expected<void, RunnerError> end_game_left_in(const fs::path& folder, std::chrono::milliseconds lock_wait) {
  // Without a record there is nothing to end, and nothing is made in the folder.
  struct stat status {};
  if (::lstat((folder / kServerOwnerRecordFile).c_str(), &status) != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  while (true) {
    auto claim = claim_server_folder(folder);
    if (claim) return end_abandoned_game(*claim);
    if (claim.error().code != RunnerErrorCode::busy || std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(kClaimRetryPause);
  }
}

std::expected<void, RunnerError> record_game_owner(const ServerFolderClaim& claim, std::string_view ownership_name) {
  const fs::path record = claim.folder / kServerOwnerRecordFile;
  supervisor::remove_stale_atomic_temporaries(claim.folder, record.filename().native());
  const std::string text = write_owner_record_text(
      ServerOwnerRecord{.owner = std::string(ownership_name), .device = claim.device, .inode = claim.inode});
  // The record is for a later run after this program, not the computer, was killed: with
  // the computer, the tree it names is gone too. So it need not wait for the disk, which
  // would hold up every start.
  if (!supervisor::write_file_atomically(record, text,
                                         {.rule = supervisor::FileModeRule::exactly, .mode = 0600, .durable = false})) {
    return std::unexpected(claim_failed("The server folder cannot record the game it runs."));
  }
  return {};
}

void forget_game_owner(const ServerFolderClaim& claim) { ::unlink((claim.folder / kServerOwnerRecordFile).c_str()); }

}  // namespace vantrel::game::runner
