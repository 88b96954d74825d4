// Reading steamcmd's "Update state (0x61) downloading, progress: 50.00 (1048576 /
// 2097152)" lines, which become byte progress instead of status lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::supervisor {

struct SteamcmdProgress {
  std::string_view phase;  // "download", "verify", "preallocate", "commit" or "install"
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // never 0

  friend bool operator==(const SteamcmdProgress&, const SteamcmdProgress&) = default;
};

// The progress a line shows, given with its escape sequences removed and trimmed; none
// for any other line, and for one whose total is 0.
[[nodiscard]] std::optional<SteamcmdProgress> parse_steamcmd_progress(std::string_view line);

// The phase of an update state text ("downloading", "verifying install", ...).
[[nodiscard]] std::string_view steamcmd_phase(std::string_view state);

// An unsigned decimal number with an optional leading '+', nothing else; none when it
// does not fit 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_steamcmd_count(std::string_view text);

}  // namespace vantrel::supervisor
