#include "game/minecraft/install/mods_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/json/record.hpp"
#include "core/minecraft/modpack/install_aids.hpp"
#include "core/minecraft/mods/mod_install_planner.hpp"
#include "core/minecraft/server_jar_names.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/install/loader_record.hpp"
#include "game/minecraft/modpack/server_folder_inside.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "supervisor/minecraft_fetch/folder_jars.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;
namespace mc = core::minecraft;

constexpr std::string_view kModsCancelled = "The mod install was cancelled.";

std::mutex mods_installer_lock;  // guards mods_installer
InstallMinecraftModsFunction mods_installer;

bool mods_install_cancelled(const CancelCheck& cancel) { return cancel && cancel(); }

// What the plan needs of the loader record. A record that cannot be read holds nothing; a
// malformed entry of a readable one is empty as a whole.
struct RecordedMods {
  std::vector<std::string> modpack_files;
  std::vector<std::string> modpack_projects;
  std::map<std::string, mc::ModRecord> mods;
};

std::vector<std::string> recorded_text_list(const core::json::Value& record, std::string_view key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_array()) return {};
  std::vector<std::string> items;
  for (const core::json::Value& item : *found) {
    if (!item.is_string()) return {};
    items.push_back(item.get<std::string>());
  }
  return items;
}

RecordedMods read_recorded_mods(const fs::path& server_folder) {
  RecordedMods recorded;
  const std::optional<core::json::Value> record = read_loader_record(server_folder);
  if (!record) return recorded;
  recorded.modpack_files = recorded_text_list(*record, "modpackFiles");
  recorded.modpack_projects = recorded_text_list(*record, "modpackProjects");
  if (const auto mods = record->find("mods"); mods != record->end()) {
    auto read = core::json::read_from_value<std::map<std::string, mc::ModRecord>>(core::json::Value(*mods));
    if (read) recorded.mods = std::move(*read);
  }
  return recorded;
}

// The jars of the target folder in listing order; none when it is missing, cannot be read
// or leads out of the server folder.
std::vector<std::string> list_target_jars(const fs::path& server_folder, std::string_view folder_name) {
  auto folder = minecraft_modpack::resolve_folder_inside_server(server_folder, folder_name, false);
  if (!folder) return {};
  auto listing = supervisor::FolderListing::open(*folder);
  if (!listing) return {};
  std::vector<std::string> names;
  while (auto name = supervisor::find_first_jar(*listing)) names.push_back(std::move(*name));
  return names;
}

// Deletes one entry of a folder below the server folder: a link is removed itself, and a
// folder that leads out of the server folder is left alone. Failures are of no account.
void remove_entry_inside_server(const fs::path& server_folder, std::string_view folder, const std::string& name) {
  auto opened = minecraft_modpack::open_folder_inside_server(server_folder, folder, false);
  if (!opened) return;
  (void)::unlinkat(opened->get(), name.c_str(), 0);
}

// Why a download is refused before anything is fetched: a file name that is no plain name,
// an address off the hosts mods may come from, a file without a published digest.
std::optional<std::string> mod_download_refusal(const mc::PlannerRequest::Download& download) {
  if (!mc::is_safe_mod_file_name(download.file_name)) {
    return fmt::format("Refusing the file name {}.", download.file_name);
  }
  if (!mc::download_host_allowed(false, download.sha1, core::json::Value(download.url))) {
    return fmt::format("Refusing the download address {}.", download.url);
  }
  if (!download.sha1 || download.sha1->empty()) {
    return fmt::format("Refusing {}: Modrinth published no checksum for it.", download.file_name);
  }
  return std::nullopt;
}

// Keeps the refusal of a requested project's download, so that its console line says why.
// The planner's pending entry names the project the download was asked for.
void note_refused_download(const mc::ModPlanner& planner, const mc::PlannerRequest& request,
                           const mc::PlannerReply& reply, ModRefusals& refusals) {
  const auto* download = std::get_if<mc::PlannerRequest::Download>(&request.form);
  if (download == nullptr || !reply.failure) return;
  const std::optional<std::string> refusal = mod_download_refusal(*download);
  if (refusal != reply.failure) return;
  const auto pending = planner.pending.find(download->key);
  if (pending == planner.pending.end() || pending->second.kind != mc::RequestPurpose::Kind::project_download) return;
  refusals.insert_or_assign(pending->second.project, *refusal);
}

std::expected<ModsInstallResult, std::string> install_modrinth_mods(const fs::path& server_folder,
                                                                    std::string_view loader,
                                                                    std::string_view mc_version,
                                                                    const protocol::ModsRequest& request,
                                                                    const IncomingModpack* incoming, const LogSink& log,
                                                                    const CancelCheck& cancel) {
  RecordedMods recorded = read_recorded_mods(server_folder);
  const std::string_view folder_name = mods_folder_name(loader);
  std::vector<std::string> folder_jars = list_target_jars(server_folder, folder_name);
  if (incoming != nullptr) {
    recorded.modpack_files = incoming->files;
    recorded.modpack_projects = incoming->projects;
    if (folder_name == "mods") {
      for (const std::string& name : incoming->new_jars) {
        if (core::unicode::to_ascii_lower(name).ends_with(".jar") &&
            std::find(folder_jars.begin(), folder_jars.end(), name) == folder_jars.end()) {
          folder_jars.push_back(name);
        }
      }
    }
  }

  ModRefusals refusals;
  mc::ModPlanStep step = mc::plan_mod_installs(
      mc::ModPlanInput{std::string(loader), std::string(mc_version), request.projects, request.excluded,
                       std::move(recorded.modpack_files), std::move(recorded.modpack_projects), std::move(folder_jars),
                       std::move(recorded.mods), request.no_auto_fix, supervisor::minecraft_vendors().modrinth_api});
  for (;;) {
    if (mods_install_cancelled(cancel)) return std::unexpected(std::string(kModsCancelled));
    auto* requests = std::get_if<mc::ModPlanRequests>(&step);
    if (requests == nullptr) break;
    std::vector<mc::PlannerReply> replies;
    replies.reserve(requests->requests.size());
    for (const mc::PlannerRequest& one : requests->requests) {
      replies.push_back(perform_mod_request(server_folder, folder_name, one, cancel));
      note_refused_download(requests->planner, one, replies.back(), refusals);
    }
    step = mc::resolve_mod_versions(std::move(requests->planner), replies);
  }
  mc::ModInstallPlan plan = std::get<mc::ModInstallPlan>(std::move(step));

  carry_out_mod_plan(server_folder, folder_name, plan, log, refusals);

  auto record = take_loader_record_for_update(server_folder, log);
  if (!record) return std::unexpected(fmt::format("The server's mod record could not be written: {}", record.error()));
  core::json::Value object = record->value_or(core::json::Value::object());
  object["mods"] = core::json::to_value(core::json::to_node_typed(plan.records));
  if (auto stored = store_loader_record(server_folder, object); !stored) {
    return std::unexpected(fmt::format("The server's mod record could not be written: {}", stored.error()));
  }
  return ModsInstallResult{std::move(plan.installed), std::move(plan.failed)};
}

mc::PlannerReply download_mod_file(const fs::path& server_folder, std::string_view folder_name,
                                   const mc::PlannerRequest::Download& download, const CancelCheck& cancel) {
  auto refuse = [&](std::string failure) { return mc::PlannerReply{download.key, std::move(failure), std::nullopt}; };
  if (std::optional<std::string> refusal = mod_download_refusal(download)) return refuse(std::move(*refusal));
  auto folder = minecraft_modpack::resolve_folder_inside_server(server_folder, folder_name, true);
  if (!folder) {
    return refuse(folder.error().leaves_server_folder
                      ? fmt::format("The {} folder leads out of the server folder.", folder_name)
                      : supervisor::os_error_text(folder.error().error));
  }
  auto saved = supervisor::http_download_to_file(
      download.url, *folder / download.file_name,
      supervisor::ExpectedDigest{core::unicode::to_ascii_lower(*download.sha1), supervisor::DigestKind::sha1},
      [&cancel] { return mods_install_cancelled(cancel); });
  if (!saved) return refuse(std::move(saved.error()));
  return mc::PlannerReply{download.key, std::nullopt, core::json::Value(true)};
}

}  // namespace

void carry_out_mod_plan(const fs::path& server_folder, std::string_view folder_name, const mc::ModInstallPlan& plan,
                        const LogSink& log, const ModRefusals& refusals) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  for (const std::string& path : plan.stale) {
    say(fmt::format("[Vantrel] Removing {}: Vantrel installed it for the server's previous loader.", path));
    // The planner gives only "mods/{jar}" or "plugins/{jar}".
    const std::size_t slash = path.find('/');
    if (slash != std::string::npos) {
      remove_entry_inside_server(server_folder, std::string_view(path).substr(0, slash), path.substr(slash + 1));
    }
  }
  for (const std::string& name : plan.remove) {
    if (!mc::is_safe_mod_file_name(name)) continue;
    say(fmt::format("[Vantrel] Removing {}: Vantrel installed it and it is no longer wanted.", name));
    remove_entry_inside_server(server_folder, folder_name, name);
  }
  for (const mc::FailedMod& failed : plan.failed) {
    const auto refused = failed.reason == "download_failed" ? refusals.find(failed.slug) : refusals.end();
    say(fmt::format("[Vantrel] Could not install {}: {}", failed.slug,
                    refused != refusals.end() ? refused->second : failed.reason));
  }
  if (!plan.installed.empty()) say(fmt::format("[Vantrel] Mods ready: {}", fmt::join(plan.installed, ", ")));
}

std::string_view mods_folder_name(std::string_view loader) {
  return loader == "paper" || loader == "spigot" || loader == "bukkit" ? "plugins" : "mods";
}

mc::PlannerReply perform_mod_request(const fs::path& server_folder, std::string_view folder_name,
                                     const mc::PlannerRequest& request, const CancelCheck& cancel) {
  if (const auto* download = std::get_if<mc::PlannerRequest::Download>(&request.form)) {
    return download_mod_file(server_folder, folder_name, *download, cancel);
  }
  const auto& api = std::get<mc::PlannerRequest::Api>(request.form);
  auto answer = supervisor::http_get_json(api.url, [&cancel] { return mods_install_cancelled(cancel); });
  if (!answer) return mc::PlannerReply{api.key, std::move(answer.error()), std::nullopt};
  return mc::PlannerReply{api.key, std::nullopt, std::move(*answer)};
}

std::expected<ModsInstallResult, std::string> install_minecraft_mods(const fs::path& server_folder,
                                                                     std::string_view loader,
                                                                     std::string_view mc_version,
                                                                     const protocol::ModsRequest& request,
                                                                     const IncomingModpack* incoming,
                                                                     const LogSink& log, const CancelCheck& cancel) {
  InstallMinecraftModsFunction installer;
  {
    std::lock_guard guard(mods_installer_lock);
    installer = mods_installer;
  }
  if (installer) return installer(server_folder, loader, mc_version, request, incoming, log, cancel);
  return install_modrinth_mods(server_folder, loader, mc_version, request, incoming, log, cancel);
}

void set_install_minecraft_mods(InstallMinecraftModsFunction installer) {
  std::lock_guard guard(mods_installer_lock);
  mods_installer = std::move(installer);
}

}  // namespace vantrel::game::minecraft_install
