#include "game/minecraft/client/client_mods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "core/json/value.hpp"
#include "core/minecraft/mods/matching_jar_name.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/client/atomic_part_write.hpp"
#include "game/minecraft/client/checked_download.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/minecraft/client/job_pool.hpp"
#include "supervisor/fetcher/digest.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kModDownloadWorkers = 10;

bool is_mod_file_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\") == std::string_view::npos;
}

bool ends_in_jar_any_case(std::string_view name) {
  return name.size() >= 4 && core::unicode::equals_ascii_ignore_case(name.substr(name.size() - 4), ".jar");
}

// Whether the file at `path` is the mod: no digest trusts any entry there
// unread.
bool mod_file_present(const fs::path &path, const std::optional<std::string> &sha1) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return false;
  if (!sha1) return true;
  const auto digest = supervisor::file_digest_hex(path, supervisor::DigestKind::sha1);
  return digest && core::unicode::equals_ascii_ignore_case(*digest, *sha1);
}

// Entry names of the folder as UTF-8 (other bytes replaced); empty when it
// cannot be listed.
std::vector<std::string> list_mods_folder_names(const fs::path &folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(core::unicode::to_valid_utf8(it->path().filename().native()));
  }
  if (error) names.clear();
  return names;
}

}  // namespace

std::expected<void, std::string> download_mods_parallel(const fs::path &mods_folder, const std::vector<ModFile> &mods,
                                                        const ProgressContext &progress,
                                                        const std::function<bool()> &cancel) {
  // Each one a mod to fetch into its path.
  std::vector<std::pair<const ModFile *, fs::path>> jobs;
  for (const ModFile &mod : mods) {
    if (!is_mod_file_name(mod.filename))
      return std::unexpected(fmt::format("{} is not a mod's file name.", mod.filename));
    fs::path path = mods_folder / mod.filename;
    if (mod_file_present(path, mod.sha1)) continue;
    const bool planned = std::any_of(jobs.begin(), jobs.end(), [&](const auto &job) { return job.second == path; });
    if (planned) continue;
    jobs.emplace_back(&mod, std::move(path));
  }
  if (jobs.empty()) return {};

  const auto failed = run_job_pool(
      jobs.size(), std::min(jobs.size(), kModDownloadWorkers), "client-mods", JobFailure::stops_run,
      [&jobs](std::size_t index, const std::function<bool()> &stopped) -> std::optional<std::string> {
        const auto &[mod, path] = jobs[index];
        auto downloaded = download_checked(mod->url, path, mod->sha1, stopped);
        if (!downloaded) return std::move(downloaded.error());
        return std::nullopt;
      },
      JobReport{"Downloading", "mods", progress, cancel});

  if (!failed.empty()) return std::unexpected(failed.front().second);
  if (cancel()) return std::unexpected(std::string("The install was cancelled."));
  return {};
}

std::expected<std::vector<ResolvedMod>, std::string> sync_client_mods(const fs::path &instance,
                                                                      const std::vector<ModFile> &requested,
                                                                      const ProgressContext &progress) {
  const fs::path mods_folder = instance / "mods";
  const fs::path manifest_path = instance / kModsManifestName;
  // Only a missing manifest means "take over the folder"; guessing on one that
  // cannot be read would delete the player's own jars.
  auto loaded = load_mods_manifest(manifest_path);
  if (!loaded) {
    return std::unexpected(
        fmt::format("The mods manifest {} cannot be read "
                    "({}); nothing in mods/ was changed.",
                    manifest_path.string(), loaded.error()));
  }
  const std::optional<ModsMeta> &manifest = *loaded;

  const std::vector<std::string> listed = list_mods_folder_names(mods_folder);
  std::vector<std::string> previously_managed;
  if (manifest) {
    previously_managed = manifest->managed;
  } else {
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(previously_managed),
                 [](const std::string &name) { return ends_in_jar_any_case(name); });
  }

  const std::string digest = mod_set_digest(requested);
  std::map<std::string, ModFile> in_force;
  if (manifest && manifest->resolvedSetHash == digest) in_force = manifest->substitutions;

  std::vector<ModFile> effective;
  effective.reserve(requested.size());
  for (const ModFile &mod : requested) {
    const auto substitute = in_force.find(mod.url);
    effective.push_back(substitute != in_force.end() ? substitute->second : mod);
  }
  std::vector<std::string> managed;
  for (const ModFile &mod : effective) managed.push_back(mod.filename);

  // Jars the launcher placed earlier that the request no longer names; a jar
  // the player added after the manifest was written is never among them.
  const std::unordered_set<std::string> wanted(managed.begin(), managed.end());
  const std::unordered_set<std::string> placed(previously_managed.begin(), previously_managed.end());
  std::vector<std::string> to_remove;
  auto cursor = core::minecraft::name_list_cursor(listed);
  while (auto name = core::minecraft::next_matching_jar_name(cursor, wanted, placed))
    to_remove.push_back(std::move(*name));

  auto downloaded = download_mods_parallel(mods_folder, effective, progress, [] { return install_never_cancelled(); });
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));

  for (const std::string &name : to_remove) {
    std::error_code error;
    if (fs::remove(mods_folder / name, error) && !error) {
      progress(fmt::format("Removed {}, no longer in the server's mods.", name));
    }
  }

  const ModsMeta written{.managed = managed, .resolvedSetHash = digest, .substitutions = in_force};
  if (auto stored = write_file_atomic_part(manifest_path, write_mods_meta_json(written)); !stored) {
    return std::unexpected(std::move(stored.error()));
  }

  std::vector<ResolvedMod> resolved;
  resolved.reserve(requested.size());
  for (std::size_t i = 0; i < requested.size(); ++i) resolved.push_back(ResolvedMod{effective[i], requested[i].url});
  return resolved;
}

std::expected<void, std::string> download_client_mods(const fs::path &instance, const std::vector<ModFile> &mods) {
  return download_mods_parallel(
      instance / "mods", mods, [](std::string_view) {}, [] { return install_never_cancelled(); });
}

void exclude_pack_mods(const fs::path &instance, const std::vector<std::string> &names,
                       const ProgressContext &progress) {
  for (const std::string &name : names) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
      progress(fmt::format("Not excluding {}: not a file name in mods/.", core::json::quoted_literal(name)));
      continue;
    }
    const fs::path path = instance / "mods" / name;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      (void)fs::remove_all(path, error);
    } else {
      (void)fs::remove(path, error);
    }
    if (error) {
      progress(fmt::format("Could not exclude the pack's {}: {}", name, error.message()));
    } else {
      progress(fmt::format("Excluded the pack's {}.", name));
    }
  }
}

}  // namespace vantrel::game::minecraft_client
