#include "game/minecraft/client/install_output.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/json/write.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::minecraft_client {
namespace {

std::atomic<bool> install_progress_flag{false};

constexpr std::chrono::milliseconds kProgressPass{500};

std::optional<std::string_view> progress_stage_of(std::string_view noun) {
  if (noun == "game assets") return "assets";
  if (noun == "libraries") return "libraries";
  return std::nullopt;
}

}  // namespace

void set_install_progress_enabled(bool enabled) { install_progress_flag.store(enabled); }

bool install_progress_enabled() { return install_progress_flag.load(); }

std::mutex& standard_output_lock() {
  static std::mutex lock;
  return lock;
}

void write_standard_output_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::lock_guard guard(standard_output_lock());
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void write_standard_error_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  (void)supervisor::write_all(STDERR_FILENO, text);
}

void emit_install_progress(core::json::Value object) {
  if (!install_progress_enabled()) return;
  core::json::Value line = core::json::Value::object();
  line["progress"] = std::move(object);
  write_standard_output_line(core::json::write_compact(line));
}

void emit_download_progress(std::string_view stage, std::uint64_t complete, std::uint64_t total) {
  core::json::Value object = core::json::Value::object();
  object["stage"] = std::string(stage);
  object["complete"] = complete;
  object["total"] = total;
  emit_install_progress(std::move(object));
}

void report_download_progress(std::string_view verb, std::string_view noun, std::uint64_t total,
                              const std::atomic<std::uint64_t>& done, std::atomic<bool>& stop,
                              const ProgressContext& progress, const std::function<bool()>& cancel) {
  const std::optional<std::string_view> stage = progress_stage_of(noun);
  std::optional<std::uint64_t> last;
  for (;;) {
    const std::uint64_t now = done.load();
    if (now != last) {
      if (progress) progress(fmt::format("{} {} ({}/{})...", verb, noun, now, total));
      if (stage) emit_download_progress(*stage, now, total);
      last = now;
    }
    if (*last >= total) return;
    if (stop.load()) return;
    if (cancel && cancel()) {
      stop.store(true);
      return;
    }
    // sleep_for runs on the steady clock and resumes after a signal for the time left.
    std::this_thread::sleep_for(kProgressPass);
  }
}

}  // namespace vantrel::game::minecraft_client
