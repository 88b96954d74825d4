// The classpath of a launch: the version's own client jar, then every library that
// applies to this computer and goes on the classpath, each path once at its first place.
// Both walks share one seen set while one classpath is built.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "core/minecraft/library.hpp"
#include "core/minecraft/rule_evaluation.hpp"

namespace vantrel::core::minecraft {

// The paths already yielded while one classpath is built.
using SeenSet = std::unordered_set<std::string>;

// The libraries still to walk, consumed from the front, and what each is judged by.
struct ClasspathWalk {
  std::span<const Library> libraries;
  HostPlatform host;
  bool base_name_match = true;  // for the libraries' rules
  std::string libraries_folder;
};

// The full path of the next library that belongs on the classpath, or nothing once the
// libraries are exhausted. Skipped: a library its rules deny (all launch features off), one
// off the classpath, a natives jar (its classifier for this OS, "${arch}" filled in, is among
// its download classifiers), and a path already seen. The relative path is the download's
// own when given, else the one of the library's name.
[[nodiscard]] std::optional<std::string> next_classpath_library(ClasspathWalk& walk, SeenSet& seen);

// The next text of `remaining` not yet seen (and now seen), or nothing at the end.
[[nodiscard]] std::optional<std::string> next_unique_string(std::span<const std::string>& remaining, SeenSet& seen);

}  // namespace vantrel::core::minecraft
