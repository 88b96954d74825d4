#include "game/cli/process_entry.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/engine/extensions/seal_key.hpp"
#include "core/text/decimal_number.hpp"
#include "core/unicode.hpp"
#include "game/cli/dispatch.hpp"
#include "game/cli/failure_details.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/log.hpp"
#include "supervisor/process_engine/console/break.hpp"

namespace vantrel::game::cli {
namespace {

constexpr std::string_view kConsoleBreakMode = "__console-break";

void print_error_line(std::string_view message) { (void)supervisor::write_all(2, fmt::format("{}\n", message)); }

}  // namespace

std::optional<std::uint32_t> parse_console_break_pid(std::string_view text) {
  const auto value = core::parse_plus_decimal(text, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::expected<supervisor::ChildCommand, std::string> console_break_command(std::uint32_t pid) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) {
    return std::unexpected(std::string("this program could not find itself to interrupt the server."));
  }
  supervisor::ChildCommand command;
  command.program = self.native();
  command.args = {std::string(kConsoleBreakMode), std::to_string(pid)};
  return command;
}

std::expected<void, std::string> load_seal_key_file(const std::string& path) {
  std::string shown = core::unicode::to_valid_utf8(path);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(fmt::format("{} is missing.", shown));
  if ((status.st_mode & 0077) != 0) {
    return std::unexpected(fmt::format("{} can be read by others; make it owner-only (chmod 600).", shown));
  }
  auto text = supervisor::read_whole_file(path);
  if (!text || !core::unicode::is_valid_utf8(*text)) return std::unexpected(fmt::format("{} cannot be read.", shown));
  return core::extensions::install_seal_key_hex(*text);
}

int program_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  if (!args.empty() && args.front() == kConsoleBreakMode) {
    if (args.size() != 2) {
      print_error_line("__console-break takes one process id.");
      return kConsoleBreakUsage;
    }
    auto pid = parse_console_break_pid(args[1]);
    if (!pid || *pid == 0 || *pid == 0xFFFFFFFFu) {
      print_error_line("__console-break needs a process id.");
      return kConsoleBreakUsage;
    }
    // A Linux server is interrupted with a signal; the mode exists for the command line's
    // sake and does nothing more here.
    return kConsoleBreakDone;
  }

  supervisor::register_console_break_builder(console_break_command);

  if (const char* key_file = std::getenv("VANTREL_SEAL_KEY_FILE"); key_file != nullptr) {
    if (auto loaded = load_seal_key_file(key_file); !loaded) {
      print_error_line(loaded.error());
      return 1;
    }
  }

  for (const auto& arg : args) {
    if (!core::unicode::is_valid_utf8(arg)) {
      print_error_line(fmt::format("The argument {} is not UTF-8 text.", core::unicode::to_valid_utf8(arg)));
      return 1;
    }
  }

  FailureDetailCollection details;
  auto result = cli_main(args);
  if (!result) {
    print_error_line(result.error());
    for (const auto& line : details.take()) supervisor::log_line(line);
    return 1;
  }
  return *result;
}

}  // namespace vantrel::game::cli
