// Deciding what of a version applies to this computer: the computer and launch flags
// as version rules see them, and the evaluation of a rule list against them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/minecraft/rule.hpp"

namespace vantrel::core::minecraft {

struct HostPlatform {
  std::string os;                   // in the words of version files: "linux", "osx", "windows"
  std::string arch;                 // the Java runtime's architecture: "amd64", "aarch64", "arm", ...
  std::string classpath_separator;  // also picks the path separator: "\" for ";", else "/"
  std::string arch_bits;            // put in place of "${arch}" in a natives classifier

  friend bool operator==(const HostPlatform&, const HostPlatform&) = default;
};

// This computer as the client command sees it: always Linux, with the Java
// architecture it was given ("amd64" when none).
[[nodiscard]] HostPlatform client_host_platform(std::optional<std::string_view> java_arch);

// The launch flags a rule's features are compared with; any other feature name is "no".
struct LaunchFeatures {
  bool is_demo_user = false;
  bool has_custom_resolution = false;
  bool has_quick_plays_support = false;
  bool is_quick_play_singleplayer = false;
  bool is_quick_play_multiplayer = false;
  bool is_quick_play_realms = false;

  friend bool operator==(const LaunchFeatures&, const LaunchFeatures&) = default;
};

// Whether the rules let an item in on this computer. An empty list does. Every rule
// gives a verdict: an "allow" rule allows where it matches and denies where it does not;
// any other action denies where it matches. When every action is "disallow" one more
// allow is added. Any deny shuts the item out; otherwise one allow lets it in.
// With `base_name_match` an OS name also matches by its base name ("linux-arm64" on any
// Linux); without it only the exact platform name ("linux", "linux-arm64", ...) does.
[[nodiscard]] bool rules_allow(std::span<const Rule> rules, const HostPlatform& host, const LaunchFeatures& features,
                               bool base_name_match);

}  // namespace vantrel::core::minecraft
