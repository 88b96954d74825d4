// A client instance built from a Modrinth modpack: which Minecraft version and
// loader the pack needs, and the instance brought in line with it (its client
// files checked and downloaded from the hosts Modrinth allows, stale files
// pruned from the mods folders it fills, its override files copied). Nothing
// the pack names is written outside the instance folder, and no link there is
// written through.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/minecraft/planner_records.hpp"
#include "game/minecraft_client/install_options.hpp"

namespace vantrel::game::minecraft_client {

using core::minecraft::ModpackRequirements;

struct ModpackFileJob {
  std::filesystem::path target; // inside the instance folder
  core::json::Value entry;      // the index's file entry
};

struct OverrideFile {
  std::string entryName;
  std::filesystem::path target; // inside the instance folder
};

// What the check workers share.
struct ModpackCheckRun {
  std::mutex jobs_lock; // guards jobs
  std::vector<ModpackFileJob> jobs;
  std::mutex error_lock; // guards error
  std::optional<std::string> error;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> downloaded{0};
};

// The Minecraft version and the loader (first non-empty of fabric-loader,
// quilt-loader, neoforge, forge; else "vanilla") of a modpack index.
[[nodiscard]] std::expected<ModpackRequirements, std::string>
modpack_requirements(const core::json::Value &index);

// Obtains the pack through base/modpacks and reads what it needs.
[[nodiscard]] std::expected<ModpackRequirements, std::string>
resolve_client_modpack(std::string_view modpack,
                       const std::filesystem::path &base,
                       const ProgressContext &status);

// False only for an entry whose env.client is "unsupported".
[[nodiscard]] bool modpack_file_for_client(const core::json::Value &entry);

// The override an archive entry stands for: "overrides/" or "client-overrides/"
// and a relative path that stays inside the instance.
[[nodiscard]] std::optional<OverrideFile>
modpack_override_file(std::string_view entry_name,
                      const std::filesystem::path &instance);

// Brings the instance in line with the pack; see the file comment.
[[nodiscard]] std::expected<ModpackRequirements, std::string>
install_client_modpack(std::string_view modpack,
                       const std::filesystem::path &instance,
                       const std::filesystem::path &base,
                       const ProgressContext &status);

// Runs min(max(jobs, 1), 10) workers over the run while reporting "Checking
// modpack files".
void check_modpack_files(ModpackCheckRun &run, std::uint64_t total,
                         const ProgressContext &status);

// One worker: checks or downloads jobs taken from the end of the list.
void download_modpack_files_worker(ModpackCheckRun &run);

} // namespace vantrel::game::minecraft_client
