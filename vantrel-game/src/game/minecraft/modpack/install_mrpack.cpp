#include "game/minecraft/modpack/install_mrpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/modpack/index_mods.hpp"
#include "core/minecraft/modpack/modpack_link.hpp"
#include "core/minecraft/modpack/modpack_planner.hpp"
#include "core/minecraft/modpack/modpack_requirements.hpp"
#include "core/minecraft/server_jar_names.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/install/loader_record.hpp"
#include "game/minecraft/modpack/modpack_archive.hpp"
#include "game/minecraft/modpack/modpack_overrides.hpp"
#include "game/minecraft/modpack/modpack_record.hpp"
#include "game/minecraft/modpack/modpack_staging.hpp"
#include "game/minecraft/modpack/prune_client_only_mods.hpp"
#include "game/minecraft/modpack/server_folder_inside.hpp"
#include "game/minecraft/yaml/geyser_settings.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/minecraft_fetch/download_client.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "supervisor/minecraft_fetch/host_for_message.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/http_timing.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::minecraft_modpack {

// What a prepared pack holds in the staging folder, and what placing it does besides.
struct StagedModpack {
  std::filesystem::path server_folder;
  ModpackStaging staging;
  StagedOverrides overrides;
  std::vector<std::string> downloaded;  // mods in the staging folder's "mods", in plan order
  core::minecraft::ModpackPlan plan;
  std::optional<protocol::GeyserConfig> geyser_config;
  bool no_auto_fix = false;
};

namespace {

namespace fs = std::filesystem;
namespace mc = core::minecraft;
using minecraft_install::CancelCheck;
using minecraft_install::LogSink;

constexpr std::string_view kModpackCancelled = "The modpack install was cancelled.";
constexpr int kPostAttempts = 4;

std::mutex modpack_preparer_lock;  // guards modpack_preparer
PrepareMrpackFunction modpack_preparer;

bool cancelled(const CancelCheck& cancel) { return cancel && cancel(); }

// A POST of the request's body as JSON, tried up to four times with the fetcher's pauses.
std::expected<core::json::Value, std::string> post_lookup(const mc::PlannerRequest::Api& api,
                                                          const CancelCheck& cancel) {
  auto client = supervisor::download_client(supervisor::DownloadClientKind::https_only);
  if (!client) return std::unexpected(client.error());
  const supervisor::HttpTiming timing = supervisor::http_timing();
  for (int attempt = 1;; ++attempt) {
    supervisor::http::Request request = supervisor::build_get_request(supervisor::http::Method::post, api.url);
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = core::json::write_compact(*api.body);
    auto answer = supervisor::wait_response(**client, request, cancel);
    if (answer) return std::move(*answer);
    if (attempt == kPostAttempts || cancelled(cancel)) {
      return std::unexpected(fmt::format("{} could not be reached. Check your internet connection and try again.",
                                         supervisor::url_host_for_message(api.url)));
    }
    timing.pause(timing.retry_pauses[static_cast<std::size_t>(attempt - 1)]);
  }
}

// File names the mods installed one by one occupy: a pack never deletes them.
std::set<std::string> names_of_recorded_mods(const fs::path& server_folder) {
  std::set<std::string> names;
  const std::optional<core::json::Value> record = minecraft_install::read_loader_record(server_folder);
  const core::json::Value* mods = record ? core::json::find_object(*record, "mods") : nullptr;
  if (mods == nullptr) return names;
  for (const auto& [project, entry] : mods->items()) {
    if (const std::string* path = core::json::find_string(entry, "filePath")) {
      const std::size_t slash = path->find_last_of("/\\");
      names.insert(slash == std::string::npos ? *path : path->substr(slash + 1));
    }
  }
  return names;
}

// The file name in double quotes with JSON's escapes, as the log shows odd names.
std::string quoted_name(std::string_view name) {
  std::string quoted;
  core::json::append_quoted(quoted, name);
  return quoted;
}

std::unexpected<std::string> mods_folder_failure(const FolderInsideFailure& failure) {
  return std::unexpected(fmt::format("The mods folder cannot be created: {}",
                                     failure.leaves_server_folder ? std::string("it leads out of the server folder")
                                                                  : supervisor::os_error_text(failure.error)));
}

struct ModDownload {
  std::size_t order = 0;
  std::string url;
  std::string file_name;
  fs::path destination;
  std::optional<supervisor::ExpectedDigest> digest;
};

// The plan's mods downloaded into the staging folder, a few at a time. Lines and the cancel
// check come in plan order as each download starts; the first failure in plan order ends the
// install with its text, the downloads still running are stopped, and finished files go with
// the staging folder.
class ModDownloads {
 public:
  ModDownloads(const CancelCheck& cancel, const LogSink& log) : cancel_(cancel), log_(log) {}
  ModDownloads(const ModDownloads&) = delete;
  ModDownloads& operator=(const ModDownloads&) = delete;
  ~ModDownloads() { close_and_join(); }

  // Downloads into `destination` what neither the server's mods folder (`mods_fd`, -1
  // when it has none) nor the pack's overrides (`from_overrides`) hold yet; gives the file
  // names downloaded, in plan order.
  std::expected<std::vector<std::string>, std::string> run(const std::vector<mc::ModpackDownload>& downloads,
                                                           const fs::path& destination, int mods_fd,
                                                           const std::set<std::string>& from_overrides,
                                                           const mc::IndexMods& index) {
    bool user_cancelled = false;
    std::set<std::string> dispatched;  // a name listed twice is fetched once
    for (std::size_t order = 0; order < downloads.size(); ++order) {
      if (stopping_.load()) break;
      if (cancelled(cancel_)) {
        user_cancelled = true;
        stopping_.store(true);
        break;
      }
      const std::string file_name = mc::pack_file_name(downloads[order].path);
      if (!mc::is_safe_mod_file_name(file_name)) {
        say(fmt::format("[Modpack] Skipping a mod with the file name {}.", quoted_name(file_name)));
        continue;
      }
      struct stat info {};
      if (mods_fd >= 0 && ::fstatat(mods_fd, file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (from_overrides.contains(file_name)) continue;
      if (!dispatched.insert(file_name).second) continue;

      ModDownload job{order, downloads[order].url, file_name, destination / file_name, std::nullopt};
      if (auto sha1 = index.sha1_by_file.find(file_name); sha1 != index.sha1_by_file.end()) {
        job.digest =
            supervisor::ExpectedDigest{core::unicode::to_ascii_lower(sha1->second), supervisor::DigestKind::sha1};
      } else if (auto sha512 = index.sha512_by_file.find(file_name); sha512 != index.sha512_by_file.end()) {
        job.digest =
            supervisor::ExpectedDigest{core::unicode::to_ascii_lower(sha512->second), supervisor::DigestKind::sha512};
      }
      if (auto started = start_worker_if_needed(); !started) {
        stopping_.store(true);
        close_and_join();
        return std::unexpected(started.error());
      }
      std::unique_lock guard(lock_);
      changed_.wait(guard, [&] { return stopping_.load() || queued_.size() + running_ < kModpackDownloadsAtOnce; });
      if (stopping_.load()) break;
      say(fmt::format("[Modpack] Downloading mod: {}", file_name));
      queued_.push_back(std::move(job));
      changed_.notify_all();
    }
    close_and_join();
    if (!failures_.empty()) return std::unexpected(failures_.begin()->second);
    if (user_cancelled) return std::unexpected(std::string(kModpackCancelled));
    std::vector<std::string> names;
    for (auto& [order, name] : downloaded_) names.push_back(std::move(name));
    return names;
  }

 private:
  void say(const std::string& line) {
    if (log_) log_(line);
  }

  std::expected<void, std::string> start_worker_if_needed() {
    if (workers_.size() >= kModpackDownloadsAtOnce) return {};
    {
      std::lock_guard guard(lock_);
      if (workers_.size() > running_ + queued_.size()) return {};  // one is idle
    }
    auto worker = supervisor::spawn_thread({"modpack-download", 0}, [this] { work(); });
    if (!worker) return std::unexpected(fmt::format("The mod downloads could not be started: {}", worker.error()));
    workers_.push_back(std::move(*worker));
    return {};
  }

  void work() {
    std::unique_lock guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return closed_ || !queued_.empty(); });
      if (queued_.empty()) return;
      ModDownload job = std::move(queued_.front());
      queued_.pop_front();
      ++running_;
      guard.unlock();
      auto done = supervisor::http_download_to_file(job.url, job.destination, job.digest,
                                                    [this] { return stopping_.load() || cancelled(cancel_); });
      guard.lock();
      --running_;
      // A download stopped because an earlier one failed or the user cancelled is no failure
      // of its own.
      if (done) {
        downloaded_.emplace(job.order, std::move(job.file_name));
      } else if (!stopping_.load()) {
        failures_.emplace(job.order, std::move(done.error()));
        stopping_.store(true);
      }
      changed_.notify_all();
    }
  }

  void close_and_join() {
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      if (stopping_.load()) queued_.clear();
    }
    changed_.notify_all();
    for (auto& worker : workers_) (void)worker.join();
    workers_.clear();
  }

  const CancelCheck& cancel_;
  const LogSink& log_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;  // guards queued_, running_, closed_, failures_, downloaded_
  std::condition_variable changed_;
  std::deque<ModDownload> queued_;
  std::size_t running_ = 0;
  bool closed_ = false;
  std::map<std::size_t, std::string> failures_;    // by plan order
  std::map<std::size_t, std::string> downloaded_;  // file names, by plan order
  std::vector<supervisor::ThreadHandle<void>> workers_;
};

std::expected<PreparedModpack, std::string> prepare_modrinth_mrpack(const fs::path& server_folder,
                                                                    const protocol::ModpackRequest& request,
                                                                    const LogSink& log, const CancelCheck& cancel) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  say(fmt::format("[Modpack] Resolving modpack: {}", request.modpack));
  auto path = obtain_modpack_archive(request, log, cancel);
  if (!path) return std::unexpected(path.error());
  auto archive = open_mrpack_archive(*path);
  if (!archive) return std::unexpected(archive.error());
  auto index = read_modrinth_index(*archive);
  if (!index) return std::unexpected(index.error());
  auto info = mc::modpack_loader_from_dependencies(*index);
  if (!info) return std::unexpected(info.error());
  say(fmt::format("[Modpack] Modpack requires MC {} with {}{}", info->mc_version, info->loader,
                  info->loader_version ? " " + *info->loader_version : std::string()));

  const std::string api_base = supervisor::minecraft_vendors().modrinth_api;
  const mc::ModpackLink link = mc::parse_modrinth_modpack_link(request.modpack, api_base);
  const bool local_file = std::holds_alternative<mc::ModpackArchive>(link.form) &&
                          !core::unicode::trim_white_space(request.modpack).starts_with("http");

  const mc::IndexMods index_mods = mc::collect_index_mods(*index, local_file);
  auto override_jars = collect_override_jars(*archive);
  if (!override_jars) return std::unexpected(override_jars.error());

  mc::ModpackStep step =
      mc::lookup_modpack_files(mc::ModpackFilesInput{index_mods.files, std::move(*override_jars), request.exclude_files,
                                                     request.overrides_exclusions, local_file, api_base});
  for (;;) {
    if (cancelled(cancel)) return std::unexpected(std::string(kModpackCancelled));
    auto* requests = std::get_if<mc::ModpackRequests>(&step);
    if (requests == nullptr) break;
    std::vector<mc::PlannerReply> replies = answer_modpack_requests(requests->requests, log, cancel);
    step = mc::resolve_modpack_dependencies(std::move(requests->state), replies);
  }
  mc::ModpackPlan plan = std::get<mc::ModpackPlan>(std::move(step));
  for (const std::string& note : plan.messages) say(fmt::format("[Modpack] {}", note));

  // Nothing in the server folder changes while the pack is prepared: the overrides and the
  // mods are made in the staging folder and put in place together when the pack is placed.
  auto staging = ModpackStaging::make(server_folder);
  if (!staging) return std::unexpected(staging.error());
  say("[Modpack] Extracting overrides...");
  auto overrides = stage_modpack_overrides(*archive, server_folder, *staging, request.overrides_exclusions,
                                           request.custom_icon, plan.excluded_overrides, log);
  if (!overrides) return std::unexpected(overrides.error());

  supervisor::unique_fd existing_mods;
  if (auto found = open_folder_inside_server(server_folder, "mods", false); found) {
    existing_mods = std::move(*found);
  } else if (found.error().leaves_server_folder || found.error().error != ENOENT) {
    return mods_folder_failure(found.error());
  }
  std::set<std::string> from_overrides;
  for (const StagedOverride& file : overrides->files) {
    if (file.relative.starts_with("mods/") && file.relative.find('/', 5) == std::string::npos) {
      from_overrides.insert(file.relative.substr(5));
    }
  }
  if (auto staged_mods = staging->open_part("mods"); !staged_mods) {
    return std::unexpected(fmt::format("The modpack cannot be prepared in the server folder: {}",
                                       supervisor::os_error_text(staged_mods.error())));
  }
  std::vector<std::string> downloaded;
  {
    ModDownloads downloads(cancel, log);
    auto fetched = downloads.run(plan.downloads, staging->folder() / "mods", existing_mods ? existing_mods.get() : -1,
                                 from_overrides, index_mods);
    if (!fetched) return std::unexpected(fetched.error());
    downloaded = std::move(*fetched);
  }

  minecraft_install::IncomingModpack incoming;
  for (const std::string& kept : plan.kept) {
    std::string name = mc::pack_file_name(kept);
    if (std::find(incoming.files.begin(), incoming.files.end(), name) == incoming.files.end()) {
      incoming.files.push_back(std::move(name));
    }
  }
  incoming.projects = plan.kept_projects;
  incoming.new_jars.assign(from_overrides.begin(), from_overrides.end());
  for (const std::string& name : downloaded) {
    if (!from_overrides.contains(name)) incoming.new_jars.push_back(name);
  }

  auto staged = std::make_unique<StagedModpack>(StagedModpack{server_folder, std::move(*staging), std::move(*overrides),
                                                              std::move(downloaded), std::move(plan),
                                                              request.geyser_config, request.no_auto_fix});
  return PreparedModpack(std::move(*info), std::move(incoming), std::move(staged));
}

std::expected<void, std::string> place_staged_modpack(StagedModpack& pack, const std::vector<std::string>& files,
                                                      const LogSink& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  const fs::path& server_folder = pack.server_folder;
  if (auto placed = place_modpack_overrides(pack.overrides, server_folder, pack.staging, log); !placed) {
    return std::unexpected(placed.error());
  }
  if (pack.geyser_config) minecraft_yaml::apply_geyser_settings(server_folder, *pack.geyser_config, log);

  auto mods = resolve_folder_inside_server(server_folder, "mods", true);
  if (!mods) return mods_folder_failure(mods.error());
  supervisor::unique_fd mods_fd(::open(mods->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!mods_fd) {
    return std::unexpected(fmt::format("The mods folder cannot be created: {}", supervisor::os_error_text(errno)));
  }

  // Left out of the pack: its earlier copies go, by file name, unless a mod installed on
  // its own has that name.
  const std::set<std::string> recorded_names = names_of_recorded_mods(server_folder);
  for (const std::string& excluded : pack.plan.excluded) {
    const std::string name = mc::pack_file_name(excluded);
    if (mc::is_safe_mod_file_name(name) && !recorded_names.contains(name)) {
      (void)::unlinkat(mods_fd.get(), name.c_str(), 0);
    }
  }
  auto staged_mods = pack.staging.open_part("mods");
  if (!staged_mods) {
    return std::unexpected(
        fmt::format("The modpack's mods cannot be read: {}", supervisor::os_error_text(staged_mods.error())));
  }
  for (const std::string& name : pack.downloaded) {
    // Only what was missing when the pack was prepared was downloaded; a file there now
    // came from the same install's own mods and is neither checked nor replaced.
    struct stat there {};
    if (::fstatat(mods_fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (auto moved = move_staged_file(staged_mods->get(), name, mods_fd.get(), name); !moved) {
      return std::unexpected(
          fmt::format("The modpack's mods/{} cannot be written: {}", name, supervisor::os_error_text(moved.error())));
    }
  }

  std::vector<std::string> pruned;
  if (!pack.no_auto_fix) {
    std::vector<std::string> kept_client_only;
    for (const std::string& kept : pack.plan.kept_client_only) kept_client_only.push_back(mc::pack_file_name(kept));
    pruned = prune_client_only_mods(*mods, kept_client_only);
    for (const std::string& name : pruned) {
      say(fmt::format("[Modpack] Pruning client-only mod {}: a mod it requires is not installed server-side", name));
      (void)::unlinkat(mods_fd.get(), name.c_str(), 0);
    }
  }

  std::vector<std::string> recorded_files;
  for (const std::string& name : files) {
    if (std::find(pruned.begin(), pruned.end(), name) == pruned.end()) recorded_files.push_back(name);
  }
  return write_modpack_record(server_folder, recorded_files, pack.plan.kept_projects, log);
}

}  // namespace

std::vector<mc::PlannerReply> answer_modpack_requests(const std::vector<mc::PlannerRequest>& requests,
                                                      const LogSink& log, const CancelCheck& cancel) {
  std::vector<mc::PlannerReply> replies;
  replies.reserve(requests.size());
  for (const mc::PlannerRequest& request : requests) {
    const auto* api = std::get_if<mc::PlannerRequest::Api>(&request.form);
    if (api == nullptr) {
      replies.push_back({mc::planner_request_key(request), "A modpack lookup never downloads.", std::nullopt});
      continue;
    }
    auto answer = api->body ? post_lookup(*api, cancel) : supervisor::http_get_json(api->url, cancel);
    if (answer) {
      replies.push_back({api->key, std::nullopt, std::move(*answer)});
      continue;
    }
    if (log) {
      log(fmt::format("[Modpack] Modrinth did not answer {}: {}",
                      std::string_view(api->url).substr(0, api->url.find('?')), answer.error()));
    }
    replies.push_back({api->key, std::move(answer.error()), std::nullopt});
  }
  return replies;
}

PreparedModpack::PreparedModpack(ModpackLoaderInfo info, minecraft_install::IncomingModpack incoming)
    : info_(std::move(info)), incoming_(std::move(incoming)) {}
PreparedModpack::PreparedModpack(ModpackLoaderInfo info, minecraft_install::IncomingModpack incoming,
                                 std::unique_ptr<StagedModpack> staged)
    : info_(std::move(info)), incoming_(std::move(incoming)), staged_(std::move(staged)) {}
PreparedModpack::PreparedModpack(PreparedModpack&&) noexcept = default;
PreparedModpack& PreparedModpack::operator=(PreparedModpack&&) noexcept = default;
PreparedModpack::~PreparedModpack() = default;

std::expected<PreparedModpack, std::string> prepare_mrpack(const fs::path& server_folder,
                                                           const protocol::ModpackRequest& request, const LogSink& log,
                                                           const CancelCheck& cancel) {
  PrepareMrpackFunction preparer;
  {
    std::lock_guard guard(modpack_preparer_lock);
    preparer = modpack_preparer;
  }
  if (preparer) return preparer(server_folder, request, log, cancel);
  return prepare_modrinth_mrpack(server_folder, request, log, cancel);
}

void set_prepare_mrpack(PrepareMrpackFunction preparer) {
  std::lock_guard guard(modpack_preparer_lock);
  modpack_preparer = std::move(preparer);
}

std::expected<void, std::string> place_mrpack(PreparedModpack&& pack, const LogSink& log) {
  // The staging folder goes when this function ends, placed or not.
  PreparedModpack placing = std::move(pack);
  if (!placing.staged_) return {};
  return place_staged_modpack(*placing.staged_, placing.incoming_.files, log);
}

std::expected<ModpackLoaderInfo, std::string> install_mrpack(const fs::path& server_folder,
                                                             const protocol::ModpackRequest& request,
                                                             const LogSink& log, const CancelCheck& cancel) {
  auto prepared = prepare_mrpack(server_folder, request, log, cancel);
  if (!prepared) return std::unexpected(prepared.error());
  ModpackLoaderInfo info = prepared->info();
  if (auto placed = place_mrpack(std::move(*prepared), log); !placed) return std::unexpected(placed.error());
  return info;
}

}  // namespace vantrel::game::minecraft_modpack
