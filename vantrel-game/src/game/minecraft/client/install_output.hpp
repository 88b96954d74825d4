// The two readers of the minecraft-client command: the desktop application reads standard
// output, one compact JSON value per line; a person reads standard error, one sentence per
// line. Progress objects reach standard output only while the action is `install`, and
// every standard-output line is written under one process-wide lock so that lines of
// different threads never mix.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/json/value.hpp"
#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

// Off at start; the command line turns it on for `install`, and nothing turns it off.
void set_install_progress_enabled(bool enabled);
[[nodiscard]] bool install_progress_enabled();

// Taken by every writer of standard output.
[[nodiscard]] std::mutex& standard_output_lock();

// The line and "\n" on standard output under the lock, flushed. Failures are ignored.
void write_standard_output_line(std::string_view line);
// The line and "\n" on standard error in one write. Failures are ignored.
void write_standard_error_line(std::string_view line);

// {"progress": object} as compact JSON on standard output, only while the flag is on.
void emit_install_progress(core::json::Value object);

// {"progress": {"stage": stage, "complete": complete, "total": total}}, as
// `emit_install_progress` writes it.
void emit_download_progress(std::string_view stage, std::uint64_t complete, std::uint64_t total);

// Reports a parallel download while its workers run: "{verb} {noun} ({done}/{total})..." to
// `progress` on the first pass and whenever the counter has moved since, and for the nouns
// "libraries" and "game assets" the matching progress object; then returns once the counter
// reaches the total, once `stop` is raised (without a final line), or once `cancel` answers
// true (raising `stop`). Passes are 500 ms apart.
void report_download_progress(std::string_view verb, std::string_view noun, std::uint64_t total,
                              const std::atomic<std::uint64_t>& done, std::atomic<bool>& stop,
                              const ProgressContext& progress, const std::function<bool()>& cancel);

}  // namespace vantrel::game::minecraft_client
