#include "game/minecraft/client/client_modpack.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <system_error>

#include "core/json/lookup.hpp"
#include "core/minecraft/mods/modrinth_address.hpp"
#include "core/minecraft/mods/modrinth_hosts.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/client/atomic_part_write.hpp"
#include "game/minecraft/client/checked_download.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/minecraft/client/job_pool.hpp"
#include "game/minecraft/modpack/modpack_archive.hpp"
#include "supervisor/fetcher/digest.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

constexpr std::size_t kModpackCheckWorkers = 10;

// The parts of a path the pack names, or none when it would leave the folder it
// is relative to (a leading "/", a leading "." part, a ".." part). Empty parts
// and later "." parts are dropped.
std::optional<std::vector<std::string>> modpack_relative_parts(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  bool first = true;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    if (part == "..") return std::nullopt;
    if (part == "." && first) return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

fs::path join_modpack_parts(const fs::path &instance, const std::vector<std::string> &parts) {
  fs::path target = instance;
  for (const std::string &part : parts) target /= part;
  return target;
}

// Whether `folder`, with every link that exists followed, is the instance or
// inside it.
bool modpack_folder_inside(const fs::path &folder, const fs::path &resolved_instance) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(folder, error);
  if (error) return false;
  auto part = resolved.begin();
  for (const fs::path &instance_part : resolved_instance) {
    if (part == resolved.end() || *part != instance_part) return false;
    ++part;
  }
  return true;
}

std::string modpack_path_key(const fs::path &path) { return core::unicode::to_valid_utf8(path.native()); }

bool modpack_entry_is_link(const fs::path &path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

std::expected<void, std::string> modpack_make_folder(const fs::path &folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("{}: {}", folder.string(), error.message()));
  return {};
}

// The entry's bytes; none when it cannot be opened, an error when reading it
// fails.
std::expected<std::optional<std::string>, std::string> read_modpack_entry(::zip *archive, zip_uint64_t index) {
  zip_file_t *entry = zip_fopen_index(archive, index, 0);
  if (entry == nullptr) return std::optional<std::string>{};
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
    if (got < 0) {
      std::string failure = zip_file_strerror(entry);
      zip_fclose(entry);
      return std::unexpected(std::move(failure));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  zip_fclose(entry);
  return std::optional<std::string>(std::move(bytes));
}

std::expected<ObtainedModpack, std::string> obtain_client_modpack(std::string_view modpack, const fs::path &base,
                                                                  const ProgressContext &status) {
  protocol::ModpackRequest request;
  request.modpack = std::string(modpack);
  request.cache_dir = base / "modpacks";
  auto path = minecraft_modpack::obtain_modpack_archive(
      request, [&status](std::string_view line) { status(line); }, [] { return install_never_cancelled(); });
  if (!path) return std::unexpected(std::move(path.error()));
  auto archive = minecraft_modpack::open_mrpack_archive(*path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  auto index = minecraft_modpack::read_modrinth_index(*archive);
  if (!index) return std::unexpected(std::move(index.error()));
  return ObtainedModpack{std::move(*archive), std::move(*index)};
}

std::optional<std::string> modpack_expected_sha1(const Value &entry) {
  const Value *hashes = core::json::find_object(entry, "hashes");
  if (hashes == nullptr) return std::nullopt;
  const Value *sha1 = core::json::find_member(*hashes, "sha1");
  if (sha1 == nullptr || !sha1->is_string()) return std::nullopt;
  return sha1->get<std::string>();
}

std::vector<std::string> modpack_allowed_downloads(const Value &entry) {
  std::vector<std::string> allowed;
  const Value *downloads = core::json::find_array(entry, "downloads");
  if (downloads == nullptr) return allowed;
  for (const Value &address : *downloads) {
    if (!address.is_string()) continue;
    const std::string &text = address.get_ref<const std::string &>();
    if (!core::minecraft::is_https_url(text)) continue;
    const auto host = core::minecraft::url_host(text);
    if (host && core::minecraft::is_allowed_download_host(*host)) allowed.push_back(text);
  }
  return allowed;
}

// One job; the error text when it failed. `downloaded` counts the files that
// were fetched rather than found intact.
std::optional<std::string> check_one_modpack_file(const ModpackFileJob &job, std::atomic<std::uint64_t> &downloaded,
                                                  const std::function<bool()> &stopped) {
  const auto sha1 = modpack_expected_sha1(job.entry);
  if (!sha1)
    return std::string(
        "The modpack does not say what one of its files should "
        "be, so it was not installed.");
  std::error_code error;
  // A link at the target is never taken for the file: the download replaces it.
  if (fs::exists(fs::symlink_status(job.target, error)) && !modpack_entry_is_link(job.target)) {
    const auto digest = supervisor::file_digest_hex(job.target, supervisor::DigestKind::sha1);
    if (digest && core::unicode::equals_ascii_ignore_case(*digest, *sha1)) return std::nullopt;
  }
  const std::vector<std::string> addresses = modpack_allowed_downloads(job.entry);
  if (addresses.empty())
    return std::string(
        "The modpack lists no download for a file from a place "
        "Modrinth allows.");
  std::string last_failure;
  for (const std::string &address : addresses) {
    auto fetched = download_checked(address, job.target, sha1, stopped);
    if (fetched) {
      downloaded.fetch_add(1);
      return std::nullopt;
    }
    last_failure = std::move(fetched.error());
  }
  return last_failure;
}

}  // namespace

std::expected<ModpackRequirements, std::string> modpack_requirements(const Value &index) {
  const Value *dependencies = core::json::find_object(index, "dependencies");
  const std::string *minecraft = dependencies ? core::json::find_string(*dependencies, "minecraft") : nullptr;
  if (minecraft == nullptr || minecraft->empty()) {
    return std::unexpected(std::string("The modpack names no Minecraft version."));
  }
  ModpackRequirements requirements{.loader = "vanilla", .mc_version = *minecraft, .loader_version = std::nullopt};
  constexpr std::pair<std::string_view, std::string_view> kLoaderKeys[] = {
      {"fabric-loader", "fabric"}, {"quilt-loader", "quilt"}, {"neoforge", "neoforge"}, {"forge", "forge"}};
  for (const auto &[key, loader] : kLoaderKeys) {
    const std::string *version = core::json::find_string(*dependencies, key);
    if (version != nullptr && !version->empty()) {
      requirements.loader = std::string(loader);
      requirements.loader_version = *version;
      break;
    }
  }
  return requirements;
}

std::expected<ClientModpack, std::string> open_client_modpack(std::string_view modpack, const fs::path &base,
                                                              const ProgressContext &status) {
  auto obtained = obtain_client_modpack(modpack, base, status);
  if (!obtained) return std::unexpected(std::move(obtained.error()));
  auto requirements = modpack_requirements(obtained->index);
  if (!requirements) return std::unexpected(std::move(requirements.error()));
  return ClientModpack{std::string(modpack), std::move(*requirements),
                       std::make_shared<const ObtainedModpack>(std::move(*obtained))};
}

bool modpack_file_for_client(const Value &entry) {
  const Value *env = core::json::find_object(entry, "env");
  if (env == nullptr) return true;
  const Value *client = core::json::find_member(*env, "client");
  return client == nullptr || !core::json::is_string_equal(*client, "unsupported");
}

std::optional<OverrideFile> modpack_override_file(std::string_view entry_name, const fs::path &instance) {
  std::string_view rest;
  if (entry_name.starts_with("overrides/")) {
    rest = entry_name.substr(std::string_view("overrides/").size());
  } else if (entry_name.starts_with("client-overrides/")) {
    rest = entry_name.substr(std::string_view("client-overrides/").size());
  } else {
    return std::nullopt;
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  const auto parts = modpack_relative_parts(rest);
  if (!parts || parts->empty()) return std::nullopt;
  return OverrideFile{std::string(entry_name), join_modpack_parts(instance, *parts)};
}

std::expected<ModpackRequirements, std::string> install_client_modpack(const ClientModpack &pack,
                                                                       const fs::path &instance,
                                                                       const ProgressContext &status) {
  if (!pack.contents) return std::unexpected(fmt::format("The modpack {} was not read.", pack.source));
  const ObtainedModpack &obtained = *pack.contents;
  const Value &index = obtained.index;
  const Value *game = core::json::find_member(index, "game");
  if (game == nullptr || !core::json::is_string_equal(*game, "minecraft")) {
    return std::unexpected(std::string("The modpack is not for Minecraft."));
  }
  if (auto made = modpack_make_folder(instance); !made) return std::unexpected(std::move(made.error()));
  std::error_code error;
  const fs::path resolved_instance = fs::weakly_canonical(instance, error);
  if (error) return std::unexpected(fmt::format("{}: {}", instance.string(), error.message()));

  std::set<std::string> keep;
  std::set<fs::path> prune_candidates;
  std::vector<ModpackFileJob> jobs;
  auto keep_with_parents = [&](const fs::path &target) {
    keep.insert(modpack_path_key(target));
    for (fs::path folder = target.parent_path(); folder.native().size() > instance.native().size();
         folder = folder.parent_path()) {
      keep.insert(modpack_path_key(folder));
    }
  };
  if (const Value *files = core::json::find_array(index, "files")) {
    for (const Value &entry : *files) {
      if (!modpack_file_for_client(entry)) continue;
      const std::string *path = core::json::find_string(entry, "path");
      if (path == nullptr || path->empty()) continue;
      const auto parts = modpack_relative_parts(*path);
      // A folder that a link leads out of the instance counts as leaving it
      // too.
      if (!parts || parts->empty() ||
          !modpack_folder_inside(join_modpack_parts(instance, *parts).parent_path(), resolved_instance)) {
        status(fmt::format("The modpack lists a file outside the instance; skipped: {}", *path));
        continue;
      }
      fs::path target = join_modpack_parts(instance, *parts);
      if (keep.contains(modpack_path_key(target))) continue;
      keep_with_parents(target);
      prune_candidates.insert(target.parent_path());
      jobs.push_back(ModpackFileJob{std::move(target), entry});
    }
  }

  ::zip *archive = obtained.archive.get();
  std::vector<std::pair<zip_uint64_t, OverrideFile>> overrides;
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char *name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) continue;
    if (auto file = modpack_override_file(name, instance)) {
      keep_with_parents(file->target);
      overrides.emplace_back(static_cast<zip_uint64_t>(i), std::move(*file));
    }
  }

  for (const fs::path &folder : prune_candidates) {
    if (folder == instance) continue;
    const fs::path relative = folder.lexically_relative(instance);
    if (relative.empty() || *relative.begin() != "mods") continue;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (!keep.contains(modpack_path_key(it->path()))) stale.push_back(it->path());
    }
    if (error) {
      error.clear();
      continue;
    }
    for (const fs::path &path : stale) {
      std::error_code ignored;
      if (fs::is_directory(fs::symlink_status(path, ignored))) {
        (void)fs::remove_all(path, ignored);
      } else {
        (void)fs::remove(path, ignored);
      }
    }
  }

  const std::uint64_t total = jobs.size();
  status(fmt::format("Checking the modpack's {} files...", total));
  std::atomic<std::uint64_t> downloaded{0};
  // One worker even without files, so the check is reported all the same.
  const auto failed = run_job_pool(
      jobs.size(), std::min<std::size_t>(std::max<std::size_t>(jobs.size(), 1), kModpackCheckWorkers), "client-modpack",
      JobFailure::stops_run,
      [&](std::size_t at, const std::function<bool()> &stopped) {
        return check_one_modpack_file(jobs[at], downloaded, stopped);
      },
      JobReport{"Checking", "modpack files", status, [] { return install_never_cancelled(); }});
  if (!failed.empty()) return std::unexpected(failed.front().second);
  if (downloaded.load() > 0) {
    status(fmt::format("Downloaded {} of the modpack's {} files.", downloaded.load(), total));
  } else {
    status(fmt::format("The modpack's {} files are up to date.", total));
  }

  for (const auto &[entry_index, file] : overrides) {
    const std::string &name = file.entryName;
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    const fs::path folder = file.target.parent_path();
    // An override that a link would carry out of the instance is left out.
    if (!modpack_folder_inside(folder, resolved_instance)) continue;
    auto bytes = read_modpack_entry(archive, entry_index);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) continue;
    if (auto made = modpack_make_folder(folder); !made) return std::unexpected(std::move(made.error()));
    if (auto written = write_file_atomic_part(file.target, **bytes); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return pack.requirements;
}

}  // namespace vantrel::game::minecraft_client
