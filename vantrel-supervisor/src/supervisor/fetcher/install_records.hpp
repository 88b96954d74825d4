// The small file operations every fetch road shares: the build marker that says which
// build a folder holds, the record of the digest each vendor version first had, the
// atomic writer of such records, and the permission and folder steps of an install.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::supervisor {

// The marker file in a runtime folder or a downloader's tool folder.
inline constexpr std::string_view build_marker_name = ".vantrel-build";

// Version text to the lower-case SHA-256 of the file first installed for it. Entries are
// added, never replaced: a vendor that later serves other bytes for a version is refused.
using DownloadRecord = std::map<std::string, std::string>;

// The marker's build id, trimmed; none when the file is missing, unreadable, not a regular
// file (a link there is not followed), not UTF-8 or blank. An absent marker makes the
// caller treat the folder as not installed.
[[nodiscard]] std::optional<std::string> read_build_marker(const std::filesystem::path& folder);

// Writes the build id and a line feed beside the marker and renames it into place, so a
// link at its name is replaced, not written through. The failure names the folder.
[[nodiscard]] std::expected<void, std::string> write_build_marker(const std::filesystem::path& folder,
                                                                  std::string_view build_id);

// A missing file is an empty record; anything but one JSON object of strings in a regular
// file (a link is not followed) is refused.
[[nodiscard]] std::expected<DownloadRecord, std::string> read_download_record(const std::filesystem::path& path);

// Pretty-printed, keys in byte order, through "<stem>.json.part" renamed over the path, so
// readers see the old record or the new one and never a part of one.
[[nodiscard]] std::expected<void, std::string> write_json_atomically(const std::filesystem::path& path,
                                                                     const DownloadRecord& record);

// Adds execute permission for each of owner, group and others that may read the file
// (links followed). Only permission bits change.
[[nodiscard]] std::expected<void, std::string> make_server_runnable(const std::filesystem::path& path);

// The new mode for a file of `mode`: execute added wherever read is allowed.
[[nodiscard]] constexpr unsigned runnable_mode(unsigned mode) { return mode | ((mode >> 2) & 0111); }

// A folder with everything in it, or a file or link; a missing path is no failure. The
// caller words any other failure.
[[nodiscard]] std::expected<void, std::error_code> remove_path_any(const std::filesystem::path& path);

// Exactly one new folder, mode 0700; its parent must exist and an existing folder fails.
[[nodiscard]] std::expected<void, std::string> create_private_folder(const std::filesystem::path& path);

// "Remove" as every fetch step means it: the file goes, and a failure to remove it is
// ignored.
void remove_file_quietly(const std::filesystem::path& path);

// The folder and its parents (mode 0777 less the umask); the failure names the folder.
[[nodiscard]] std::expected<void, std::string> create_folder(const std::filesystem::path& folder);

}  // namespace vantrel::supervisor
