// The measured resources of this computer, which the hosting plan compares with a game's
// requirements. 0 and absent mean "not measured".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::core {

struct MachineFacts {
  std::string platform;                    // the platform key, such as "linux-x64"
  std::optional<std::uint32_t> cpu_cores;  // processors this process may run on
  std::uint64_t memory_mb = 0;             // total memory in MiB
  std::uint64_t free_disk_mb = 0;          // space free for unprivileged users on the folder's drive, in MiB

  friend bool operator==(const MachineFacts&, const MachineFacts&) = default;
};

}  // namespace vantrel::core
