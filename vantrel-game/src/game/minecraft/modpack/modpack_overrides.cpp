#include "game/minecraft/modpack/modpack_overrides.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "core/backup/world_folders.hpp"
#include "core/minecraft/modjar.hpp"
#include "core/minecraft/modpack/glob_match.hpp"
#include "core/minecraft/modpack/install_aids.hpp"
#include "core/minecraft/modpack/modpack_requirements.hpp"
#include "core/minecraft/mods/modrinth_version.hpp"
#include "core/minecraft/path_segments.hpp"
#include "core/read_limits.hpp"
#include "game/minecraft/modpack/server_folder_inside.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/folder_has_entries.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;
namespace mc = core::minecraft;

constexpr std::string_view kDamaged = "The modpack archive is damaged.";
constexpr std::string_view kOverrides = "overrides/";

// An entry's name, "\" read as "/"; nothing for a folder entry.
std::optional<std::string> override_entry_name(::zip* archive, zip_uint64_t index, bool& unreadable) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
    unreadable = true;
    return std::nullopt;
  }
  std::string name = stat.name;
  if (name.ends_with('/') || name.ends_with('\\')) return std::nullopt;
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Streams an entry's content to `write`; false when the archive cannot give it whole.
template <class Write>
bool read_entry(::zip* archive, zip_uint64_t index, Write write) {
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (entry == nullptr) return false;
  char buffer[64 * 1024];
  bool complete = true;
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer, sizeof buffer);
    if (got < 0) {
      complete = false;
      break;
    }
    if (got == 0) break;
    if (!write(std::string_view(buffer, static_cast<std::size_t>(got)))) break;
  }
  zip_fclose(entry);
  return complete;
}

std::string_view parent_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::string name_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

// Removes the file at the relative path when its folder lies inside the server folder.
void delete_inside(const fs::path& server_folder, std::string_view relative) {
  auto folder = open_folder_inside_server(server_folder, parent_of(relative), false);
  if (folder) (void)::unlinkat(folder->get(), name_of(relative).c_str(), 0);
}

bool exists_inside(const fs::path& server_folder, std::string_view relative) {
  auto folder = open_folder_inside_server(server_folder, parent_of(relative), false);
  struct stat info {};
  return folder && ::fstatat(folder->get(), name_of(relative).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Settings files read whole to carry a few of the server's lines over: a few KB in practice.
constexpr std::uint64_t kKeptSettingsLimit = core::kMebibyte;

enum class TextRead { read, missing, too_large };

// The file `name` of the folder, at most `limit` bytes of it; a link is not followed.
TextRead read_text_inside(int folder, const std::string& name, std::uint64_t limit, std::string& text) {
  text.clear();
  supervisor::unique_fd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return TextRead::missing;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return TextRead::missing;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return TextRead::missing;
    }
    if (got == 0) return TextRead::read;
    if (text.size() + static_cast<std::size_t>(got) > limit) return TextRead::too_large;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The server's own file at the relative path, when it has a readable one within the cap.
std::optional<std::string> read_server_text(const fs::path& server_folder, std::string_view relative) {
  auto folder = open_folder_inside_server(server_folder, parent_of(relative), false);
  if (!folder) return std::nullopt;
  std::string text;
  if (read_text_inside(folder->get(), name_of(relative), kKeptSettingsLimit, text) != TextRead::read) {
    return std::nullopt;
  }
  return text;
}

// The file's lines with the kept settings put back over the pack's: a line that begins
// with the key and "=" is replaced, else the setting is appended.
std::string merge_kept_settings(std::string_view text, const std::vector<mc::BindSetting>& kept) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  for (const mc::BindSetting& setting : kept) {
    const std::string prefix = setting.key + "=";
    const std::string line = prefix + setting.value;
    auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    if (found != lines.end()) {
      *found = line;
    } else {
      lines.push_back(line);
    }
  }
  std::string merged;
  for (const std::string& line : lines) merged += line + "\n";
  // Appended rather than assigned from a literal: GCC 12 warns of an impossible copy size.
  if (lines.empty()) merged.push_back('\n');
  return merged;
}

// The value of the last line of a properties text whose key is exactly `key`.
std::optional<std::string> properties_value(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      value = std::string(line.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return value;
}

// The server's world, which a pack's world never replaces or joins.
struct ServerWorld {
  bool present = false;
  // The first names of the paths a world's files lie under: the server's level and its
  // dimension folders, and the folders in which the pack carries a world of its own.
  std::set<std::string> folders;
  std::string level_name_value;  // what the server's "level-name" says, kept in the pack's copy
};

// Whether the server already has a world: its level folder ("level-name" of its
// server.properties, "world" without one) holds something.
ServerWorld read_server_world(const fs::path& server_folder, const std::set<std::string>& pack_world_folders) {
  ServerWorld world;
  const std::optional<std::string> properties = read_server_text(server_folder, "server.properties");
  const std::optional<std::string> level =
      properties ? core::backup::level_name_from_properties(*properties) : std::nullopt;
  const std::string level_folder = level.value_or("world");
  auto folder = open_folder_inside_server(server_folder, level_folder, false);
  world.present = folder && supervisor::folder_has_entries(folder->get()).value_or(false);
  if (!world.present) return world;
  for (std::string& name : core::backup::world_dimension_dirs(level_folder)) world.folders.insert(std::move(name));
  world.folders.insert(pack_world_folders.begin(), pack_world_folders.end());
  world.level_name_value =
      (properties ? properties_value(*properties, "level-name") : std::nullopt).value_or(level_folder);
  return world;
}

std::string first_name_of(std::string_view relative) { return std::string(relative.substr(0, relative.find('/'))); }

// An override's clean relative path, or nothing for an entry that is no override file.
struct OverrideEntry {
  std::string name;                     // the entry's name, "\" read as "/"
  std::optional<std::string> relative;  // nothing when it escapes the server folder
};

std::optional<OverrideEntry> override_entry(::zip* archive, zip_uint64_t index, bool& unreadable) {
  std::optional<std::string> name = override_entry_name(archive, index, unreadable);
  if (!name || !name->starts_with(kOverrides) || name->size() == kOverrides.size()) return std::nullopt;
  std::optional<std::string> relative = mc::split_path_segments(std::string_view(*name).substr(kOverrides.size()));
  return OverrideEntry{std::move(*name), std::move(relative)};
}

// The top folders in which the pack carries a world: those holding a level.dat.
std::expected<std::set<std::string>, std::string> pack_world_folders(const MrpackArchive& archive) {
  std::set<std::string> folders;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    bool unreadable = false;
    const auto entry = override_entry(archive.get(), static_cast<zip_uint64_t>(i), unreadable);
    if (unreadable) return std::unexpected(std::string(kDamaged));
    if (!entry || !entry->relative) continue;
    const std::string first = first_name_of(*entry->relative);
    if (*entry->relative == first + "/level.dat") folders.insert(first);
  }
  return folders;
}

std::string sha512_hex_of(std::string_view bytes) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  hex.reserve(sizeof digest * 2);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

std::expected<StagedOverrides, std::string> stage_modpack_overrides(
    const MrpackArchive& archive, const fs::path& server_folder, const ModpackStaging& staging,
    std::string_view exclusions, bool custom_icon, const std::vector<std::string>& client_only_overrides,
    const minecraft_install::LogSink& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  const std::vector<std::string> patterns = mc::split_entry_list(exclusions);
  auto pack_worlds = pack_world_folders(archive);
  if (!pack_worlds) return std::unexpected(pack_worlds.error());
  const ServerWorld world = read_server_world(server_folder, *pack_worlds);
  std::set<std::string> worlds_kept;  // said once each
  auto staged_fd = staging.open_part("overrides");
  if (!staged_fd) {
    return std::unexpected(fmt::format("The modpack cannot be prepared in the server folder: {}",
                                       supervisor::os_error_text(staged_fd.error())));
  }

  StagedOverrides staged;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    bool unreadable = false;
    const std::optional<OverrideEntry> entry = override_entry(archive.get(), index, unreadable);
    if (unreadable) return std::unexpected(std::string(kDamaged));
    if (!entry) continue;
    if (!entry->relative) {
      say(fmt::format("[Modpack] Skipping override that escapes the server directory: {}", entry->name));
      continue;
    }
    const std::string& relative = *entry->relative;
    if (mc::is_program_record_path(relative)) {
      say(
          fmt::format("[Modpack] Skipping {}: Vantrel keeps its own records of the server under that name, and a "
                      "modpack never writes them.",
                      relative));
      continue;
    }
    if (mc::is_server_launch_file(relative)) {
      say(fmt::format("[Modpack] Skipping {}: a modpack does not decide how the server is started.", relative));
      continue;
    }
    // What the user excluded stays exactly as it is: not replaced, and not removed either.
    if (std::any_of(patterns.begin(), patterns.end(),
                    [&](const std::string& pattern) { return mc::glob_match(pattern, relative); })) {
      say(fmt::format("[Modpack] Excluding override (MODRINTH_OVERRIDES_EXCLUSIONS): {}", relative));
      continue;
    }
    if (const std::string first = first_name_of(relative); world.present && world.folders.contains(first)) {
      if (worlds_kept.insert(first).second) {
        say(fmt::format("[Modpack] Keeping the server's world: the modpack's {}/ is not copied.", first));
      }
      continue;
    }
    if (relative == "server-icon.png" && custom_icon && exists_inside(server_folder, relative)) {
      say("[Modpack] Keeping the server's own icon over the modpack's");
      continue;
    }
    std::vector<mc::BindSetting> kept;
    if (relative == "config/voicechat/voicechat-server.properties" ||
        relative == "plugins/voicechat/voicechat-server.properties") {
      if (auto text = read_server_text(server_folder, relative)) kept = mc::read_server_bind_settings(*text);
    }
    // The pack's settings, but the world the server has stays the one it runs.
    if (relative == "server.properties" && world.present) kept.push_back({"level-name", world.level_name_value});
    if (relative.starts_with("mods/") && relative.ends_with(".jar") &&
        std::find(client_only_overrides.begin(), client_only_overrides.end(), name_of(relative)) !=
            client_only_overrides.end()) {
      say(fmt::format("[Modpack] Excluding client-only override mod: {}", relative));
      staged.removals.push_back(relative);
      continue;
    }

    auto cannot_write = [&](int error) {
      return std::unexpected(
          fmt::format("The modpack's {} cannot be written: {}", relative, supervisor::os_error_text(error)));
    };
    const std::string staged_name = std::to_string(staged.files.size());
    {
      supervisor::unique_fd copy(
          ::openat(staged_fd->get(), staged_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!copy) return cannot_write(errno);
      int write_error = 0;
      const bool read_whole = read_entry(archive.get(), index, [&](std::string_view piece) {
        if (supervisor::write_all(copy.get(), piece)) return true;
        write_error = errno;
        return false;
      });
      if (write_error != 0) return cannot_write(write_error);
      if (!read_whole) return std::unexpected(std::string(kDamaged));
      if (::close(copy.release()) != 0) return cannot_write(errno);
    }

    if (!kept.empty()) {
      std::string text;
      const TextRead read = read_text_inside(staged_fd->get(), staged_name, kKeptSettingsLimit, text);
      if (read == TextRead::too_large) {
        return std::unexpected(
            core::too_large_to_read_text(fmt::format("The modpack's {}", relative), kKeptSettingsLimit));
      }
      supervisor::unique_fd rewritten(
          ::openat(staged_fd->get(), staged_name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
      if (!rewritten) return cannot_write(errno);
      if (!supervisor::write_all(rewritten.get(), merge_kept_settings(text, kept))) return cannot_write(errno);
      if (::close(rewritten.release()) != 0) return cannot_write(errno);
    }
    staged.files.push_back({entry->name, relative, staged_name});
  }
  return staged;
}

std::expected<void, std::string> place_modpack_overrides(const StagedOverrides& staged, const fs::path& server_folder,
                                                         const ModpackStaging& staging,
                                                         const minecraft_install::LogSink& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  auto cannot_write = [](std::string_view relative, int error) {
    return std::unexpected(
        fmt::format("The modpack's {} cannot be written: {}", relative, supervisor::os_error_text(error)));
  };

  // Every folder first: a failure here has replaced nothing.
  std::set<std::string> escaping;  // relative paths whose folder leads out of the server folder
  std::set<std::string> folders_ready;
  for (const StagedOverride& file : staged.files) {
    const std::string folder_path(parent_of(file.relative));
    if (!folders_ready.contains(folder_path)) {
      auto folder = open_folder_inside_server(server_folder, folder_path, true);
      if (!folder) {
        if (!folder.error().leaves_server_folder) return cannot_write(file.relative, folder.error().error);
        say(fmt::format("[Modpack] Skipping override that escapes the server directory: {}", file.entry));
        escaping.insert(file.relative);
        continue;
      }
      folders_ready.insert(folder_path);
    }
    auto folder = open_folder_inside_server(server_folder, folder_path, false);
    if (!folder) return cannot_write(file.relative, folder.error().error);
    struct stat status {};
    if (::fstatat(folder->get(), name_of(file.relative).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
      return cannot_write(file.relative, EISDIR);
    }
  }

  for (const std::string& relative : staged.removals) delete_inside(server_folder, relative);

  auto staged_fd = staging.open_part("overrides");
  if (!staged_fd) return cannot_write("overrides", staged_fd.error());
  for (const StagedOverride& file : staged.files) {
    if (escaping.contains(file.relative)) continue;
    auto folder = open_folder_inside_server(server_folder, parent_of(file.relative), false);
    if (!folder) return cannot_write(file.relative, folder.error().error);
    if (auto moved = move_staged_file(staged_fd->get(), file.staged_name, folder->get(), name_of(file.relative));
        !moved) {
      return cannot_write(file.relative, moved.error());
    }
  }
  return {};
}

std::expected<std::vector<mc::PackFile>, std::string> collect_override_jars(const MrpackArchive& archive) {
  std::vector<mc::PackFile> jars;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    bool unreadable = false;
    const std::optional<std::string> name = override_entry_name(archive.get(), index, unreadable);
    if (unreadable) return std::unexpected(std::string(kDamaged));
    if (!name || !name->starts_with("overrides/mods/") || !name->ends_with(".jar")) continue;
    const std::string file_name = name_of(*name);
    std::string content;
    if (!read_entry(archive.get(), index, [&](std::string_view piece) {
          content.append(piece);
          return true;
        })) {
      return std::unexpected(fmt::format("The modpack's {} cannot be read.", file_name));
    }
    auto info = mc::read_mod_jar_info(content);
    if (!info) return std::unexpected(mc::oversized_jar_entry_text(file_name, info.error()));
    jars.push_back({file_name, sha512_hex_of(content), std::nullopt, std::nullopt, std::move(*info)});
  }
  return jars;
}

}  // namespace vantrel::game::minecraft_modpack
