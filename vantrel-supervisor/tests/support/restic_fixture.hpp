// restic against a test REST server: the settings of one repository on it, and the few
// commands that tests of backups and restores use to put snapshots there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/restic/runner.hpp"
#include "support/rest_server.hpp"

namespace vantrel::test {

inline constexpr std::string_view test_repository_password = "correct horse battery staple";

// This computer's host name as restic's locks name it.
[[nodiscard]] std::string this_host_name();

// The real restic, the repository `name` on the server, the test password, and a cache
// folder of the caller's.
[[nodiscard]] supervisor::restic::ResticConfig rest_restic_config(const RestServer& server, std::string_view name,
                                                                  const std::filesystem::path& cache_dir);

// Runs restic with the arguments to its end; throws when it cannot start or fails.
supervisor::restic::ResticOutput restic_or_throw(const supervisor::restic::ResticConfig& config,
                                                 std::vector<std::string> args);

// Creates the repository.
void restic_init_repository(const supervisor::restic::ResticConfig& config);

// Backs the folder up (more options, such as --host, may follow) and gives the new
// snapshot's id.
[[nodiscard]] std::string restic_backup_folder(const supervisor::restic::ResticConfig& config,
                                               const std::filesystem::path& folder,
                                               std::vector<std::string> options = {});

// A stand-in for the restic program, written into `dir`: the real restic, run where no host
// name resolves and nothing can be reached, as on a computer without a network: in a
// network namespace of its own (loopback only, and down) whose names come from /etc/hosts
// alone, so that a name such as "backups.example" gives restic's own "no such host" without
// a query leaving the machine. Nothing when this machine lets no test make those namespaces.
[[nodiscard]] std::optional<std::filesystem::path> restic_without_network(const std::filesystem::path& dir);

// A folder of `files` sparse files of `total_bytes` together: large for restic to read,
// nothing on disk.
void make_sparse_folder(const std::filesystem::path& folder, std::uint64_t total_bytes, int files);

}  // namespace vantrel::test
