#include "supervisor/minecraft_fetch/folder_jars.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/unicode.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::supervisor {
namespace {

// The next entry's name as text, invalid UTF-8 replaced.
std::optional<std::string> next_jar_name_text(FolderListing& listing) {
  std::optional<std::string> raw = listing.next_raw_name();
  if (!raw) return std::nullopt;
  return core::unicode::to_valid_utf8(*raw);
}

}  // namespace

std::expected<FolderListing, int> FolderListing::open(const std::filesystem::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::unexpected(errno);
  return FolderListing(listing);
}

FolderListing::FolderListing(FolderListing&& other) noexcept : listing_(std::exchange(other.listing_, nullptr)) {}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
  if (this != &other) {
    if (listing_ != nullptr) ::closedir(listing_);
    listing_ = std::exchange(other.listing_, nullptr);
  }
  return *this;
}

FolderListing::~FolderListing() {
  if (listing_ != nullptr) ::closedir(listing_);
}

std::optional<std::string> FolderListing::next_raw_name() {
  if (listing_ == nullptr) return std::nullopt;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing_);
    if (entry == nullptr) {
      // readdir reports a failed read only through errno; a listing that cannot go on
      // ends there rather than spinning on the same failure.
      return std::nullopt;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
}

std::optional<std::string> find_first_jar(FolderListing& listing) {
  while (auto name = next_jar_name_text(listing)) {
    if (name->ends_with(".jar")) return name;
  }
  return std::nullopt;
}

std::optional<ScannedModJar> scan_mod_jars(FolderListing& listing, const std::filesystem::path& folder,
                                           std::span<const std::string> names) {
  while (auto raw = listing.next_raw_name()) {
    std::string name = core::unicode::to_valid_utf8(*raw);
    if (!core::unicode::to_ascii_lower(name).ends_with(".jar")) continue;
    // The file is read under the name the system listed, not the repaired text.
    auto content = read_whole_file((folder / *raw).string());
    if (!content) continue;
    ScannedModJar jar;
    jar.listed = std::find(names.begin(), names.end(), name) != names.end();
    // Metadata past its cap is not read: such a jar says nothing of itself.
    jar.info = core::minecraft::read_mod_jar_info(*content).value_or(core::minecraft::ModJarInfo{});
    jar.file_name = std::move(name);
    return jar;
  }
  return std::nullopt;
}

std::optional<std::string> find_forge_jar(FolderListing& listing) {
  while (auto name = next_jar_name_text(listing)) {
    const std::string lower = core::unicode::to_lower(*name);
    if (lower.size() >= 6 && lower.starts_with("forge-") && lower.ends_with(".jar") &&
        lower.find("installer") == std::string::npos) {
      return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_prefixed_jar(FolderListing& listing, std::string_view prefix) {
  while (auto name = next_jar_name_text(listing)) {
    if (name->starts_with(prefix) && name->ends_with(".jar") && *name != "BuildTools.jar") return name;
  }
  return std::nullopt;
}

}  // namespace vantrel::supervisor
