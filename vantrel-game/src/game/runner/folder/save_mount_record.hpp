// The save-mount recovery record: ".vantrel-mounts-<game id>.json" in the runtime root,
// written before any save link is made and removed after the last one is gone, so that
// a later job can find links (and game processes) that a crash left behind.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/saves.hpp"
#include "core/json/record.hpp"

namespace vantrel::game::runner::save_mount {

using core::descriptor::Mount;

struct Record {
  std::vector<Mount> mounts;           // the descriptor's mounts as written, in its order
  std::string job;                     // the ownership name of the tree that uses the links
  std::optional<std::string> version;  // the accepted version of the request that made them

  friend bool operator==(const Record&, const Record&) = default;
};

// The record file's name for a game.
[[nodiscard]] std::string record_file_name(std::string_view game_id);

// Compact JSON, keys in the order mounts, job, version; version left out when absent.
[[nodiscard]] std::string write_record_text(const Record& record);

// The object form (any key order, other keys ignored, a repeated key refused, `mounts`
// and `job` required, a null `version` absent) or the array form of the fields in order.
// Nothing but white space may follow. Failure: none (the caller has one fixed message).
[[nodiscard]] std::optional<Record> read_record_text(std::string_view text);

enum class RecordWriteFailure {
  cannot_create,  // a record is already there, or the file cannot be made
  cannot_save,    // the bytes cannot be written or made durable
};

// Writes the record so that it appears whole or not at all: a temporary file beside it
// (named as the shared atomic writer names its temporaries), synchronised to disk, then
// renamed into place without replacing an existing record. On failure nothing is left
// behind but a record that was already there; a kill mid-write leaves the temporary.
[[nodiscard]] std::expected<void, RecordWriteFailure> create_record_file(const std::filesystem::path& path,
                                                                         const Record& record);

// Removes the temporaries of the record at `path` that processes no longer running left
// beside it, in the current form and the one of earlier builds
// (".vantrel-mounts-<game id>.<pid>.tmp").
void remove_stale_record_temporaries(const std::filesystem::path& path);

}  // namespace vantrel::game::runner::save_mount
