// Scans of a server folder's jar files by name: the jars of a mods or plugins folder, the
// mod jars with their metadata, the jars a Forge install produced and the jar BuildTools
// built. Each scan is called again and again on one open listing and returns the next
// entry that passes, in the order the system lists them. Names that are not valid UTF-8
// are tested and returned with U+FFFD in place of the invalid bytes.
#pragma once

#include <dirent.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/minecraft/modjar.hpp"

namespace vantrel::supervisor {

// An open listing of one folder's entries ("." and ".." left out).
class FolderListing {
 public:
  // Error: errno.
  [[nodiscard]] static std::expected<FolderListing, int> open(const std::filesystem::path& folder);

  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&& other) noexcept;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();

  // The next entry's name as the system gives it (any bytes); nothing at the end. An
  // entry that cannot be read is passed over.
  [[nodiscard]] std::optional<std::string> next_raw_name();

 private:
  explicit FolderListing(DIR* listing) : listing_(listing) {}
  DIR* listing_ = nullptr;
};

using ScannedModJar = core::minecraft::ScannedModJar;

// The next name ending in ".jar" (case-sensitive; a folder so named passes too).
[[nodiscard]] std::optional<std::string> find_first_jar(FolderListing& listing);

// The next file whose name ends in ".jar" in any ASCII case, read whole and described by
// its metadata; an entry that cannot be read as a file is passed over.
[[nodiscard]] std::optional<ScannedModJar> scan_mod_jars(FolderListing& listing, const std::filesystem::path& folder,
                                                         std::span<const std::string> names);

// The next Forge jar that is not the installer: lower-cased, "forge-*.jar" without
// "installer". The name comes back as listed.
[[nodiscard]] std::optional<std::string> find_forge_jar(FolderListing& listing);

// The next jar whose name starts with `prefix` (case-sensitive), BuildTools.jar excepted.
[[nodiscard]] std::optional<std::string> find_prefixed_jar(FolderListing& listing, std::string_view prefix);

}  // namespace vantrel::supervisor
