#include "game/minecraft/modpack/modpack_overrides.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <optional>

#include "core/minecraft/modjar.hpp"
#include "core/minecraft/modpack/glob_match.hpp"
#include "core/minecraft/modpack/install_aids.hpp"
#include "core/minecraft/modpack/modpack_requirements.hpp"
#include "core/minecraft/mods/modrinth_version.hpp"
#include "core/minecraft/path_segments.hpp"
#include "game/minecraft/modpack/server_folder_inside.hpp"
#include "supervisor/child_command.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/write_all.hpp"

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

std::optional<std::string> read_text_inside(int folder, const std::string& name) {
  supervisor::unique_fd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The voice chat settings file's lines, its bind settings put back over the pack's.
std::string merge_bind_settings(std::string_view text, const std::vector<mc::BindSetting>& saved) {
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
  for (const mc::BindSetting& setting : saved) {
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

struct WriteFailure {
  bool escapes = false;
  std::string cause;
};

// Opens the destination for writing: its folder made inside the server folder, a link in
// its place removed rather than written through.
std::expected<supervisor::unique_fd, WriteFailure> open_destination(const fs::path& server_folder,
                                                                    std::string_view relative,
                                                                    supervisor::unique_fd& folder_out) {
  auto folder = open_folder_inside_server(server_folder, parent_of(relative), true);
  if (!folder) {
    if (folder.error().leaves_server_folder) return std::unexpected(WriteFailure{true, {}});
    return std::unexpected(WriteFailure{false, supervisor::os_error_text(folder.error().error)});
  }
  const std::string name = name_of(relative);
  struct stat info {};
  if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    (void)::unlinkat(folder->get(), name.c_str(), 0);
  }
  supervisor::unique_fd file(
      ::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(WriteFailure{false, supervisor::os_error_text(errno)});
  folder_out = std::move(*folder);
  return file;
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

std::expected<void, std::string> extract_modpack_overrides(const MrpackArchive& archive, const fs::path& server_folder,
                                                           std::string_view exclusions, bool custom_icon,
                                                           const std::vector<std::string>& client_only_overrides,
                                                           const minecraft_install::LogSink& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  const std::vector<std::string> patterns = mc::split_entry_list(exclusions);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    bool unreadable = false;
    const std::optional<std::string> name = override_entry_name(archive.get(), index, unreadable);
    if (unreadable) return std::unexpected(std::string(kDamaged));
    if (!name || !name->starts_with(kOverrides) || name->size() == kOverrides.size()) continue;

    const std::optional<std::string> relative =
        mc::split_path_segments(std::string_view(*name).substr(kOverrides.size()));
    if (!relative) {
      say(fmt::format("[Modpack] Skipping override that escapes the server directory: {}", *name));
      continue;
    }
    if (mc::is_server_launch_file(*relative)) {
      say(fmt::format("[Modpack] Skipping {}: a modpack does not decide how the server is started.", *relative));
      continue;
    }
    if (std::any_of(patterns.begin(), patterns.end(),
                    [&](const std::string& pattern) { return mc::glob_match(pattern, *relative); })) {
      say(fmt::format("[Modpack] Excluding override (MODRINTH_OVERRIDES_EXCLUSIONS): {}", *relative));
      delete_inside(server_folder, *relative);
      continue;
    }
    if (*relative == "server-icon.png" && custom_icon && exists_inside(server_folder, *relative)) {
      say("[Modpack] Keeping the server's own icon over the modpack's");
      continue;
    }
    std::vector<mc::BindSetting> saved_binds;
    if (*relative == "config/voicechat/voicechat-server.properties" ||
        *relative == "plugins/voicechat/voicechat-server.properties") {
      if (auto folder = open_folder_inside_server(server_folder, parent_of(*relative), false)) {
        if (auto text = read_text_inside(folder->get(), name_of(*relative))) {
          saved_binds = mc::read_server_bind_settings(*text);
        }
      }
    }
    if (relative->starts_with("mods/") && relative->ends_with(".jar") &&
        std::find(client_only_overrides.begin(), client_only_overrides.end(), name_of(*relative)) !=
            client_only_overrides.end()) {
      say(fmt::format("[Modpack] Excluding client-only override mod: {}", *relative));
      delete_inside(server_folder, *relative);
      continue;
    }

    auto cannot_write = [&](std::string_view cause) {
      return std::unexpected(fmt::format("The modpack's {} cannot be written: {}", *relative, cause));
    };
    supervisor::unique_fd folder;
    auto destination = open_destination(server_folder, *relative, folder);
    if (!destination) {
      if (destination.error().escapes) {
        say(fmt::format("[Modpack] Skipping override that escapes the server directory: {}", *name));
        continue;
      }
      return cannot_write(destination.error().cause);
    }
    int write_error = 0;
    const bool read_whole = read_entry(archive.get(), index, [&](std::string_view piece) {
      if (supervisor::write_all(destination->get(), piece)) return true;
      write_error = errno;
      return false;
    });
    if (write_error != 0) return cannot_write(supervisor::os_error_text(write_error));
    if (!read_whole) return std::unexpected(std::string(kDamaged));
    destination->reset();

    if (!saved_binds.empty()) {
      const std::string file_name = name_of(*relative);
      const std::string merged =
          merge_bind_settings(read_text_inside(folder.get(), file_name).value_or(""), saved_binds);
      supervisor::unique_fd rewritten(
          ::openat(folder.get(), file_name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
      if (!rewritten) return cannot_write(supervisor::os_error_text(errno));
      if (!supervisor::write_all(rewritten.get(), merged)) return cannot_write(supervisor::os_error_text(errno));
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
