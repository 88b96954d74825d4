// Downloading a Java build from Azul's Zulu metadata service into a version folder: the
// package list names the archive, the package's details give its SHA-256, and the
// archive is unpacked beside the folder before it takes the folder's place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vantrel::supervisor {

struct ZuluSettings {
  // The address of the package list; a package's details live below it.
  std::string packages_address = "https://api.azul.com/metadata/v1/zulu/packages";
};

// The settings in force (a copy).
[[nodiscard]] ZuluSettings zulu_settings();
// Replaces them. For tests, which point the service at a local fixture.
void set_zulu_settings(ZuluSettings settings);

// The package list's query for one build of this computer (Linux, x64, zip).
[[nodiscard]] std::string zulu_packages_query(std::string_view packages_address, std::uint32_t major, bool jdk);

// The details object of one package.
[[nodiscard]] std::expected<core::json::Value, std::string> zulu_package_details(
    std::string_view packages_address, std::string_view package_id, const std::function<bool()>& stop_check);

// The details' "sha256_hash" in lower case, when it is 64 hexadecimal digits.
[[nodiscard]] std::optional<std::string> zulu_expected_sha256(const core::json::Value& details);

// Downloads, checks and unpacks the newest build of `major` into `version_folder` (under
// `root`) and gives the path of its `java`. Call it only while holding the version
// folder's lock. An archive whose SHA-256 cannot be learnt is never installed.
[[nodiscard]] std::expected<std::filesystem::path, std::string> provision_zulu_java(
    const std::filesystem::path& root, const std::filesystem::path& version_folder, std::uint32_t major, bool jdk,
    const std::function<bool()>& stop_check);

}  // namespace vantrel::supervisor
