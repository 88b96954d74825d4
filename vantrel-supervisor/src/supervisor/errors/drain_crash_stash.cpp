#include "supervisor/errors/drain_crash_stash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/reporting/app_error/throttle.hpp"
#include "core/unicode.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/errors/stashed.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::supervisor::errors {

namespace reporting = core::reporting;

namespace {

constexpr std::string_view kBacktraceMarker = "\n\nbacktrace:\n";
constexpr std::string_view kLocationMarker = "(at ";

bool drain_is_white_space_at(std::string_view text, std::size_t at) {
  const auto decoded = core::unicode::decode_at(text, at);
  return decoded.valid && core::unicode::is_white_space(decoded.scalar);
}

// "file:line" from a message ending "(at file:line)": a ":" that is neither first nor
// last, no white space, and only digits after the last ":".
std::optional<std::string> drain_panic_location(std::string_view message) {
  if (!message.ends_with(')')) return std::nullopt;
  message.remove_suffix(1);
  const std::size_t marker = message.rfind(kLocationMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view candidate = message.substr(marker + kLocationMarker.size());
  const std::size_t colon = candidate.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == candidate.size()) return std::nullopt;
  for (std::size_t i = 0; i < candidate.size();) {
    if (drain_is_white_space_at(candidate, i)) return std::nullopt;
    i += core::unicode::decode_at(candidate, i).length;
  }
  const std::string_view line = candidate.substr(colon + 1);
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::string(candidate);
}

// Milliseconds from "panic-<seconds>.txt": every leading "panic-" and trailing ".txt"
// removed, the rest a signed decimal number; 0 when it does not read.
std::int64_t drain_panic_time_ms(std::string_view name) {
  while (name.starts_with("panic-")) name.remove_prefix(6);
  while (name.ends_with(".txt")) name.remove_suffix(4);
  // An optional sign, then one or more digits and nothing else.
  const std::string_view digits = name.starts_with('+') || name.starts_with('-') ? name.substr(1) : name;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // from_chars reads a leading "-" itself, never a "+".
  const std::string_view number = name.starts_with('-') ? name : digits;
  std::int64_t seconds = 0;
  const char* end = number.data() + number.size();
  if (auto [stop, error] = std::from_chars(number.data(), end, seconds); error != std::errc() || stop != end) return 0;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, 1000, &ms)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ms;
}

}  // namespace

reporting::Occurrence panic_file_occurrence(std::string_view file_name, std::string_view text) {
  reporting::Occurrence occurrence;
  occurrence.kind = "panic";
  occurrence.source = reporting::Source::native;
  occurrence.severity = reporting::Severity::fatal;
  if (const std::size_t marker = text.find(kBacktraceMarker); marker != std::string_view::npos) {
    occurrence.message = core::unicode::trim_white_space(text.substr(0, marker));
    occurrence.stack = std::string(core::unicode::trim_white_space(text.substr(marker + kBacktraceMarker.size())));
  } else {
    occurrence.message = core::unicode::trim_white_space(text);
  }
  occurrence.location = drain_panic_location(occurrence.message);
  occurrence.at_ms = drain_panic_time_ms(file_name);
  return occurrence;
}

std::vector<std::filesystem::path> sorted_crash_files() {
  const auto folder = app_errors_dir();
  if (!folder) return {};
  auto files = scan_crash_stash(*folder);
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<std::string> read_crash_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path.native());
  if (!text || !core::unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<CrashReport> crash_file_report(std::string_view file_name, std::string_view text,
                                             const reporting::Context& fallback) {
  if (file_name.starts_with("stash-")) {
    auto stashed = read_stashed(text);
    if (!stashed) return std::nullopt;
    return CrashReport{stashed->context ? std::move(*stashed->context) : reporting::clone_report_context(fallback),
                       std::move(stashed->occurrence)};
  }
  return CrashReport{reporting::clone_report_context(fallback), panic_file_occurrence(file_name, text)};
}

std::optional<reporting::Request> judge_crash_report(const CrashReport& report) {
  auto& throttle = reporting::process_throttle();
  std::lock_guard guard(throttle.lock);
  return reporting::throttle_app_error(throttle.state, report.context, report.occurrence);
}

namespace {

// Written before `limit`; a file that cannot be examined is not judged old here (reading
// it decides its fate).
bool crash_file_written_before(const std::filesystem::path& path, std::chrono::system_clock::time_point limit) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  const auto written =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
  return written < limit;
}

}  // namespace

std::vector<HeldCrashReport> collect_crash_reports(const reporting::Context& fallback,
                                                   std::chrono::system_clock::time_point now) {
  std::vector<HeldCrashReport> held;
  std::size_t index = 0;
  for (const auto& path : sorted_crash_files()) {
    if (crash_file_written_before(path, now - kCrashFileKeptFor)) {
      ::unlink(path.c_str());
      continue;
    }
    const bool within_limit = index++ < kCrashFilesPerDrain;
    auto text = within_limit ? read_crash_file(path) : std::nullopt;
    std::optional<CrashReport> report;
    if (text) report = crash_file_report(path.filename().native(), *text, fallback);
    std::optional<reporting::Request> request;
    if (report) request = judge_crash_report(*report);
    if (!request) {
      ::unlink(path.c_str());
      continue;
    }
    held.push_back(HeldCrashReport{path, reporting::write_app_error_request(*request)});
  }
  return held;
}

core::json::Value drain_crash_stash(const reporting::Context& fallback) {
  const auto files = sorted_crash_files();
  core::json::Value requests = core::json::Value::array();
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto& path = files[index];
    auto text = read_crash_file(path);
    ::unlink(path.c_str());
    if (index >= kCrashFilesPerDrain || !text) continue;
    auto report = crash_file_report(path.filename().native(), *text, fallback);
    if (!report) continue;
    if (auto request = judge_crash_report(*report)) requests.push_back(reporting::write_app_error_request(*request));
  }
  return core::json::Value{{"found", files.size()}, {"requests", std::move(requests)}};
}

}  // namespace vantrel::supervisor::errors
