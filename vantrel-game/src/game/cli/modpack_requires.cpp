#include "game/cli/modpack_requires.hpp"

#include <fmt/format.h>

#include "core/json/write.hpp"
#include "game/minecraft/modpack/modpack_archive.hpp"
#include "game/protocol/modpack_request.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::cli {

const std::string_view modpack_requires_usage_text =
    R"(vantrel-game modpack-requires <modpack link or .mrpack file> <modpack cache folder>

Prints the Minecraft version and the loader a Modrinth modpack needs, as one JSON line
({"loader":...,"mcVersion":...,"loaderVersion":...}), without installing anything.)";

std::string modpack_requirements_json(const core::minecraft::ModpackLoaderInfo& info) {
  std::string line = "{\"loader\":";
  core::json::append_quoted(line, info.loader);
  line += ",\"mcVersion\":";
  core::json::append_quoted(line, info.mc_version);
  if (info.loader_version) {
    line += ",\"loaderVersion\":";
    core::json::append_quoted(line, *info.loader_version);
  }
  line += '}';
  return line;
}

std::expected<void, std::string> cli_modpack_requires(const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    if (word.starts_with('-')) return std::unexpected(fmt::format("modpack-requires does not take {}.", word));
  }
  if (args.empty()) return std::unexpected(std::string("modpack-requires needs the modpack."));
  if (args.size() < 2) return std::unexpected(std::string("modpack-requires needs the modpack cache folder."));
  protocol::ModpackRequest request;
  request.modpack = args[0];
  request.cache_dir = args[1];
  auto info = minecraft_modpack::lookup_modpack_requirements(request);
  if (!info) return std::unexpected(info.error());
  if (!supervisor::write_all(1, modpack_requirements_json(*info) + "\n")) {
    return std::unexpected(std::string("Standard output could not be written."));
  }
  return {};
}

}  // namespace vantrel::game::cli
