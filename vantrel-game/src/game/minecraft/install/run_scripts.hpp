// Reading what a Forge or NeoForge installer left to start the server: the argument files
// its run scripts name ("@libraries/…/unix_args.txt"), a search of the libraries folder for
// them when the scripts name none, and the loader build a script's library path names.
// The runner never runs the scripts; it starts Java with these arguments itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::game::minecraft_install {

// The "@libraries/….txt" arguments of run.sh, else of run.bat, that name existing files,
// in order (with "/" for "\"); else the one argument file found under "libraries"
// (unix_args.txt before win_server_args.txt); else nothing.
[[nodiscard]] std::optional<std::vector<std::string>> read_run_script_args(const std::filesystem::path& server_folder);

// The first "unix_args.txt" of a depth-first search of `folder` in name order, links to
// folders followed but no folder entered twice; the first "win_server_args.txt" met on the
// way is put into `win_server_args` when that is still empty.
[[nodiscard]] std::optional<std::filesystem::path> find_args_files(
    const std::filesystem::path& folder, std::optional<std::filesystem::path>& win_server_args);

// The path segment after the first `library_path` ("minecraftforge/forge/",
// "neoforged/neoforge/") in run.bat, else in run.sh: "1.20.1-47.2.0" for a script naming
// "@libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt".
[[nodiscard]] std::optional<std::string> run_script_mentions(const std::filesystem::path& server_folder,
                                                             std::string_view library_path);

}  // namespace vantrel::game::minecraft_install
