#include "game/host/workers/game_leftovers.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "game/runner/folder/server_folder_claim.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;

// Far more than the folders of every server one user runs; a bigger file is not a list.
constexpr std::uint64_t kLargestGameFolderList = 1024 * 1024;

std::optional<std::string> leftover_request_text(const core::json::Value& request, const char* key) {
  if (!request.is_object()) return std::nullopt;
  const auto member = request.find(key);
  if (member == request.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::optional<fs::path> game_folder_of(std::string_view command, const core::json::Value& request) {
  const char* key = command == "start" ? "serverDir" : command == "start-minecraft" ? "workingDir" : nullptr;
  if (key == nullptr) return std::nullopt;
  const auto folder = leftover_request_text(request, key);
  if (!folder || folder->empty()) return std::nullopt;
  // The worker runs in the host's working folder, so a relative folder means the same here.
  auto resolved = runner::resolve_server_folder(*folder);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

void end_game_leftovers(const std::string& server_id, const fs::path& folder, const runner::RunProcess& worker) {
  // The worker has been collected, so its claim on the folder is free unless another run
  // holds it now; that run's record is its own, and nothing is waited for.
  if (auto ended = runner::end_game_left_in(folder, std::chrono::milliseconds(0), worker); !ended) {
    supervisor::log("Could not end what the server {} left running in {}: {}", server_id, folder.string(),
                    ended.error().message);
  }
}

void record_game_folders(const fs::path& host_folder, const std::map<std::string, ServerRecord>& servers) {
  if (host_folder.empty()) return;
  std::set<std::string> folders;
  for (const auto& [server_id, record] : servers) {
    if (record.game_folder) folders.insert(record.game_folder->native());
  }
  const fs::path list = host_folder / kGameFoldersFile;
  if (folders.empty()) {
    (void)::unlink(list.c_str());
    return;
  }
  // Each path ends with a zero byte, the one byte no path holds.
  std::string text;
  for (const auto& folder : folders) {
    text += folder;
    text.push_back('\0');
  }
  // Like the owner records it points to, it serves after a kill of this program, not of
  // the computer, so it does not wait for the disk.
  if (auto written = supervisor::write_file_atomically(
          list, text, {.rule = supervisor::FileModeRule::exactly, .mode = 0600, .durable = false});
      !written) {
    supervisor::log("Could not list the server folders in use: {}", supervisor::os_error_text(written.error()));
  }
}

void end_leftovers_of_earlier_host(const fs::path& host_folder, std::chrono::milliseconds lock_wait) {
  const fs::path list = host_folder / kGameFoldersFile;
  supervisor::remove_stale_atomic_temporaries(host_folder, list.filename().native());
  // Only the list a host renamed into place: a link there is not followed.
  auto text = supervisor::read_record_file(list, kLargestGameFolderList);
  if (!text) return;
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    // Only whole entries count: a path without its closing zero byte may be cut short.
    if (end == std::string_view::npos) break;
    const fs::path folder(std::string(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
    if (folder.empty() || !folder.is_absolute()) continue;
    const auto left =
        std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    // Its workers are gone or going, so a record whose writer still runs is not theirs.
    if (auto ended =
            runner::end_game_left_in(folder, std::chrono::duration_cast<std::chrono::milliseconds>(left), std::nullopt);
        !ended) {
      supervisor::log("Could not end what a server left running in {}: {}", folder.string(), ended.error().message);
    }
  }
  (void)::unlink(list.c_str());
}

}  // namespace vantrel::game::host
