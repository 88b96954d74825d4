// What every step of a client install shares: the options of one install, the line sink the
// steps report through, and the installed version an install hands to the launch.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/minecraft/rule_evaluation.hpp"
#include "core/minecraft/version_info.hpp"

namespace vantrel::game::minecraft_client {

// The computer as version rules and natives see it.
using ClientPlatform = core::minecraft::HostPlatform;

// A sink for one human-readable line at a time (no line break in it). The command line's
// writes each line on standard error; every step of one install gets the same sink.
using ProgressContext = std::function<void(std::string_view)>;

struct ClientInstallOptions {
  std::filesystem::path baseDir;  // versions, libraries, assets, log-configs, .vantrel-forge
  std::string gameVersion;        // the Minecraft version to install
  std::string loader = "vanilla";
  ClientPlatform platform;
  std::string metaBaseUrl;  // Modrinth's launcher metadata, without a trailing '/'
  std::optional<std::string> loaderVersion;
  std::optional<std::filesystem::path> runtimeDir;  // the folder of Java runtimes
  std::optional<std::filesystem::path> java;        // a Java the runtime step may prefer
};

struct InstalledVersion {
  std::string versionId;  // the folder name under versions
  core::minecraft::VersionInfo info;
  std::optional<std::string> loaderVersion;  // the loader build; absent for vanilla
  // Absent without a runtime folder, and when a stored version was reused as it was.
  std::optional<std::filesystem::path> javaPath;
};

// The sink that writes each line and "\n" on standard error, whole.
[[nodiscard]] ProgressContext standard_error_progress();

// Modrinth's launcher metadata address: MODRINTH_LAUNCHER_META_URL without its trailing '/'
// characters when it is set and valid UTF-8, else the vendor settings' address.
[[nodiscard]] std::string launcher_meta_base_url();

// An install never stops from inside: the cancel query of its downloads and fetches.
[[nodiscard]] inline bool install_never_cancelled() { return false; }

}  // namespace vantrel::game::minecraft_client
