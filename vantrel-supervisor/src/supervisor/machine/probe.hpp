// Facts about this computer: what the hosting plan compares a game's requirements with,
// and the port numbers the kernel hands out for outgoing connections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/machine_facts.hpp"

namespace vantrel::supervisor {

// Never fails: a fact that cannot be measured is 0 (absent for the cores). Runs `df`, so
// it blocks for as long as `df` takes. A folder that does not exist yet is measured on
// its nearest existing ancestor.
[[nodiscard]] core::MachineFacts probe_machine(const std::filesystem::path& folder);

struct EphemeralPortRange {
  std::string source;  // "ip_local_port_range", or "iana-default"
  std::pair<std::uint16_t, std::uint16_t> tcp;
  std::pair<std::uint16_t, std::uint16_t> udp;  // always equal to tcp

  friend bool operator==(const EphemeralPortRange&, const EphemeralPortRange&) = default;
};

// The kernel's range for outgoing connections, or nothing when it cannot be read or makes
// no sense.
[[nodiscard]] std::optional<EphemeralPortRange> read_ephemeral_port_range();

// Read once per process, on first use (the IANA default 49152-65535 when the kernel does
// not tell); every later call gives the same value.
[[nodiscard]] const EphemeralPortRange& ephemeral_port_range();

namespace detail {
// Where probe_machine looks; tests point these at fixtures.
struct ProbeSources {
  std::string meminfo_path = "/proc/meminfo";
  std::string df_program = "df";
};
[[nodiscard]] core::MachineFacts probe_machine_from(const std::filesystem::path& folder, const ProbeSources& sources);

// "MemTotal:" of a meminfo text, in MiB; 0 when absent or unreadable.
[[nodiscard]] std::uint64_t memory_mb_from_meminfo(std::string_view meminfo);
// The available 1024-byte blocks of the last line of `df -Pk` output, in MiB; 0 when
// that does not read.
[[nodiscard]] std::uint64_t free_mb_from_df(std::string_view df_output);
[[nodiscard]] std::optional<EphemeralPortRange> port_range_from_text(std::string_view text);
}  // namespace detail

}  // namespace vantrel::supervisor
