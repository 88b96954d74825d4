#include "game/minecraft/client/client_launch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <span>
#include <variant>

#include "core/json/lookup.hpp"
#include "core/minecraft/classpath.hpp"
#include "core/minecraft/launch_arguments.hpp"
#include "core/minecraft/library_path.hpp"
#include "core/minecraft/rule_evaluation.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/client/client_libraries.hpp"
#include "game/minecraft/client/version_paths.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace json = core::json;
namespace mc = core::minecraft;

constexpr std::string_view kLegacyLaunchWrapper = "net.minecraft.launchwrapper.Launch";

std::string without_dashes(std::string_view uuid) {
  std::string out;
  for (char c : uuid) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

std::string launch_class_path(const ClientLaunchOptions& options, const mc::VersionInfo& info) {
  const bool legacy = info.mainClass == kLegacyLaunchWrapper;
  std::vector<std::string> client_jar;
  if (!((options.loader == "forge" || options.loader == "neoforge") && !legacy)) {
    client_jar.push_back(path_to_string(client_jar_path(options.baseDir, options.gameVersion)));
  }
  mc::SeenSet seen;
  std::vector<std::string> entries;
  std::span<const std::string> remaining(client_jar);
  while (auto jar = mc::next_unique_string(remaining, seen)) entries.push_back(std::move(*jar));
  mc::ClasspathWalk walk{info.libraries, options.platform,
                         released_since_natives_cutoff(options.baseDir, options.gameVersion),
                         path_to_string(options.baseDir / "libraries")};
  while (auto library = mc::next_classpath_library(walk, seen)) entries.push_back(std::move(*library));
  std::string text;
  for (const std::string& entry : entries) {
    if (!text.empty()) text += options.platform.classpath_separator;
    text += entry;
  }
  return text;
}

// Each value of an argument that applies, in order: a plain text, or every value of a ruled
// one whose rules allow it.
template <class Each>
void for_each_argument_value(const std::vector<mc::Argument>& arguments, const ClientPlatform& platform,
                             const mc::LaunchFeatures& features, Each&& each) {
  for (const mc::Argument& argument : arguments) {
    if (const auto* plain = std::get_if<mc::Argument::Plain>(&argument.form)) {
      each(plain->text);
      continue;
    }
    const auto& ruled = std::get<mc::Argument::Ruled>(argument.form);
    if (!mc::rules_allow(ruled.rules, platform, features, true)) continue;
    if (const auto* single = std::get_if<mc::Values::Single>(&ruled.value.form)) {
      each(single->text);
    } else {
      for (const std::string& text : std::get<mc::Values::List>(ruled.value.form).texts) each(text);
    }
  }
}

std::optional<std::string> log_configuration_argument(const ClientLaunchOptions& options, const mc::VersionInfo& info) {
  if (!info.logging) return std::nullopt;
  const json::Value* client = json::find_object(info.logging->get(), "client");
  if (client == nullptr) return std::nullopt;
  const std::string* argument = json::find_string(*client, "argument");
  const json::Value* file = json::find_object(*client, "file");
  const std::string* id = file != nullptr ? json::find_string(*file, "id") : nullptr;
  if (argument == nullptr || id == nullptr) return std::nullopt;
  const std::string path = mc::join_platform_path(path_to_string(options.baseDir / "log-configs"), *id,
                                                  options.platform.classpath_separator);
  return mc::substitute_placeholders(*argument, std::vector<mc::Placeholder>{{"path", path}});
}

}  // namespace

std::string path_to_string(const std::filesystem::path& path) { return core::unicode::to_valid_utf8(path.native()); }

std::vector<std::string> build_client_launch_args(const ClientLaunchOptions& options) {
  const mc::VersionInfo& info = options.version.info;
  const std::string natives = path_to_string(options.baseDir / "versions" / options.version.versionId / "natives");
  const std::string libraries = path_to_string(options.baseDir / "libraries");
  const std::string assets = path_to_string(options.baseDir / "assets");
  const std::string class_path = launch_class_path(options, info);

  const std::vector<mc::Placeholder> jvm_table{
      {"natives_directory", natives},
      {"library_directory", libraries},
      {"classpath_separator", options.platform.classpath_separator},
      {"launcher_name", "vantrel"},
      {"launcher_version", "1"},
      {"version_name", options.version.versionId},
      {"classpath", class_path},
  };
  const std::string uuid = without_dashes(options.player.uuid);
  const std::string* asset_index = info.assetIndex ? json::find_string(info.assetIndex->get(), "id") : nullptr;
  const std::vector<mc::Placeholder> game_table{
      {"accessToken", options.player.accessToken},
      {"auth_access_token", options.player.accessToken},
      {"auth_session", options.player.accessToken},
      {"auth_player_name", options.player.name},
      {"auth_xuid", "0"},
      {"auth_uuid", uuid},
      {"uuid", uuid},
      {"clientid", std::string(kClientId)},
      {"user_properties", "{}"},
      {"user_type", "msa"},
      {"version_name", info.id},
      {"assets_index_name", asset_index != nullptr ? *asset_index : std::string()},
      {"game_directory", path_to_string(options.instanceDir)},
      {"assets_root", assets},
      {"game_assets", options.gameAssets ? path_to_string(*options.gameAssets) : assets},
      {"version_type", info.type},
      {"resolution_width", std::to_string(options.resolution ? options.resolution->first : 854)},
      {"resolution_height", std::to_string(options.resolution ? options.resolution->second : 480)},
  };

  std::vector<std::string> args;
  if (info.arguments && !info.arguments->jvm.empty()) {
    for_each_argument_value(info.arguments->jvm, options.platform, mc::LaunchFeatures{}, [&](const std::string& text) {
      args.push_back(mc::expand_argument_tokens(text, jvm_table));
    });
  } else {
    args.push_back(fmt::format("-Djava.library.path={}", natives));
    args.push_back("-cp");
    args.push_back(class_path);
  }
  args.push_back(fmt::format("-Xmx{}M", options.memoryMb));
  if (auto log = log_configuration_argument(options, info)) args.push_back(std::move(*log));
  for (const std::string& extra : options.jvmArgs) {
    if (!extra.empty()) args.push_back(extra);
  }
  args.push_back(info.mainClass);

  mc::LaunchFeatures game_features;
  game_features.has_custom_resolution = options.resolution.has_value();
  auto append_game_words = [&](const std::string& text) {
    for (std::string& word : mc::expand_legacy_arguments(text, game_table)) args.push_back(std::move(word));
  };
  if (info.arguments && !info.arguments->game.empty()) {
    for_each_argument_value(info.arguments->game, options.platform, game_features, append_game_words);
  } else if (info.minecraftArguments) {
    std::string_view rest = *info.minecraftArguments;
    for (;;) {
      const std::size_t space = rest.find(' ');
      append_game_words(std::string(rest.substr(0, space)));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }

  if (options.join) {
    const JoinTarget& join = *options.join;
    args.push_back("--quickPlayMultiplayer");
    args.push_back(join.port ? fmt::format("{}:{}", join.address, *join.port) : join.address);
    args.push_back("--server");
    args.push_back(join.address);
    if (join.port) {
      args.push_back("--port");
      args.push_back(std::to_string(*join.port));
    }
  }
  return args;
}

}  // namespace vantrel::game::minecraft_client
