#include "supervisor/fetcher/game_downloader.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>

#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/children/pipe_reader.hpp"
#include "supervisor/fetcher/line_channel.hpp"
#include "supervisor/fetcher/tool_lines.hpp"

namespace vantrel::supervisor {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void kill_and_wait(ChildHandle& child) {
  (void)child.with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL) == 0 ? 0 : errno; });
  (void)collect_killed_child(child, "The game's downloader");
}

// What the run has shown of a sign-in so far.
struct SignInState {
  std::optional<std::string> link;
  std::optional<std::string> code;

  // True when the line shows a link or code not shown before. A link that is the
  // beginning of the last one (a long link printed again, cut short) is the same link.
  bool update(const SignInLine& seen) {
    bool fresh = false;
    if (seen.url && (!link || (*seen.url != *link && !link->starts_with(*seen.url)))) {
      link = seen.url;
      fresh = true;
    }
    if (seen.code && seen.code != code) {
      code = seen.code;
      fresh = true;
    }
    return fresh && link.has_value();
  }
};

}  // namespace

std::vector<std::string> fill_command_template(std::span<const std::string> command_template,
                                               const std::filesystem::path& output,
                                               const std::filesystem::path& credentials) {
  const std::string output_text = core::unicode::to_valid_utf8(output.string());
  const std::string credentials_text = core::unicode::to_valid_utf8(credentials.string());
  std::vector<std::string> filled;
  filled.reserve(command_template.size());
  for (const std::string& text : command_template) {
    std::string line = text;
    replace_all(line, "{output}", output_text);
    replace_all(line, "{credentials}", credentials_text);
    filled.push_back(std::move(line));
  }
  return filled;
}

std::expected<std::vector<std::string>, std::string> run_game_downloader(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& working_folder, const std::optional<core::descriptor::SignIn>& markers,
    const FetchRequest& request) {
  ChildCommand command;
  // The child changes folder before it loads the program, so a relative path would be
  // looked up from the wrong place.
  std::error_code ignored;
  command.program = std::filesystem::absolute(program, ignored).string();
  command.args = arguments;
  command.working_dir = working_folder;
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  auto child = spawn_child(std::move(command));
  if (!child) return std::unexpected("Vantrel could not run the game's downloader.");
  ChildHandle& handle = *child->handle;

  // Asked once the downloader has ended: the pumps then read what it wrote and end, even
  // while a program it started holds its output open.
  auto drain = std::make_shared<ReadDrain>();
  auto receiver = start_installer_pumps(std::move(child->stdout_pipe), std::move(child->stderr_pipe), drain);
  if (!receiver) {
    kill_and_wait(handle);
    return std::unexpected("Vantrel could not run the game's downloader.");
  }

  auto report = [&](FetchProgress progress) {
    if (request.progress) request.progress(progress);
  };
  std::deque<std::string> kept;
  SignInState sign_in;
  for (;;) {
    if (request.stop_check && request.stop_check()) {
      kill_and_wait(handle);
      return std::unexpected("the download was stopped.");
    }
    auto received = receiver->receive_for(kPoll);
    if (received.outcome == LineReceiver::Outcome::line) {
      const std::string& line = received.line;
      if (detect_terms_prompt(line)) {
        kill_and_wait(handle);
        return std::unexpected(
            "the game's downloader asked for agreement to terms, which a person has to give themselves. Run the "
            "vendor's downloader yourself once, then try again.");
      }
      if (markers && sign_in.update(parse_sign_in_line(line, *markers))) {
        report(fetch_progress::SignInShown{*sign_in.link, sign_in.code, std::nullopt});
      }
      report(fetch_progress::Status{line, "download"});
      if (kept.size() == downloader_kept_lines) kept.pop_front();
      kept.push_back(std::move(received.line));
      continue;
    }
    if (received.outcome == LineReceiver::Outcome::disconnected) break;
    if (drain->asked()) continue;
    // Its end does not end the run: the lines it wrote before it may still be in the
    // pipes, on their way to the pumps; the channel ends once they have all come.
    auto exited = handle.try_wait();
    if (!exited) break;
    if (*exited) drain->ask();
  }

  auto status = handle.wait();
  if (!status) return std::unexpected("the game's downloader could not be waited for.");
  std::vector<std::string> lines(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    auto last = last_nonblank_line(lines);
    return std::unexpected(fmt::format("the game's downloader stopped with an error{}",
                                       last ? fmt::format(": {}", *last) : std::string()));
  }
  if (sign_in.link) report(fetch_progress::SignedIn{});
  return lines;
}

}  // namespace vantrel::supervisor
