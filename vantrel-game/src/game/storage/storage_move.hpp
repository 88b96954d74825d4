// Moving a whole installation to another folder or drive (`vantrel-game device move`):
// each entry is renamed where both folders share a file system and copied, then removed,
// where they do not. Failures are collected per entry and an entry that did not move keeps
// its source, so running the same move again resumes it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel::game::storage {

// Hears every progress report: the percent done and what is happening.
using MoveReport = std::function<void(std::uint32_t percent, std::string_view label)>;

// `done` of `total` as a whole percent, halves away from zero, at most 100; 0 when
// `total` is 0.
[[nodiscard]] std::uint32_t move_percent(std::uint64_t done, std::uint64_t total);

// Moves the installation's entries from `from` into `to` (relative paths are taken from
// the working folder). Refuses a destination inside one of the entries before anything
// changes; never asks, and never deletes anything at the destination that it did not put
// there itself. A copy that fails part-way removes what it made at the destination and
// leaves the source whole. Socket files are not copied (they hold no data); a pipe or
// device file keeps its entry where it is. The failure lists every entry that did not
// move, one line each.
[[nodiscard]] std::expected<void, std::string> move_storage(std::string_view from, std::string_view to,
                                                            const MoveReport& report);

}  // namespace vantrel::game::storage
