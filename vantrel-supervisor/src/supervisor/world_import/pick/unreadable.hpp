// What in the pick this user may not read (a world a server wrote as root, a folder closed
// to them, what a link leads into a closed folder), named all at once with the one command
// that lets them read what the import needs of it, and them alone; and the stand-ins the
// listing shows the importer in place of what it could not look into, so that the
// importer's own plan says whether the world needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/import/importer.hpp"

namespace vantrel::supervisor::world_import {

// The name of the stand-in file the listing puts in a folder it could not look into: a
// plain name, so that an importer takes it as it would any file of that folder it copies.
inline constexpr std::string_view kUnseenName = "vantrel-unreadable";

// What the import needs of a place on the disk that this user may not use as it must: a
// file read; a folder passed through on the way to what lies below it; a folder whose
// names (and those of every folder below it) are looked at, their files left as they are
// until the import has seen which of them the world needs.
enum class Need : std::uint8_t { read, pass, list };

struct Unreadable {
  enum class Kind : std::uint8_t { file, folder, unknown };  // unknown: what a link leads to, not looked at
  std::string path;                                          // in the pick
  // What the command opens up: the thing itself, or, for what lies behind a link, the
  // nearest folder on the way that this user cannot look into.
  std::filesystem::path fix;
  Kind kind = Kind::file;
  bool link = false;  // `path` is a link, and what it leads to is what cannot be read
  Need need = Need::read;
};

// `on_disk`, reached through links: what they lead to when every folder on the way can be
// looked into, else the nearest folder on the way that this user cannot look into
// (`on_the_way`).
struct ClosedPlace {
  std::filesystem::path path;
  bool on_the_way = false;
};
[[nodiscard]] ClosedPlace closed_on_the_way(const std::filesystem::path& on_disk);

// The thing at `on_disk` that this user may not read, as the command must open it: a folder
// looked into, anything else read.
[[nodiscard]] Unreadable unreadable_at(std::string path, const std::filesystem::path& on_disk);

// The one command that opens what `items` need to this user alone: their own files they
// open up themselves (chmod u+...), anyone else's take sudo and an access entry for this
// user (setfacl), never the group's or other accounts' permissions, nor anything not named.
// Where a place has an access list, the command names the mask and each entry the mask
// limits, so that every other account can do on it exactly what it could before; where
// it lies on a filesystem without access lists, the command makes a copy of the pick that
// is this user's alone (opening_advice).
[[nodiscard]] std::string opening_command(std::span<const Unreadable> items);

// What this user is told to do about `items`: "run this and import again: " and the
// command; or, where another user's that they may not read lies on a filesystem that keeps
// no access lists (no entry of theirs can be given there, and nothing else opens a file to
// them alone), the command that makes a copy of the pick that is theirs alone, and the
// copy to import instead.
[[nodiscard]] std::string opening_advice(std::span<const Unreadable> items);

// The refusal that names everything in `items` with the one command that lets this user
// read what the import needs of it.
[[nodiscard]] core::engine::world_import::ImportRefusal unreadable_refusal(std::span<const Unreadable> items);

// The note that `items`, which this user may not read and the world does not need, were
// left out.
[[nodiscard]] std::string unneeded_unreadable_note(std::span<const Unreadable> items);

}  // namespace vantrel::supervisor::world_import
