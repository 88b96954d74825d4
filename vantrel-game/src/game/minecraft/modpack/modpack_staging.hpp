// Where a modpack install keeps what it makes (the pack's override files, its mods) until
// every step that can fail has succeeded, so that an install that fails leaves the server
// folder as it was; and the move of a finished file into its place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "supervisor/unique_fd.hpp"

namespace vantrel::game::minecraft_modpack {

// Inside the server folder, so that its files reach their places by a rename; a pack
// never writes there, since no override may name a ".vantrel" path.
inline constexpr std::string_view kModpackStagingFolder = ".vantrel-modpack-staging";

// The staging folder of one install: made empty when it begins (what an install that was
// killed left there goes first) and removed with everything in it when it ends.
class ModpackStaging {
 public:
  ModpackStaging(const ModpackStaging&) = delete;
  ModpackStaging& operator=(const ModpackStaging&) = delete;
  ModpackStaging(ModpackStaging&& other) noexcept;
  ModpackStaging& operator=(ModpackStaging&&) = delete;
  ~ModpackStaging();

  // Error: "The modpack cannot be prepared in the server folder: {}" with the system's text.
  [[nodiscard]] static std::expected<ModpackStaging, std::string> make(const std::filesystem::path& server_folder);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // The sub-folder `name` of the staging folder, made when missing, opened. Error: errno.
  [[nodiscard]] std::expected<supervisor::unique_fd, int> open_part(std::string_view name) const;

 private:
  explicit ModpackStaging(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path folder_;
};

// Moves the finished file `from_name` of the folder `from_fd` to `to_name` in `to_fd`,
// replacing what is there (a link itself, never its target). A file it replaces keeps its
// permission bits. Across filesystems the file is copied under a temporary name beside its
// place first, so the place only ever holds the old file or the whole new one. Error: errno.
[[nodiscard]] std::expected<void, int> move_staged_file(int from_fd, const std::string& from_name, int to_fd,
                                                        const std::string& to_name);

}  // namespace vantrel::game::minecraft_modpack
