// What in the pick this user may not read (a world a server wrote as root, a folder closed
// to them, what a link leads into a closed folder), named all at once with the one command
// that lets them read all of it; and the stand-ins the listing shows the importer in place
// of what it could not look into, so that the importer's own plan says whether the world
// needs it.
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

struct Unreadable {
  enum class Kind : std::uint8_t { file, folder, unknown };  // unknown: what a link leads to, not looked at
  std::string path;                                          // in the pick
  // What the command opens up: the thing itself, or, for what lies behind a link, the
  // nearest folder on the way that this user cannot look into.
  std::filesystem::path fix;
  Kind kind = Kind::file;
  bool link = false;  // `path` is a link, and what it leads to is what cannot be read
};

// `on_disk`, reached through links: what they lead to when every folder on the way can be
// looked into, else the nearest folder on the way that this user cannot look into.
[[nodiscard]] std::filesystem::path closed_on_the_way(const std::filesystem::path& on_disk);

// The refusal that names everything in `items`, in the pick whose folder is `picked` (none
// for a picked file), with one command that lets this user read all of it: for what lies
// in the picked folder, the folder that holds all of it (the thing itself when it is one);
// for what lies elsewhere behind links, each closed place.
[[nodiscard]] core::engine::world_import::ImportRefusal unreadable_refusal(
    std::span<const Unreadable> items, const std::optional<std::filesystem::path>& picked);

// The note that `items`, which this user may not read and the world does not need, were
// left out.
[[nodiscard]] std::string unneeded_unreadable_note(std::span<const Unreadable> items);

}  // namespace vantrel::supervisor::world_import
