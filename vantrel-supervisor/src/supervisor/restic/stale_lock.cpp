#include "supervisor/restic/stale_lock.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "core/unicode.hpp"
#include "supervisor/log.hpp"

namespace vantrel::supervisor::restic {
namespace {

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

constexpr std::string_view kAlreadyLocked = "already locked";

// The process id (digits) and host a lock message names; nothing when the output holds none.
struct LockHolder {
  std::string pid;
  std::string host;
};

std::optional<LockHolder> restic_lock_holder(const ResticOutput& failed) {
  const std::string text = core::unicode::to_ascii_lower(failed.stderr_text + "\n" + failed.stdout_text);
  constexpr std::string_view by_pid = "by pid ";
  constexpr std::string_view on = " on ";

  // "unable to create lock" alone names no process and no host.
  const std::size_t locked_at = text.find(kAlreadyLocked);
  if (locked_at == std::string::npos) return std::nullopt;
  const std::size_t on_at = text.find(on, locked_at + kAlreadyLocked.size());
  if (on_at == std::string::npos) return std::nullopt;
  const std::string_view between = std::string_view(text).substr(locked_at, on_at - locked_at);
  const std::size_t pid_at = between.rfind(by_pid);
  if (pid_at == std::string_view::npos) return std::nullopt;
  const std::string_view pid = between.substr(pid_at + by_pid.size());
  if (pid.empty()) return std::nullopt;
  const std::string_view digits = core::unicode::trim_white_space(pid);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return LockHolder{std::string(digits),
                    std::string(restic_first_word(std::string_view(text).substr(on_at + on.size())))};
}

std::string program_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool restic_locked_by_this_host(const ResticOutput& failed, std::string_view host_name) {
  const std::optional<LockHolder> holder = restic_lock_holder(failed);
  return holder && !host_name.empty() && holder->host == core::unicode::to_ascii_lower(host_name);
}

bool restic_output_says_locked(std::string_view text) {
  return core::unicode::to_ascii_lower(text).find(kAlreadyLocked) != std::string::npos;
}

bool restic_lock_holder_running(std::string_view pid, std::string_view program) {
  pid_t number = 0;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
  if (error != std::errc() || end != pid.data() + pid.size() || number <= 0) return false;
  if (::kill(number, 0) != 0 && errno != EPERM) return false;
  char target[PATH_MAX];
  const ssize_t length = ::readlink(fmt::format("/proc/{}/exe", number).c_str(), target, sizeof target - 1);
  if (length <= 0) return true;
  std::string name = program_file_name(std::string_view(target, static_cast<std::size_t>(length)));
  constexpr std::string_view replaced = " (deleted)";  // restic updated while it ran
  if (name.ends_with(replaced)) name.resize(name.size() - replaced.size());
  return name.starts_with("restic") || name == program_file_name(program);
}

std::expected<bool, std::string> clear_stale_restic_lock(const ResticConfig& config, const ResticOutput& failed,
                                                         std::string_view log_tag, const ResticCancelled& cancelled) {
  if (!restic_locked_by_this_host(failed, config.host_name)) return false;
  // A restic of this computer that still runs holds its lock for a reason: the repository
  // is busy, and restic's `unlock` would leave that lock in place anyway.
  if (restic_lock_holder_running(restic_lock_holder(failed)->pid, config.program)) return false;
  log("[backup {}] {}", log_tag,
      "The backup repository is locked by this computer from a previous run; removing the stale lock and retrying.");
  auto unlocked = restic_run(config, {"unlock"}, restic_ignore_line, cancelled);
  if (!unlocked) return std::unexpected(std::move(unlocked.error()));
  return true;
}

}  // namespace vantrel::supervisor::restic
