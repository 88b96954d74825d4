#include "supervisor/fetcher/steamcmd/tarball.hpp"

#include <sys/wait.h>

#include "supervisor/children/command.hpp"

namespace vantrel::supervisor {

std::expected<void, std::string> unpack_steamcmd_tarball(const std::filesystem::path& tarball,
                                                         const std::filesystem::path& folder) {
  ChildCommand command;
  command.program = "tar";
  command.args = {"-xzf", tarball.string(), "-C", folder.string(), "--no-same-owner"};
  command.stdin_mode = Stdio::null;
  const std::string cannot_run = "Vantrel could not run tar to unpack Steam's downloader.";
  auto child = spawn_child(std::move(command));
  if (!child) return std::unexpected(cannot_run);
  auto status = child->handle->wait();
  if (!status) return std::unexpected(cannot_run);
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected("Steam's downloader did not arrive in one piece. Trying again usually fixes this.");
  }
  return {};
}

}  // namespace vantrel::supervisor
