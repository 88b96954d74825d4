#include "core/minecraft/classpath.hpp"

#include "core/minecraft/launch_arguments.hpp"
#include "core/minecraft/library_path.hpp"

namespace vantrel::core::minecraft {
namespace {

std::string with_arch_bits(std::string_view classifier, std::string_view arch_bits) {
  const Placeholder arch{"arch", std::string(arch_bits)};
  return substitute_placeholders(classifier, {&arch, 1});
}

// A natives jar is extracted at launch, never put on the classpath.
bool is_natives_jar_here(const Library& library, const HostPlatform& host) {
  if (!library.natives) return false;
  auto entry = library.natives->find(host.os);
  if (entry == library.natives->end()) return false;
  if (!library.downloads || !library.downloads->classifiers) return false;
  return library.downloads->classifiers->contains(with_arch_bits(entry->second, host.arch_bits));
}

}  // namespace

std::optional<std::string> next_classpath_library(ClasspathWalk& walk, SeenSet& seen) {
  static constexpr LaunchFeatures kNoFeatures{};
  while (!walk.libraries.empty()) {
    const Library& library = walk.libraries.front();
    walk.libraries = walk.libraries.subspan(1);
    if (library.rules && !rules_allow(*library.rules, walk.host, kNoFeatures, walk.base_name_match)) continue;
    if (!library.include_in_classpath) continue;
    if (is_natives_jar_here(library, walk.host)) continue;
    const Download* artifact =
        library.downloads && library.downloads->artifact ? &*library.downloads->artifact : nullptr;
    std::string relative =
        artifact != nullptr && artifact->path ? *artifact->path : library_artifact_path(library.name);
    std::string full = join_platform_path(walk.libraries_folder, relative, walk.host.classpath_separator);
    if (seen.insert(full).second) return full;
  }
  return std::nullopt;
}

std::optional<std::string> next_unique_string(std::span<const std::string>& remaining, SeenSet& seen) {
  while (!remaining.empty()) {
    const std::string& text = remaining.front();
    remaining = remaining.subspan(1);
    if (seen.insert(text).second) return text;
  }
  return std::nullopt;
}

}  // namespace vantrel::core::minecraft
