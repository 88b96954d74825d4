#include "supervisor/fetcher/vendor_installer.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "core/engine/validate/installer.hpp"
#include "core/text/control_characters.hpp"
#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/download_worker.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/fetcher/installer_files.hpp"
#include "supervisor/fetcher/installer_timing.hpp"
#include "supervisor/fetcher/line_channel.hpp"
#include "supervisor/fetcher/small_file.hpp"
#include "supervisor/fetcher/tool_lines.hpp"
#include "supervisor/http/url.hpp"
#include "supervisor/process_engine/stdin_line.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr std::uint64_t kLongestLifetime = 3600;
constexpr std::string_view kPartName = ".installer.part";

std::unexpected<std::string> failure(std::string message) { return std::unexpected(std::move(message)); }

std::string read_failure(const fs::path& path) { return fmt::format("Vantrel could not read {}.", path.string()); }

// The first run of characters between white space, when it is 40 hexadecimal digits.
std::optional<std::string> published_sha1(std::string_view bytes) {
  const std::string text = core::unicode::to_valid_utf8(bytes);
  std::string_view rest = core::unicode::trim_start(text);
  std::size_t end = 0;
  while (end < rest.size()) {
    const core::unicode::Decoded c = core::unicode::decode_at(rest, end);
    if (core::unicode::is_white_space(c.scalar)) break;
    end += c.length;
  }
  return lower_hex_digest(rest.substr(0, end), 40);
}

// The code's lifetime stated right after the marker: none without digits or for 0,
// at most an hour.
std::optional<std::uint64_t> stated_lifetime(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = line.substr(at + marker.size());
  std::size_t digits = 0;
  while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(after.data(), after.data() + digits, value);
  if (error == std::errc::result_out_of_range) return kLongestLifetime;
  if (error != std::errc() || value == 0) return std::nullopt;
  return std::min(value, kLongestLifetime);
}

// True when the command and a line feed were written whole.
bool send_installer_command(const unique_fd& stdin_pipe, std::string_view command) {
  return write_stdin_line(stdin_pipe.get(), command);
}

// Kills the installer, closes its input and waits for it; gives the message back.
std::string abort_installer(ChildProcess& child, std::string message) {
  (void)child.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL) == 0 ? 0 : errno; });
  child.stdin_pipe.reset();
  (void)collect_killed_child(*child.handle, "The installer");
  return message;
}

enum class Phase { waiting_for_ready, signing_in, downloading };

// Downloads the installer into the work folder, checks it against the vendor's SHA-1 and
// the SHA-256 first seen for its version, and gives it its name.
std::expected<fs::path, std::string> fetch_installer(const InstallerRun& run, const FetchRequest& request) {
  auto report = [&](std::string message, std::string_view phase) {
    if (request.progress) request.progress(fetch_progress::Status{std::move(message), phase});
  };
  if (!http::origin_of(run.address)) return failure("this game's installer address is not one Vantrel can read.");
  const std::string site = download_host_label(run.address);

  report(fmt::format("getting the game's installer, version {}", run.version), "download");
  const fs::path part = run.work_folder / kPartName;
  if (auto downloaded = download_worker(run.address, part, std::nullopt, std::nullopt, run.address, request);
      !downloaded) {
    return std::unexpected(downloaded.error());
  }

  report("checking the installer", "verify");
  auto checksum_text = fetch_small_file(run.address + ".sha1", request);
  if (!checksum_text) return std::unexpected(checksum_text.error());
  std::optional<std::string> published = published_sha1(*checksum_text);
  if (!published) {
    return failure(fmt::format(
        "{} did not publish a checksum Vantrel can read for this game's installer, so Vantrel has not run it.", site));
  }
  auto sha1 = file_digest_hex(part, DigestKind::sha1);
  if (!sha1) return failure(read_failure(part));
  if (*sha1 != *published) {
    return failure(fmt::format(
        "the installer from {} did not match the checksum published beside it, so Vantrel has not run it. Trying "
        "again usually fixes this.",
        site));
  }

  auto sha256 = file_sha256_hex(part);
  if (!sha256) return std::unexpected(sha256.error());
  if (auto pinned = run.record.find(run.version); pinned != run.record.end()) {
    if (!digests_match(pinned->second, *sha256)) {
      return failure(fmt::format(
          "the installer {} serves for version {} is not the one this computer downloaded for that version before. "
          "The vendor's file for that version changed, so Vantrel has not run it.",
          site, run.version));
    }
  } else {
    DownloadRecord record = run.record;
    record.emplace(run.version, *sha256);
    if (auto written = write_json_atomically(run.record_path, record); !written) {
      return std::unexpected(written.error());
    }
  }

  const fs::path installer = run.work_folder / run.installer_name;
  std::error_code renamed;
  fs::rename(part, installer, renamed);
  if (renamed) return failure(write_failure_message(run.work_folder));
  return installer;
}

// Drives the started installer through its console until it ends; gives the phase it
// reached and the last line with text, or the abort message.
struct ConsoleEnd {
  Phase phase = Phase::waiting_for_ready;
  std::optional<std::string> last_line;
};

std::expected<ConsoleEnd, std::string> drive_console(const InstallerRun& run, ChildProcess& child,
                                                     LineReceiver& receiver, const FetchRequest& request) {
  const core::descriptor::Bootstrap& bootstrap = run.bootstrap;
  const InstallerTiming timing = installer_timing();
  auto report = [&](FetchProgress progress) {
    if (request.progress) request.progress(progress);
  };
  auto abort = [&](std::string message) { return failure(abort_installer(child, std::move(message))); };
  constexpr std::string_view kNoSignIn = "the game's installer stopped before it could sign in.";

  ConsoleEnd state;
  if (bootstrap.ready.empty()) {
    if (!send_installer_command(child.stdin_pipe, bootstrap.sign_in_command)) return abort(std::string(kNoSignIn));
    state.phase = Phase::signing_in;
  }
  const auto start = Clock::now();
  auto deadline = start + timing.sign_in_limit;
  auto last_activity = start;
  auto last_measurement = start;
  std::uint64_t last_size = 0;
  std::optional<std::uint64_t> lifetime;
  std::optional<std::string> link;
  std::optional<std::string> code;
  bool link_reported = false;

  for (;;) {
    if (request.stop_check && request.stop_check()) return abort("the download was stopped.");
    auto now = Clock::now();
    if (state.phase != Phase::downloading && now >= deadline) {
      return abort(
          "the sign-in code expired before it was used, so the game's server was not downloaded. Start the server "
          "again for a new code.");
    }
    if (state.phase == Phase::downloading) {
      if (now - last_measurement >= timing.measure_every) {
        last_measurement = now;
        const std::uint64_t size = measure_folder_size(run.work_folder);
        if (size != last_size) {
          last_size = size;
          last_activity = now;
        }
      }
      if (now - last_activity >= timing.quiet_limit) {
        return abort(
            "the game's installer stopped downloading and has said nothing for a long time, so Vantrel has stopped "
            "it. Start the server again to retry.");
      }
    }

    auto received = receiver.receive_for(kPoll);
    if (received.outcome == LineReceiver::Outcome::disconnected) break;
    if (received.outcome == LineReceiver::Outcome::timed_out) {
      auto exited = child.handle->try_wait();
      if (exited && *exited) break;
      continue;
    }

    now = Clock::now();
    last_activity = now;
    const std::string line = core::strip_terminal_escapes(received.line);
    if (detect_terms_prompt(line)) {
      return abort(
          "the game's installer asked for agreement to terms, which a person has to give themselves, so Vantrel has "
          "stopped it.");
    }
    if (state.phase == Phase::waiting_for_ready) {
      if (line.find(bootstrap.ready) != std::string::npos) {
        if (!send_installer_command(child.stdin_pipe, bootstrap.sign_in_command)) {
          return abort(std::string(kNoSignIn));
        }
        state.phase = Phase::signing_in;
      }
    } else if (state.phase == Phase::signing_in) {
      bool changed = false;
      if (run.sign_in) {
        const SignInLine seen = parse_sign_in_line(line, *run.sign_in);
        if (seen.url && seen.url != link) {
          link = seen.url;
          changed = true;
        }
        if (seen.code && seen.code != code) {
          code = seen.code;
          changed = true;
        }
      }
      if (!bootstrap.expires.empty()) {
        if (std::optional<std::uint64_t> stated = stated_lifetime(line, bootstrap.expires);
            stated && stated != lifetime) {
          lifetime = stated;
          deadline = now + std::chrono::seconds(*stated);
          changed = true;
        }
      }
      if (changed && link) {
        report(fetch_progress::SignInShown{*link, code, lifetime});
        link_reported = true;
      }
      if (line.find(bootstrap.signed_in) != std::string::npos) {
        if (link_reported) report(fetch_progress::SignedIn{});
        if (!send_installer_command(child.stdin_pipe, bootstrap.download_command)) {
          return abort("the game's installer stopped before it could download the server.");
        }
        last_activity = Clock::now();
        state.phase = Phase::downloading;
      }
    }
    report(fetch_progress::Status{line, "download"});
    const std::string_view trimmed = core::unicode::trim_white_space(line);
    if (!trimmed.empty()) state.last_line = std::string(trimmed);
  }
  return state;
}

// Removes the installer itself and what the descriptor discards from the work folder.
std::expected<void, std::string> remove_discarded(const InstallerRun& run) {
  std::vector<std::string> removals{run.installer_name, std::string(kPartName)};
  removals.insert(removals.end(), run.bootstrap.discard.begin(), run.bootstrap.discard.end());
  for (const std::string& entry : removals) {
    std::optional<fs::path> relative = plain_relative_path(entry);
    if (!relative) {
      return failure(
          fmt::format("the game's descriptor asks Vantrel to remove {}, which is not inside the install.", entry));
    }
    const fs::path path = run.work_folder / *relative;
    std::error_code error;
    fs::remove_all(path, error);
    std::error_code probe;
    if (error || fs::exists(fs::symlink_status(path, probe))) return failure(write_failure_message(path));
  }
  return {};
}

std::expected<void, std::string> move_kept(const InstallerRun& run) {
  const fs::path runtime_dir = run.runtime_dir;
  for (const std::string& entry : core::engine::installer_keep_list(run.bootstrap)) {
    std::optional<fs::path> relative = plain_relative_path(entry);
    if (!relative) {
      return failure(
          fmt::format("the game's descriptor asks Vantrel to keep {}, which is not inside the install.", entry));
    }
    const fs::path source = run.work_folder / *relative;
    const fs::path target = runtime_dir / *relative;
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return failure(read_failure(source));
    }
    if (S_ISDIR(info.st_mode)) {
      if (auto moved = move_install_tree(source, target); !moved) return moved;
    } else if (S_ISLNK(info.st_mode)) {
      return failure(installer_link_message(entry));
    } else {
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
      if (error) return failure(write_failure_message(target.parent_path()));
      if (fs::is_directory(fs::symlink_status(target, error))) {
        fs::remove_all(target, error);
        if (error) return failure(write_failure_message(target));
      }
      fs::rename(source, target, error);
      if (error) return failure(write_failure_message(target));
    }
  }
  return {};
}

}  // namespace

FetchOutcome run_game_installer(const InstallerRun& run, const FetchRequest& request) {
  auto status = [&](std::string message, std::string_view phase) {
    if (request.progress) request.progress(fetch_progress::Status{std::move(message), phase});
  };
  if (auto seeded = write_seed_files(run.work_folder, run.bootstrap.seed); !seeded) {
    return std::unexpected(seeded.error());
  }
  auto installer = fetch_installer(run, request);
  if (!installer) return std::unexpected(installer.error());

  ChildCommand command;
  std::error_code ignored;
  // The child changes folder before it loads the program, so paths must not be relative.
  command.program = fs::absolute(run.java, ignored).string();
  command.args = {"-jar", fs::absolute(*installer, ignored).string()};
  command.args.insert(command.args.end(), run.bootstrap.args.begin(), run.bootstrap.args.end());
  command.working_dir = run.work_folder;
  for (const char* name : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"}) {
    command.env_changes[name] = std::nullopt;
  }
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  auto child = spawn_child(std::move(command));
  if (!child) return std::unexpected("Vantrel could not start the game's installer.");

  auto receiver = start_installer_pumps(std::move(child->stdout_pipe), std::move(child->stderr_pipe));
  if (!receiver) return std::unexpected(abort_installer(*child, "Vantrel could not start the game's installer."));

  auto console = drive_console(run, *child, *receiver, request);
  if (!console) return std::unexpected(console.error());

  child->stdin_pipe.reset();
  // Output has ended; an installer that goes on running without it is still stopped on
  // request rather than waited for without end.
  std::optional<int> waited;
  for (;;) {
    auto exited = child->handle->try_wait();
    if (!exited) return std::unexpected("the game's installer could not be waited for.");
    if (*exited) {
      waited = **exited;
      break;
    }
    if (request.stop_check && request.stop_check()) {
      return std::unexpected(abort_installer(*child, "the download was stopped."));
    }
    std::this_thread::sleep_for(kPoll);
  }
  const std::string suffix = console->last_line ? fmt::format(": {}", *console->last_line) : ".";
  if (console->phase != Phase::downloading) {
    return std::unexpected(fmt::format("the game's installer stopped before it was signed in{}", suffix));
  }
  if (WIFSIGNALED(*waited)) {
    status("the game's installer was ended by a signal", "download");
  } else {
    status(fmt::format("the game's installer exited with code {}", WEXITSTATUS(*waited)), "download");
  }
  // The vendor's installer ends with 8 after a finished download as well.
  if (!WIFEXITED(*waited) || (WEXITSTATUS(*waited) != 0 && WEXITSTATUS(*waited) != 8)) {
    return std::unexpected(fmt::format("the game's installer stopped with an error{}", suffix));
  }

  for (const std::string& produced : run.bootstrap.produces) {
    std::optional<fs::path> relative = plain_relative_path(produced);
    std::error_code probe;
    if (!relative || !fs::exists(run.work_folder / *relative, probe)) {
      return std::unexpected(
          fmt::format("the game's installer finished without leaving {}, so the server is not complete.", produced));
    }
  }
  if (auto removed = remove_discarded(run); !removed) return std::unexpected(removed.error());

  if (request.stop_check && request.stop_check()) return std::unexpected("the download was stopped.");
  status("installing", "extract");
  remove_file_quietly(fs::path(run.runtime_dir) / build_marker_name);
  if (auto moved = move_kept(run); !moved) return std::unexpected(moved.error());
  if (auto marked = write_build_marker(run.runtime_dir, run.version); !marked) return std::unexpected(marked.error());
  return FetchedRuntime{run.runtime_dir, run.version};
}

}  // namespace vantrel::supervisor
