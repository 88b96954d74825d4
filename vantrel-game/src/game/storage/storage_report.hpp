// How big the drive holding the installation is, how full it is, and how much of it the
// installation itself takes (`vantrel-game device storage`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vantrel::game::storage {

// The report object: `disks` (one disk with Available, Filesystem, Mount, Total and Used
// in bytes), `installDrive` (the mount point, null without an installation folder) and
// the GB figures `totalStorageFreeGB`, `totalStorageGB`, `totalStorageUsedGB` and
// `vantrelStorage`. `mount_table` is the text of /proc/self/mounts when it could be read.
// Fails with "This computer would not say how much room its drive has." when no
// existing folder on the way up from the installation (or the home folder) can be
// examined.
[[nodiscard]] std::expected<core::json::Value, std::string> storage_report(
    const std::optional<std::filesystem::path>& install_folder, const std::optional<std::string>& mount_table);

// Bytes in the regular files under `path`, links never followed; what cannot be read
// counts 0.
[[nodiscard]] std::uint64_t directory_size(const std::filesystem::path& path);

// The mount point in the table (its second fields, "\040" read as a space) that is the
// longest prefix of `path` at a "/" boundary; "/" when none is.
[[nodiscard]] std::string mount_point_of(std::string_view path, const std::optional<std::string>& mount_table);

// Bytes in GB (2^30) rounded to two decimals, halves away from zero.
[[nodiscard]] double gigabytes(std::uint64_t bytes);

}  // namespace vantrel::game::storage
