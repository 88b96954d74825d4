// Emptying the crash folder into app error reports: every panic and stash file is read
// and deleted, the first five (in name order) become occurrences, and each occurrence
// passes the process's throttle. Reading, judging and deleting are separate steps so a
// sender can keep a file until its report has gone out.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/reporting/app_error/report_records.hpp"
#include "core/reporting/request.hpp"

namespace vantrel::supervisor::errors {

inline constexpr std::size_t kCrashFilesPerDrain = 5;

struct CrashReport {
  core::reporting::Context context;
  core::reporting::Occurrence occurrence;
};

// The crash files of the crash folder in ascending name order; nothing when no crash
// folder is set or it cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path> sorted_crash_files();

// The whole file as text; nothing when it cannot be read or is not UTF-8.
[[nodiscard]] std::optional<std::string> read_crash_file(const std::filesystem::path& path);

// What a crash file holds: a stash file's records (the fallback context when it has
// none), or the occurrence a panic file describes with the fallback context. Nothing
// for a stash file that does not read.
[[nodiscard]] std::optional<CrashReport> crash_file_report(std::string_view file_name, std::string_view text,
                                                           const core::reporting::Context& fallback);

// The occurrence of a panic file: message and backtrace, the "(at file:line)" location,
// and the time from the file's name.
[[nodiscard]] core::reporting::Occurrence panic_file_occurrence(std::string_view file_name, std::string_view text);

// The request to send for the report, or nothing when the process's throttle holds it.
[[nodiscard]] std::optional<core::reporting::Request> judge_crash_report(const CrashReport& report);

// A crash file that became a request; the file stays until its sender deletes it.
struct HeldCrashReport {
  std::filesystem::path file;
  core::json::Value request;  // as `write_app_error_request` writes it
};

// How long a crash file waits for a sender that can deliver it.
inline constexpr std::chrono::hours kCrashFileKeptFor{7 * 24};

// The drain for a sender that deletes a file only once its report is delivered or
// refused for good. A file last written more than `kCrashFileKeptFor` before `now` is
// deleted unsent and not counted; of the rest, the first five (in name order) become
// requests when they read and pass the throttle, and every other file is deleted here.
[[nodiscard]] std::vector<HeldCrashReport> collect_crash_reports(const core::reporting::Context& fallback,
                                                                 std::chrono::system_clock::time_point now);

// Reads and deletes every crash file and returns {"found": N, "requests": [...]}: N
// crash files found, and the requests (written as by `write_app_error_request`) the
// throttle let through from the first five.
[[nodiscard]] core::json::Value drain_crash_stash(const core::reporting::Context& fallback);

}  // namespace vantrel::supervisor::errors
