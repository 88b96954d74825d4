// Copying one picked file into the staging folder: in 256 KiB chunks, or run by run of a
// sparse file so that its holes stay holes, within how far the file may have grown since it
// was listed, with a progress event every 8 MiB.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "core/engine/import/import_event.hpp"
#include "supervisor/world_import/staging_stop.hpp"

namespace vantrel::supervisor::world_import {

inline constexpr std::size_t kPickCopyChunk = 256 * 1024;
inline constexpr std::uint64_t kProgressStep = 8 * 1024 * 1024;

// Counts shared by the copies of one staging and reported as progress.
struct CopyProgress {
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::uint64_t since_report = 0;  // bytes of the current file since its last report
  const core::engine::world_import::EmitImportEvent* emit = nullptr;
  // Looked at between chunks: a copy that is asked to stop ends there.
  const StagingStop* stop = nullptr;

  [[nodiscard]] bool stopped() const { return stop != nullptr && stop->requested(); }
};

// Reports the counts as they stand.
void emit_progress(const CopyProgress& progress);

// How far a picked file may grow while it is copied: a world that is still being saved
// may have grown since it was listed.
[[nodiscard]] std::uint64_t growth_allowance(std::uint64_t listed);

// Why one copy failed: the source could not be read, it grew past its allowance, the
// target could not be written, or the staging was asked to stop.
enum class CopyFailure : std::uint8_t { read, too_large, write, stopped };

// Copies what `read_chunk` gives (bytes read into the buffer, 0 at the end, -1 on a read
// failure) to `target_fd` through `buffer`, failing once the file's bytes pass `allowance`.
// A progress event follows every 8 MiB of the file.
[[nodiscard]] std::expected<void, CopyFailure> copy_picked_file(
    const std::function<ssize_t(std::span<char>)>& read_chunk, int target_fd, std::uint64_t allowance,
    std::span<char> buffer, CopyProgress& progress);

// Copies the regular file `source_fd` to the new, empty file `target_fd` as
// `copy_picked_file` does, but only its runs of data: a hole (the unwritten part of a
// sparse file) stays a hole, taking no room on the disk, and counts as copied. The bytes
// move inside the kernel where the two filesystems allow it, else through `buffer`.
[[nodiscard]] std::expected<void, CopyFailure> copy_picked_file_keeping_holes(int source_fd, int target_fd,
                                                                              std::uint64_t allowance,
                                                                              std::span<char> buffer,
                                                                              CopyProgress& progress);

}  // namespace vantrel::supervisor::world_import
