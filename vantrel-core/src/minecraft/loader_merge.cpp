#include "core/minecraft/loader_merge.hpp"

#include <set>
#include <string>

#include "core/minecraft/launch_arguments.hpp"
#include "core/minecraft/library_path.hpp"

namespace vantrel::core::minecraft {
namespace {

std::string with_game_version(std::string_view text, std::string_view minecraft_version) {
  const Placeholder game_version{"modrinth.gameVersion", std::string(minecraft_version)};
  return substitute_placeholders(text, {&game_version, 1});
}

void append_all(std::vector<Argument>& to, const std::vector<Argument>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

VersionInfo merge_loader_profile(const PartialVersionInfo& profile, const VersionInfo& vanilla,
                                 std::string_view minecraft_version) {
  VersionInfo merged;
  merged.id = with_game_version(profile.id, minecraft_version);
  merged.type = profile.type;
  merged.mainClass = profile.mainClass.value_or(vanilla.mainClass);
  merged.releaseTime = profile.releaseTime;
  merged.time = profile.time;

  // Keys as the profile writes them, before the placeholder is filled in.
  std::set<std::string, std::less<>> superseding;
  for (const Library& library : profile.libraries) {
    if (library.include_in_classpath) superseding.insert(library_key(library.name));
  }
  merged.libraries.reserve(vanilla.libraries.size() + profile.libraries.size());
  for (const Library& library : vanilla.libraries) {
    Library copy = library;
    if (superseding.contains(library_key(library.name))) copy.include_in_classpath = false;
    copy.name = with_game_version(library.name, minecraft_version);
    merged.libraries.push_back(std::move(copy));
  }
  for (const Library& library : profile.libraries) {
    Library copy = library;
    copy.name = with_game_version(library.name, minecraft_version);
    merged.libraries.push_back(std::move(copy));
  }

  if (vanilla.arguments || profile.arguments) {
    Arguments arguments;
    for (const auto* side : {&vanilla.arguments, &profile.arguments}) {
      if (!*side) continue;
      append_all(arguments.game, (*side)->game);
      append_all(arguments.jvm, (*side)->jvm);
    }
    merged.arguments = std::move(arguments);
  }
  merged.minecraftArguments = profile.minecraftArguments;
  merged.assetIndex = vanilla.assetIndex;
  merged.logging = vanilla.logging;
  merged.data = profile.data;
  merged.processors = profile.processors;
  merged.extra = vanilla.extra;
  return merged;
}

}  // namespace vantrel::core::minecraft
