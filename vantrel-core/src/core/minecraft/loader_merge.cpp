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

// What a profile library has to share with a vanilla one to take its place: group,
// artifact and classifier (the packaging after "@" aside), and whether it is an old-style
// natives entry. A newer LWJGL therefore leaves every natives jar of the version alone.
std::string merge_key(const Library& library) {
  std::string_view name = library.name;
  if (const std::size_t at = name.rfind('@'); at != std::string_view::npos) name = name.substr(0, at);
  std::string key = library_key(name);
  std::size_t colon = name.find(':');
  for (int field = 1; field < 3 && colon != std::string_view::npos; ++field) colon = name.find(':', colon + 1);
  if (colon != std::string_view::npos) {
    key += ':';
    key += name.substr(colon + 1, name.find(':', colon + 1) - colon - 1);
  }
  if (library.natives) key += " natives";
  return key;
}

Argument plain_argument(std::string text) { return Argument{Argument::Plain{std::move(text)}}; }

// The argument lists of a version that still writes its game arguments as one line: that
// line word by word, and the class path and natives folder it gets without lists.
Arguments arguments_of_line(const std::optional<std::string>& line) {
  Arguments arguments;
  arguments.jvm = {plain_argument("-Djava.library.path=${natives_directory}"), plain_argument("-cp"),
                   plain_argument("${classpath}")};
  std::string_view rest = line ? std::string_view(*line) : std::string_view();
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (space != 0) arguments.game.push_back(plain_argument(std::string(rest.substr(0, space))));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return arguments;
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
    if (library.include_in_classpath) superseding.insert(merge_key(library));
  }
  merged.libraries.reserve(vanilla.libraries.size() + profile.libraries.size());
  for (const Library& library : vanilla.libraries) {
    Library copy = library;
    if (superseding.contains(merge_key(library))) copy.include_in_classpath = false;
    copy.name = with_game_version(library.name, minecraft_version);
    merged.libraries.push_back(std::move(copy));
  }
  for (const Library& library : profile.libraries) {
    Library copy = library;
    copy.name = with_game_version(library.name, minecraft_version);
    merged.libraries.push_back(std::move(copy));
  }

  // A profile's own line replaces the vanilla one; without one, the vanilla line stays, so a
  // profile that brings no game arguments still launches the game with its own.
  merged.minecraftArguments = profile.minecraftArguments ? profile.minecraftArguments : vanilla.minecraftArguments;
  if (vanilla.arguments || profile.arguments) {
    // Lists from a profile over a one-line version would hide that line and the class path
    // the launch adds only without lists: they come first as lists of their own.
    Arguments arguments = vanilla.arguments ? *vanilla.arguments : arguments_of_line(merged.minecraftArguments);
    if (profile.arguments) {
      append_all(arguments.game, profile.arguments->game);
      append_all(arguments.jvm, profile.arguments->jvm);
    }
    merged.arguments = std::move(arguments);
  }
  merged.assetIndex = vanilla.assetIndex;
  merged.logging = vanilla.logging;
  merged.data = profile.data;
  merged.processors = profile.processors;
  merged.extra = vanilla.extra;
  return merged;
}

}  // namespace vantrel::core::minecraft
