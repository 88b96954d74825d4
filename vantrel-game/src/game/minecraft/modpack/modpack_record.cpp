#include "game/minecraft/modpack/modpack_record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json/lookup.hpp"
#include "core/minecraft/server_jar_names.hpp"
#include "game/minecraft/install/loader_record.hpp"
#include "game/minecraft/modpack/server_folder_inside.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;

// The file names that mods installed on their own occupy.
std::set<std::string> protected_mod_names(const core::json::Value& record) {
  std::set<std::string> names;
  const core::json::Value* mods = core::json::find_object(record, "mods");
  if (mods == nullptr) return names;
  for (const auto& [project, entry] : mods->items()) {
    const std::string* path = core::json::find_string(entry, "filePath");
    if (path == nullptr) continue;
    const std::size_t slash = path->find_last_of("/\\");
    names.insert(slash == std::string::npos ? *path : path->substr(slash + 1));
  }
  return names;
}

// "modpackFiles" when it is a list of texts only; otherwise none.
std::vector<std::string> recorded_modpack_files(const core::json::Value& record) {
  std::vector<std::string> files;
  const core::json::Value* list = core::json::find_array(record, "modpackFiles");
  if (list == nullptr) return files;
  for (const core::json::Value& item : *list) {
    if (!item.is_string()) return {};
    files.push_back(item.get<std::string>());
  }
  return files;
}

}  // namespace

std::expected<void, std::string> write_modpack_record(const fs::path& server_folder,
                                                      const std::vector<std::string>& files,
                                                      const std::vector<std::string>& projects,
                                                      const minecraft_install::LogSink& log) {
  auto failed = [](std::string_view cause) {
    return std::unexpected(fmt::format("The server's modpack record could not be written: {}", cause));
  };
  auto current = minecraft_install::take_loader_record_for_update(server_folder, log);
  if (!current) return failed(current.error());
  core::json::Value record = *current ? std::move(**current) : core::json::Value::object();

  const std::set<std::string> protected_names = protected_mod_names(record);
  const std::vector<std::string> old_files = recorded_modpack_files(record);
  // A mods folder that leads out of the server folder gives none: nothing is deleted.
  auto opened = open_folder_inside_server(server_folder, "mods", false);
  const supervisor::unique_fd mods = opened ? std::move(*opened) : supervisor::unique_fd();
  for (const std::string& name : old_files) {
    if (!mods || std::find(files.begin(), files.end(), name) != files.end() || protected_names.contains(name) ||
        !core::minecraft::is_safe_mod_file_name(name)) {
      continue;
    }
    struct stat info {};
    if (::fstatat(mods.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (log) log(fmt::format("[Vantrel] Removing {}: the modpack no longer has it.", name));
    // The entry itself goes, a link included; nothing it points to is touched.
    (void)::unlinkat(mods.get(), name.c_str(), 0);
  }

  if (old_files.empty() && files.empty() && !record.contains("modpackProjects")) return {};
  record["modpackFiles"] = files;
  record["modpackProjects"] = projects;
  if (auto stored = minecraft_install::store_loader_record(server_folder, record); !stored) {
    return failed(stored.error());
  }
  return {};
}

}  // namespace vantrel::game::minecraft_modpack
