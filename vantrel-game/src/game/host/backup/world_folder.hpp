// The world of a server folder, as backups and restores look for it: a Minecraft world
// folder, or the save paths the runner recorded for a game that keeps its world elsewhere;
// and the folder a server folder that is a link leads to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/restic/restore/folders.hpp"

namespace vantrel::game::host_reports {

// The restore puts worlds back where this reads their name, so both share one reader.
using supervisor::restic::world_name_from_properties;

// Whether a world folder (the level name's, then "worlds") or a recorded save path can be
// listed and has at least one entry, or is a file.
[[nodiscard]] bool server_has_world(const std::string& folder);

// The folder that backups and restores act on. When `working_dir` is itself a symbolic
// link (a server kept on another disk), the folder it leads to, every link resolved:
// restic would store the link and nothing below it. Any other `working_dir`, one below a
// linked parent folder included, is given back as it is, so that the paths its snapshots
// record stay what they always were; so is a link that leads nowhere.
[[nodiscard]] std::filesystem::path server_folder_behind_link(const std::string& working_dir);

// The world's folders and files, each "/"-separated below the folder: the Minecraft world
// folders of its level name ("worlds" among them) and the save paths the runner recorded.
using supervisor::restic::server_world_paths;

// A symbolic link in the world whose content a backup of the folder would not hold: restic
// stores a link as a link, never what it leads to.
struct WorldLinkOut {
  std::string link;              // below the folder, "/"-separated
  std::filesystem::path target;  // what it leads to, every link resolved
  // What it leads to is not there (`target` is then where the last link on its way points).
  bool missing = false;
  // The part of the folder that backups leave out and that `target` lies in ("cache"),
  // below the folder, "/"-separated; empty when it leads out of the folder, or nowhere.
  std::string left_out;
};

// The world of a folder holds more than a look for links takes in.
struct WorldTooLarge {
  std::size_t limit = 0;
  // Its links lead through more than `limit` folders, one inside the other, rather than
  // more than `limit` names.
  bool deep = false;
  // A part of it lies at a path longer than the system opens (`limit` is then PATH_MAX):
  // that part as it is shown, below the folder; restic could not read it either.
  std::string too_long;
};

// The most names that look takes in: far more than any world holds. The look keeps only
// the folders it is inside and one identity per folder it entered, so it stays within a
// few tens of megabytes however long the names.
inline constexpr std::size_t world_look_limit = 1'000'000;

// The most folders, one inside the other, that the look goes through: as many as fit, with
// one-letter names, in the longest path the system opens (and so restic reads). Only links
// that lead from folder to folder lead deeper.
inline constexpr std::size_t world_look_depth = 2'048;

// Where a part of the world lies: its disk's device, and the mount it lies in (0 when the
// system does not tell). A folder of the same disk bind-mounted over a part keeps the device;
// only the mount tells them apart.
struct WorldPlace {
  std::uint64_t device = 0;
  std::uint64_t mount = 0;
};

// The disks and mounts a world lies on: each part of the world, and each folder in it that
// is on another device or another mount than the folder it is in (a disk, or a folder,
// mounted there), by its path below the server folder ("/"-separated, every link resolved),
// with its place. A disk unmounted from under a part of the world between a look and
// restic's read leaves a folder of the same name in its place, on the device of the folder
// above, and a folder mounted over a part puts another in its place, on a mount of its own:
// the look after restic's read finds either.
using WorldMounts = std::map<std::string, WorldPlace>;

// What the look saw at each name of the world: the inode of what stood there (a file, a
// link, a folder, or what was mounted there), by its path below the server folder
// ("/"-separated, every link resolved), to be held against what restic read. A path is
// kept as its hash beside the inode, so that a world of a million names takes 16 MB. Two
// paths of one hash let through, for either, what stood at the other; a path the look did
// not see is held against one of its hash that it did, which refuses a sound backup (to be
// tried again) about once in ten million backups of a million-name world.
class WorldNodes {
 public:
  void add(std::string_view path, std::uint64_t inode);
  // Once the look is over, before `seen_other`.
  void seal();
  // The inode the look saw at `path` when it saw another than `inode` there; nothing when
  // it saw that one, or nothing at all.
  [[nodiscard]] std::optional<std::uint64_t> seen_other(std::string_view path, std::uint64_t inode) const;
  [[nodiscard]] std::size_t size() const { return nodes_.size(); }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> nodes_;  // (hash of the path, inode), sorted once sealed
};

// The part of the folder that backups leave out and that holds `below` (a path below the
// folder, "/"-separated), itself below the folder; nothing when backups hold `below`.
using WorldLeftOut = std::function<std::optional<std::string>(std::string_view below)>;

// Looks through the world (`server_world_paths`) for a link that leads out of what a backup of
// `folder` holds: outside the folder, or into a part of it that `left_out` says backups
// leave out. A link that stays inside is followed and what it leads to looked through too;
// one that leads round in a loop holds nothing and passes, while one that leads to nothing
// that is there (a disk that is not mounted) is found as `missing`. What backups leave out
// is not looked through, whatever link leads to it. Nothing when every part of the world
// is held; the first link found that leads out; WorldTooLarge when the world holds more
// than `limit` names, or its links lead through more than `depth` folders one inside the
// other, for then nothing is known of the rest, or when a part of it lies at a path longer
// than the system opens, which restic cannot read.
// `mounts`, when given, gets the disks and mounts the world lies on, as far as the look went;
// `nodes`, when given, what stood at each name it met (sealed).
[[nodiscard]] std::expected<std::optional<WorldLinkOut>, WorldTooLarge> world_link_out(
    const std::string& folder, const WorldLeftOut& left_out, std::size_t limit = world_look_limit,
    std::size_t depth = world_look_depth, WorldMounts* mounts = nullptr, WorldNodes* nodes = nullptr);

}  // namespace vantrel::game::host_reports
