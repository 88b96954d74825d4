// The text tests the client plan applies to Windows paths and store identifiers: Steam
// client paths, install folders, Microsoft Store targets and executables, and whether a
// running program lies inside an install folder. Pure text; they run on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/engine/client/client_machine.hpp"

namespace vantrel::core::client {

// "shell:AppsFolder\<family name>!<application id>" when both pass their rules.
[[nodiscard]] std::optional<std::string> apps_folder_target(std::string_view family_name,
                                                            std::string_view application_id);

// 1 to 64 characters: an ASCII letter, then letters, digits and ".".
[[nodiscard]] bool is_application_id(std::string_view text);

// "<drive>:\...\steam.exe" (any letter case, "/" read as "\"), without ".." or control
// characters: the path with backslashes.
[[nodiscard]] std::optional<std::string> is_windows_steam_path(std::string_view text);

// "<library>\steamapps\common\<installDir>", the library's trailing separators dropped.
[[nodiscard]] std::string steam_install_dir(const SteamApp& app);

// A relative path of plain components: no drive, no leading separator, no empty, "." or
// ".." component, no control character.
[[nodiscard]] bool is_plain_relative_path(std::string_view text);

// The executable of the package's app `application_id` (ASCII case ignored) under its
// install location, with backslashes; none when the app is not listed or its path is not
// plain.
[[nodiscard]] std::optional<std::string> installed_executable_path(const InstalledPackage& package,
                                                                   std::string_view application_id);

// Backslashes, no "\\?\" prefix, no trailing "\", ASCII lower case.
[[nodiscard]] std::string normalise_windows_path(std::string_view path);

// Whether `path` lies strictly inside `folder`, both normalised.
[[nodiscard]] bool path_inside_folder(std::string_view path, std::string_view folder);

// The first Store-signed, not excluded package of that family (ASCII case ignored) with
// an install location; it counts only when it lists the application id.
[[nodiscard]] const InstalledPackage* find_installed_package(const ClientMachine& machine, std::string_view family_name,
                                                             std::string_view application_id);

}  // namespace vantrel::core::client
