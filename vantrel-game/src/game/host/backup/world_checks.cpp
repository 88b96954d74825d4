#include "game/host/backup/world_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "core/backup/world_folders.hpp"
#include "core/json/value.hpp"
#include "core/text/decimal_number.hpp"
#include "core/unicode.hpp"
#include "supervisor/files/mount_id.hpp"
#include "supervisor/restic/output_text.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;

// A path as a sentence shows it: a long one by its start and its end.
std::string shortened_path(const std::string& path) {
  constexpr std::size_t kShownStart = 120;
  constexpr std::size_t kShownEnd = 80;
  if (core::unicode::take_chars(path, kShownStart + kShownEnd + 1).size() == path.size()) return path;
  const std::string start = core::unicode::take_chars(path, kShownStart);
  std::size_t from = path.size() - kShownEnd;
  // Not in the middle of a character.
  while (from < path.size() && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
  return fmt::format("{}\u2026{}", start, path.substr(from));
}

}  // namespace

std::optional<BackupRefused> world_not_held(const fs::path& folder, const std::vector<BackupExclusion>& exclusions,
                                            WorldMounts* mounts, WorldNodes* nodes) {
  const auto out = world_link_out(
      folder.string(),
      [&](std::string_view below) -> std::optional<std::string> {
        for (const auto& exclusion : exclusions) {
          if (const auto cover = exclusion_cover(exclusion, below)) return std::string(below.substr(0, *cover));
        }
        return std::nullopt;
      },
      world_look_limit, world_look_depth, mounts, nodes);
  if (!out && !out.error().too_long.empty()) {
    const std::string part = core::unicode::to_valid_utf8(out.error().too_long);
    return BackupRefused{
        fmt::format("{} in the server folder lies at a path longer than this computer opens ({} bytes): restic "
                    "could not read it.",
                    part, out.error().limit),
        fmt::format("This server was not backed up: part of its world lies in folders nested too deep for this "
                    "computer to open ({}, in the server folder). Move what lies that deep higher up, or remove it, "
                    "and try again.",
                    shortened_path(part))};
  }
  if (!out && out.error().deep) {
    return BackupRefused{
        fmt::format("The world's links lead through more than {} folders one inside the other, more than are looked "
                    "through for links before a backup.",
                    out.error().limit),
        fmt::format("This server was not backed up: links in its world lead through more than {} folders one inside "
                    "the other, too many to make sure that a backup would hold all of them. Remove the links the "
                    "world does not need, and try again.",
                    core::grouped_decimal(out.error().limit))};
  }
  if (!out) {
    return BackupRefused{
        fmt::format("The world holds more than {} files and folders, more than are looked through for links before "
                    "a backup.",
                    out.error().limit),
        fmt::format("This server was not backed up: its world holds more than {} files and folders, too many to make "
                    "sure that a backup would hold all of them. Move what the world does not need out of its folder, "
                    "and try again.",
                    core::grouped_decimal(out.error().limit))};
  }
  if (!*out) return std::nullopt;
  // Moving the server folder itself to the other disk, a link left in its place, keeps
  // everything: backups and restores then act on the folder that link leads to.
  const std::string link = core::unicode::to_valid_utf8((*out)->link);
  const std::string target = backup_path_text((*out)->target);
  if ((*out)->missing) {
    return BackupRefused{
        fmt::format("{} is a link to {}, which is not there: restic would store the link and none of the world it "
                    "leads to.",
                    link, target),
        fmt::format("This server was not backed up: a link in its world leads to a folder that is not there ({} leads "
                    "to {}). Connect the disk it is on, or remove the link, and try again.",
                    link, target)};
  }
  if (!(*out)->left_out.empty()) {
    // Making the server folder the link would not help: the part it leads into is left out
    // of every backup of the folder.
    const std::string part = core::unicode::to_valid_utf8((*out)->left_out);
    return BackupRefused{
        fmt::format("{} is a link to {}, in {}, which a backup of the server folder leaves out: restic would store "
                    "the link, not what it leads to.",
                    link, target, part),
        fmt::format("This server was not backed up: part of its world lies in {} in the server folder, which backups "
                    "leave out, and a link leads there ({} leads to {}). Put what the link leads to in its place, and "
                    "try again.",
                    part, link, target)};
  }
  return BackupRefused{
      fmt::format("{} is a link to {}, outside what a backup of the server folder holds: restic would store the "
                  "link, not what it leads to.",
                  link, target),
      fmt::format("This server was not backed up: part of its world lies in another folder that a link leads to ({} "
                  "leads to {}), and a backup would hold the link but not what it leads to. Put what the link leads "
                  "to in its place, or make the server folder itself the link, and try again.",
                  link, target)};
}

std::optional<BackupRefused> world_mount_changed(const WorldMounts& before, const WorldMounts& after,
                                                 const fs::path& folder) {
  const auto mounted_over = [](const std::string& shown, std::string error) {
    return BackupRefused{
        std::move(error),
        fmt::format("This server was not backed up: another folder was mounted at part of its world ({}) while the "
                    "backup read it, so the backup would hold that folder in its place. Try again.",
                    shown)};
  };
  for (const auto& [part, place] : before) {
    const auto now = after.find(part);
    if (now != after.end() && now->second.device == place.device &&
        supervisor::same_mount(now->second.mount, place.mount)) {
      continue;
    }
    const std::string shown = part.empty() ? std::string("the server folder") : core::unicode::to_valid_utf8(part);
    if (now != after.end() && now->second.device == place.device) {
      return mounted_over(shown, fmt::format("{} was on mount {} when the backup began, and is on mount {} now, of "
                                             "the same disk: restic read the folder mounted over it.",
                                             shown, place.mount, now->second.mount));
    }
    return BackupRefused{
        fmt::format("{} was on another disk (device {}:{}) when the backup began, and is not now: restic read "
                    "what was left in its place.",
                    shown, ::major(static_cast<dev_t>(place.device)), ::minor(static_cast<dev_t>(place.device))),
        fmt::format("This server was not backed up: the disk that holds part of its world ({}) was disconnected "
                    "while the backup read it, so the backup would hold what was left in its place. Connect the "
                    "disk again, and try again.",
                    shown)};
  }
  // A part the first look did not meet is news only on a disk or a mount of its own: other
  // than the nearest folder above it that the first look knew, or the server folder.
  std::optional<WorldPlace> server;
  if (supervisor::unique_fd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); opened) {
    struct stat seen {};
    if (::fstat(opened.get(), &seen) == 0) {
      server = WorldPlace{static_cast<std::uint64_t>(seen.st_dev), supervisor::mount_id_of(opened.get())};
    }
  }
  const auto place_above = [&](const std::string& part) -> std::optional<WorldPlace> {
    for (std::string above = part; !above.empty();) {
      const std::size_t cut = above.rfind('/');
      above = cut == std::string::npos ? std::string() : above.substr(0, cut);
      if (const auto found = before.find(above); found != before.end()) return found->second;
    }
    return server;
  };
  for (const auto& [part, place] : after) {
    if (before.contains(part)) continue;
    const auto above = place_above(part);
    if (above && above->device == place.device && supervisor::same_mount(above->mount, place.mount)) continue;
    const std::string shown = core::unicode::to_valid_utf8(part);
    if (above && above->device == place.device) {
      return mounted_over(shown, fmt::format("{} is on a mount of its own (mount {}) that was not there when the "
                                             "backup began: restic read the folder mounted there.",
                                             shown, place.mount));
    }
    return BackupRefused{
        fmt::format("{} is on another disk (device {}:{}) that was not there when the backup began: what restic "
                    "read of it is not known.",
                    shown, ::major(static_cast<dev_t>(place.device)), ::minor(static_cast<dev_t>(place.device))),
        fmt::format("This server was not backed up: a disk was connected at part of its world ({}) while the "
                    "backup read it. Try again.",
                    shown)};
  }
  return std::nullopt;
}

std::optional<BackupRefused> world_read_differs(const supervisor::restic::ResticConfig& config,
                                                const std::string& snapshot_id, const fs::path& folder,
                                                const WorldNodes& seen) {
  struct Differs {
    std::string part;
    std::uint64_t seen = 0;
    std::uint64_t read = 0;
  };
  std::optional<Differs> differs;
  // Taken as the lines come: a world's listing is far longer than what a run keeps.
  const auto take = [&](std::string_view line) {
    if (differs || line.empty() || line.front() != '{') return;
    const auto node = core::json::Value::parse(line, nullptr, false);
    if (!node.is_object()) return;
    const auto path = node.find("path");
    const auto inode = node.find("inode");
    if (path == node.end() || !path->is_string() || inode == node.end() || !inode->is_number_unsigned()) return;
    std::string_view below = path->get_ref<const std::string&>();
    while (below.starts_with('/')) below.remove_prefix(1);
    const std::uint64_t read = inode->get<std::uint64_t>();
    if (const auto other = seen.seen_other(below, read)) differs = Differs{std::string(below), *other, read};
  };
  const std::string reference = snapshot_id + ":" + core::backup::backup_include_path(backup_path_text(folder));
  // Not cancelled: the snapshot stands until it is known to be of the world looked at.
  auto listed = supervisor::restic::restic_run(config, {"ls", "--json", "--no-lock", "--recursive", "--", reference},
                                               take, supervisor::restic::restic_never_cancelled);
  if (!listed || !listed->succeeded()) {
    const std::string why = !listed ? listed.error() : supervisor::restic::restic_failure_text(*listed);
    return BackupRefused{
        fmt::format("restic could not list the snapshot it made ({}), so what it read of the world is not known.", why),
        "This server was not backed up: the backup could not be checked against the world it was made of. Try "
        "again."};
  }
  if (!differs) return std::nullopt;
  const std::string shown = core::unicode::to_valid_utf8(differs->part);
  return BackupRefused{
      fmt::format("{} was inode {} when the backup began, and restic read inode {} there: another file or folder "
                  "was mounted or put in its place meanwhile.",
                  shown, differs->seen, differs->read),
      fmt::format("This server was not backed up: another file or folder was put at part of its world ({}) while "
                  "the backup read it, so the backup would hold that in its place. Try again.",
                  shown)};
}

}  // namespace vantrel::game::host_reports
