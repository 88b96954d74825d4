#include "core/minecraft/modpack/index_mods.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/minecraft/modpack/install_aids.hpp"
#include "core/minecraft/mods/modrinth_address.hpp"
#include "core/minecraft/mods/modrinth_hosts.hpp"

namespace vantrel::core::minecraft {
namespace {

// The project of an address on Modrinth's file host: "/data/{project}/versions/…".
std::optional<std::string> cdn_project_id(std::string_view url) {
  if (url_host(url) != modrinth_file_host) return std::nullopt;
  std::string_view rest = url.substr(url.find("://") + 3);
  const std::size_t path = rest.find('/');
  if (path == std::string_view::npos) return std::nullopt;
  rest = rest.substr(path);
  constexpr std::string_view kData = "/data/";
  if (!rest.starts_with(kData)) return std::nullopt;
  rest.remove_prefix(kData.size());
  const std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos || !rest.substr(slash + 1).starts_with("versions/")) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, slash));
}

}  // namespace

std::string pack_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

IndexMods collect_index_mods(const json::Value& index, bool local_file) {
  IndexMods mods;
  const json::Value* files = json::find_array(index, "files");
  if (files == nullptr) return mods;
  for (const json::Value& entry : *files) {
    const std::string* given_path = json::find_string(entry, "path");
    std::string path = given_path != nullptr ? *given_path : std::string();
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!path.starts_with("mods/")) continue;

    PackFile file;
    const std::string file_name = pack_file_name(path);
    std::optional<std::string> sha1;
    if (const json::Value* hashes = json::find_object(entry, "hashes")) {
      if (const std::string* text = json::find_string(*hashes, "sha1")) sha1 = *text;
      if (const std::string* text = json::find_string(*hashes, "sha512")) file.sha512 = *text;
    }
    if (sha1) mods.sha1_by_file[file_name] = *sha1;
    if (file.sha512) mods.sha512_by_file[file_name] = *file.sha512;

    // Nothing is fetched that cannot be checked against the index.
    if (const json::Value* downloads = json::find_array(entry, "downloads");
        downloads != nullptr && (sha1 || file.sha512)) {
      for (const json::Value& address : *downloads) {
        if (auto accepted = download_host_allowed(local_file, sha1, address)) {
          file.url = std::move(*accepted);
          break;
        }
      }
    }
    if (file.url) file.project_id = cdn_project_id(*file.url);
    file.path = std::move(path);
    mods.files.push_back(std::move(file));
  }
  return mods;
}

}  // namespace vantrel::core::minecraft
