#include "game/runner/folder/server_folder_claim.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/job/process_start.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::runner {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

RunnerError claim_failed(std::string message) { return RunnerError{RunnerErrorCode::spawn_failed, std::move(message)}; }

RunnerError folder_busy() {
  return RunnerError{
      RunnerErrorCode::busy,
      "Another server run is using this server folder, or its lock cannot be taken. Stop the other run, then try "
      "again."};
}

// The sentence for something other than a regular file at one of the folder's own files.
std::optional<std::string> not_a_record_file(const fs::path& path) {
  return supervisor::not_regular_file_sentence(path, "server folder");
}

// Longer than any name this system makes; a record this long was not written by it.
constexpr std::size_t kLongestOwnershipName = 256;
// Far more than a record of the longest name takes; a bigger file is not one.
constexpr std::uint64_t kLargestOwnerRecord = 4096;
constexpr auto kClaimRetryPause = std::chrono::milliseconds(50);

constexpr json::Shape<ServerOwnerRecord, 7> kOwnerRecordShape{
    "struct ServerOwnerRecord",
    "struct ServerOwnerRecord with 3 elements",
    {{
        json::field<&ServerOwnerRecord::owner>("owner", json::Presence::required),
        json::field<&ServerOwnerRecord::device>("device", json::Presence::required),
        json::field<&ServerOwnerRecord::inode>("inode", json::Presence::required),
        json::field<&ServerOwnerRecord::pid, json::WriteRule::skip_none>("pid"),
        json::field<&ServerOwnerRecord::start, json::WriteRule::skip_none>("start"),
        json::field<&ServerOwnerRecord::game, json::WriteRule::skip_none>("game"),
        json::field<&ServerOwnerRecord::game_start, json::WriteRule::skip_none>("gameStart"),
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

// The run that wrote the record has ended: its writer is gone, or is on its way out (its
// lock may be free a moment before it has exited). A process that cannot be looked at but
// still exists is taken as running, so that nothing it may own is ended.
bool writer_has_ended(const RunProcess& writer) {
  // This process runs one server at a time, and the claim is held now: a record it wrote
  // is an earlier run's.
  if (writer.pid == this_run_process().pid) return true;
  const auto process = supervisor::read_process_start(static_cast<pid_t>(writer.pid));
  if (!process) return ::kill(static_cast<pid_t>(writer.pid), 0) != 0 && errno == ESRCH;
  return process->ticks != writer.start || process->ended || process->exiting;
}

// The process group of the recorded game, which it leads. The game dies with the run that
// started it (its parent-death signal), and while the kernel frees its memory it shows its
// environment no longer, but still holds its ports; only its group still tells it apart.
// None without a game on record, or once the game's pid names another process: the game,
// and with it the group, has long gone then.
std::optional<std::int32_t> recorded_game_group(const ServerOwnerRecord& record) {
  if (!record.game || !record.game_start || *record.game == 0 ||
      *record.game > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  const auto process = supervisor::read_process_start(static_cast<pid_t>(*record.game));
  if (process && process->ticks != *record.game_start) return std::nullopt;
  return static_cast<std::int32_t>(*record.game);
}

// The folder's record, acted on under its claim. With `only`, a record that process did
// not write is left alone. False, and the record left, when it names a run still live.
std::expected<bool, RunnerError> end_recorded_game(const ServerFolderClaim& claim, const RunProcess* only) {
  const fs::path path = claim.folder / kServerOwnerRecordFile;
  // A link there is not followed: a record is only ever the file this program renamed into
  // place. Anything but a regular file counts as no record, and the run's own replaces it.
  auto text = supervisor::read_record_file(path, kLargestOwnerRecord);
  if (!text) return true;
  // A record of another folder came with a copy of it, and its tree may well be the
  // server still running in the original: it is never this run's to end. A bare name of
  // an earlier build cannot tell where it was written, so it is treated the same way.
  const auto record = read_owner_record_text(*text);
  const bool here = record && record->device == claim.device && record->inode == claim.inode &&
                    is_recorded_ownership_name(record->owner);
  // A plain value beside a flag rather than an optional, which GCC 12 takes for unset
  // once it is inlined.
  const bool writer_named = record && record->pid && record->start;
  const RunProcess writer = writer_named ? RunProcess{*record->pid, *record->start} : RunProcess{};
  if (only != nullptr) {
    if (!here || !writer_named || writer != *only) return true;
  } else if (here && writer_named && !writer_has_ended(writer)) {
    return false;
  }
  // No live run owns this tree: it is what a run that was killed outright left behind,
  // and it may still hold the game's ports.
  if (here && !supervisor::kill_and_wait_game_tree(record->owner, recorded_game_group(*record))) {
    return std::unexpected(
        claim_failed("A game server that an earlier run left in this server folder could not be stopped."));
  }
  ::unlink(path.c_str());
  return true;
}

// The record of the tree `ownership_name`, written by this process, whole or not at all.
std::expected<void, int> write_owner_record(const ServerFolderClaim& claim, std::string_view ownership_name,
                                            std::optional<RunProcess> game) {
  const RunProcess self = this_run_process();
  const ServerOwnerRecord owner{.owner = std::string(ownership_name),
                                .device = claim.device,
                                .inode = claim.inode,
                                .pid = self.pid,
                                .start = self.start,
                                .game = game ? std::optional(game->pid) : std::nullopt,
                                .game_start = game ? std::optional(game->start) : std::nullopt};
  // The record is for a later run after this program, not the computer, was killed: with
  // the computer, the tree it names is gone too. So it need not wait for the disk, which
  // would hold up every start.
  return supervisor::write_file_atomically(claim.folder / kServerOwnerRecordFile, write_owner_record_text(owner),
                                           {.rule = supervisor::FileModeRule::exactly, .mode = 0600, .durable = false});
}

}  // namespace

RunProcess this_run_process() {
  // Read once: the process's own start never changes.
  static const RunProcess self = [] {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    return RunProcess{pid, run_process_of(pid).value_or(RunProcess{pid, 0}).start};
  }();
  return self;
}

std::optional<RunProcess> run_process_of(std::uint32_t pid) {
  const auto process = supervisor::read_process_start(static_cast<pid_t>(pid));
  if (!process || process->ended || process->exiting) return std::nullopt;
  return RunProcess{pid, process->ticks};
}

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
  if (!record || record->pid.has_value() != record->start.has_value() ||
      record->game.has_value() != record->game_start.has_value()) {
    return std::nullopt;
  }
  return std::move(*record);
}

std::expected<ServerFolderClaim, RunnerError> claim_server_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  struct stat status {};
  if (error || ::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::unexpected(claim_failed("The server folder cannot be created."));
  }
  const fs::path lock_path = folder / kServerFolderLockFile;
  auto lock = supervisor::lock_runtime(lock_path);
  if (!lock) {
    // Not another run's lock at all: a lock file is never replaced (a run may hold it), so
    // the user is told what stands in its place.
    if (auto sentence = not_a_record_file(lock_path)) return std::unexpected(claim_failed(std::move(*sentence)));
    return std::unexpected(folder_busy());
  }
  return ServerFolderClaim{.folder = folder,
                           .lock = std::move(*lock),
                           .device = static_cast<std::uint64_t>(status.st_dev),
                           .inode = static_cast<std::uint64_t>(status.st_ino)};
}

std::expected<void, RunnerError> end_abandoned_game(const ServerFolderClaim& claim) {
  // A folder at the record's name may hold someone's files, so the run's record cannot be
  // renamed over it: the start is refused before anything else is done.
  const fs::path record = claim.folder / kServerOwnerRecordFile;
  struct stat status {};
  if (::lstat(record.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    if (auto sentence = not_a_record_file(record)) return std::unexpected(claim_failed(std::move(*sentence)));
  }
  auto ended = end_recorded_game(claim, nullptr);
  if (!ended) return std::unexpected(std::move(ended.error()));
  // The lock file was replaced under a run that still serves from this folder.
  if (!*ended) return std::unexpected(folder_busy());
  return {};
}

std::expected<void, RunnerError> end_game_left_in(const fs::path& folder, std::chrono::milliseconds lock_wait,
                                                  std::optional<RunProcess> writer) {
  // Without a record there is nothing to end, and nothing is made in the folder.
  struct stat status {};
  if (::lstat((folder / kServerOwnerRecordFile).c_str(), &status) != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  while (true) {
    auto claim = claim_server_folder(folder);
    if (claim) {
      auto ended = end_recorded_game(*claim, writer ? &*writer : nullptr);
      if (!ended) return std::unexpected(std::move(ended.error()));
      return {};
    }
    if (claim.error().code != RunnerErrorCode::busy || std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(kClaimRetryPause);
  }
}

std::expected<void, RunnerError> record_game_owner(const ServerFolderClaim& claim, std::string_view ownership_name) {
  supervisor::remove_stale_atomic_temporaries(claim.folder, kServerOwnerRecordFile);
  if (!write_owner_record(claim, ownership_name, std::nullopt)) {
    if (auto sentence = not_a_record_file(claim.folder / kServerOwnerRecordFile)) {
      return std::unexpected(claim_failed(std::move(*sentence)));
    }
    return std::unexpected(claim_failed("The server folder cannot record the game it runs."));
  }
  return {};
}

void record_game_started(const ServerFolderClaim& claim, std::string_view ownership_name, std::uint32_t game_pid) {
  // A game that has already ended leaves nothing to wait for.
  const auto game = run_process_of(game_pid);
  if (!game) return;
  if (auto written = write_owner_record(claim, ownership_name, game); !written) {
    supervisor::log("Could not record the game started in {}: {}", claim.folder.string(),
                    supervisor::os_error_text(written.error()));
  }
}

void forget_game_owner(const ServerFolderClaim& claim) { ::unlink((claim.folder / kServerOwnerRecordFile).c_str()); }

}  // namespace vantrel::game::runner
