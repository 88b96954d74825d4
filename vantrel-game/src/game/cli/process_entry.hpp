// Process entry of vantrel-game: the console-break mode first, then the registration of
// that mode's command builder, the seal key file, and the subcommand. Runs on the main
// thread before any other thread exists.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/children/command.hpp"

namespace vantrel::game::cli {

// Exit statuses of the console-break mode.
inline constexpr int kConsoleBreakUsage = 64;
inline constexpr int kConsoleBreakDone = 68;

// The whole program: gives the exit status.
[[nodiscard]] int program_main(int argc, char** argv);

// The command that runs this program in its console-break mode for `pid`. Error when the
// running program's own path cannot be found.
[[nodiscard]] std::expected<supervisor::ChildCommand, std::string> console_break_command(std::uint32_t pid);

// A process id as the console-break mode takes it: an optional "+", decimal digits, at
// most 4294967295. None for anything else.
[[nodiscard]] std::optional<std::uint32_t> parse_console_break_pid(std::string_view text);

// The seal key file named by VANTREL_SEAL_KEY_FILE: owner-only, 64 hexadecimal digits;
// installs the key or gives the message to print.
[[nodiscard]] std::expected<void, std::string> load_seal_key_file(const std::string& path);

}  // namespace vantrel::game::cli
