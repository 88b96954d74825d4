// A Forge build that the launcher metadata does not list, turned from its installer's two
// documents (install_profile.json and the version JSON it names) into a loader profile, with
// the files the installer's processors read that must be copied out of the jar first.
// Plain functions over JSON values: the caller reads the jar and writes the files.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/minecraft/version_info.hpp"

namespace vantrel::core::minecraft {

// One file to copy out of the installer jar into the libraries folder.
struct InstallerExtract {
  std::string coordinate;  // "vantrel.forge-installer-extracts:forge:{version}:{stem}@{extension}"
  std::string entry;       // the path inside the jar, without leading "/"

  friend bool operator==(const InstallerExtract&, const InstallerExtract&) = default;
};

struct ForgeInstallerProfile {
  PartialVersionInfo profile;
  std::vector<InstallerExtract> extracts;  // in the byte order of the data keys they come from
};

// The version JSON's entry name: the profile's "json" without its leading "/" characters,
// when the profile is an object with a "spec" that is present and not null and a "json"
// text; else the text that the installer is of the older format.
[[nodiscard]] std::expected<std::string, std::string> installer_version_json_name(const json::Value& install_profile,
                                                                                  std::string_view forge_version);

// The library name under which a file of the installer jar is kept. The file name (after
// the last "/") splits at its last "." unless that is its first character ("bin" is then
// the extension). Stem, extension and version must be non-empty, hold only ASCII letters,
// digits, ".", "_" and "-", and never "..", so the name always maps to a path inside the
// libraries folder; otherwise the error names the path as given.
[[nodiscard]] std::expected<std::string, std::string> installer_data_coordinate(std::string_view forge_version,
                                                                                std::string_view path);

// A copy of a library entry with "include_in_classpath" set to `in_classpath` and
// "downloadable" set to whether it names a non-empty address ("downloads" > "artifact" >
// "url", else its own "url"). Anything but an object is copied unchanged.
[[nodiscard]] json::Value installer_library_entry(const json::Value& entry, bool in_classpath);

// The profile: the version JSON less its "logging" and "_comment", with the libraries of
// both documents (the installer's off the classpath) and one entry per extract after them,
// the install profile's processors (an empty list when it has none) and its data, where an
// entry whose client value names a file of the jar ("/data/client.lzma") now names that
// file's library ("[coordinate]") on both sides.
[[nodiscard]] std::expected<ForgeInstallerProfile, std::string> merge_forge_version_json(
    const json::Value& install_profile, const json::Value& version_json, std::string_view forge_version);

}  // namespace vantrel::core::minecraft
