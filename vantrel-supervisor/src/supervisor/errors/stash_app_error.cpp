#include "supervisor/errors/stash_app_error.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "supervisor/children/command.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/errors/stashed.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::supervisor::errors {
namespace {

std::atomic<std::uint64_t> stash_counter{0};

// Nanoseconds since the Unix epoch as decimal text, "0" before it.
std::string stash_nanoseconds_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanoseconds > 0 ? std::to_string(nanoseconds) : std::string("0");
}

}  // namespace

std::expected<core::json::Value, std::string> stash_app_error(const core::reporting::Context& context,
                                                              const core::reporting::Occurrence& occurrence) {
  const auto folder = app_errors_dir();
  if (!folder) return core::json::Value{{"reason", "no crash directory"}, {"stashed", false}};

  const std::string nanoseconds = stash_nanoseconds_text();
  const std::uint64_t number = stash_counter.fetch_add(1);
  const auto path = *folder / fmt::format("stash-{}-{}.json", nanoseconds, number);
  const Stashed record{core::reporting::clone_report_context(context), occurrence};

  // Through a temporary and a rename: a drain running beside this never reads half a
  // record (and would delete it as unreadable).
  if (auto written = write_file_atomically(path, write_stashed(record)); !written) {
    return std::unexpected(fmt::format("could not stash a report: {}", os_error_text(written.error())));
  }
  return core::json::Value{{"path", crash_path_text(path)}, {"stashed", true}};
}

}  // namespace vantrel::supervisor::errors
