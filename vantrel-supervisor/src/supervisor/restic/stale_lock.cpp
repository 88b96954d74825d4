#include "supervisor/restic/stale_lock.hpp"

#include "core/unicode.hpp"
#include "supervisor/log.hpp"

namespace vantrel::supervisor::restic {
namespace {

std::string restic_lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The first word of the text, ending at white space or at the end.
std::string_view restic_first_word(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    const auto decoded = core::unicode::decode_at(text, end);
    if (decoded.valid && core::unicode::is_white_space(decoded.scalar)) break;
    end += decoded.length;
  }
  return text.substr(0, end);
}

}  // namespace

bool restic_locked_by_this_host(const ResticOutput& failed, std::string_view host_name) {
  const std::string text = restic_lower_ascii(failed.stderr_text + "\n" + failed.stdout_text);
  constexpr std::string_view locked = "already locked";
  constexpr std::string_view by_pid = "by pid ";
  constexpr std::string_view on = " on ";

  // "unable to create lock" alone names no process and no host.
  const std::size_t locked_at = text.find(locked);
  if (locked_at == std::string::npos) return false;
  const std::size_t on_at = text.find(on, locked_at + locked.size());
  if (on_at == std::string::npos) return false;
  const std::string_view between = std::string_view(text).substr(locked_at, on_at - locked_at);
  const std::size_t pid_at = between.rfind(by_pid);
  if (pid_at == std::string_view::npos) return false;
  const std::string_view pid = between.substr(pid_at + by_pid.size());
  if (pid.empty()) return false;
  for (char c : core::unicode::trim_white_space(pid)) {
    if (c < '0' || c > '9') return false;
  }
  const std::string_view lock_host = restic_first_word(std::string_view(text).substr(on_at + on.size()));
  return !host_name.empty() && lock_host == restic_lower_ascii(host_name);
}

std::expected<bool, std::string> clear_stale_restic_lock(const ResticConfig& config, const ResticOutput& failed,
                                                         std::string_view log_tag, const ResticCancelled& cancelled) {
  if (!restic_locked_by_this_host(failed, config.host_name)) return false;
  log("[backup {}] {}", log_tag,
      "The backup repository is locked by this computer from a previous run; removing the stale lock and retrying.");
  auto unlocked = restic_run(config, {"unlock"}, restic_ignore_line, cancelled);
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  return true;
}

}  // namespace vantrel::supervisor::restic
