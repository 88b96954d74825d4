// Merging a mod loader's profile over the vanilla version it inherits from, into the one
// complete version record the client stores, installs and launches.
#pragma once

#include <string_view>

#include "core/minecraft/version_info.hpp"

namespace vantrel::core::minecraft {

// The profile's id, type, times, data and processors; its main class when it names one
// (else the vanilla one); its argument line when it has one, else the vanilla line; the
// vanilla asset index, log settings and other keys. Libraries: the vanilla ones first, each
// taken off the classpath when a profile library on the classpath has the same group,
// artifact and classifier and is a natives entry like it, then the profile's. Argument
// lists: vanilla then profile, none only when neither has any; over a version without lists,
// its line and class path become the first ones. "${modrinth.gameVersion}" in the id and in
// library names becomes `minecraft_version`.
// Never fails; the inputs are only read.
[[nodiscard]] VersionInfo merge_loader_profile(const PartialVersionInfo& profile, const VersionInfo& vanilla,
                                               std::string_view minecraft_version);

}  // namespace vantrel::core::minecraft
