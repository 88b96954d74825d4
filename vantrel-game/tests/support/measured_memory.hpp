// The memory of a real child process in a test, as /proc shows it: what it holds now, its
// highest since it started or since the highest was last set back, and the environment
// under which a sanitizer build measures only what the process keeps; and in a sanitizer
// build what the test's own process holds allocated.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vantrel::test {

// The environment of a process whose memory is measured. A sanitizer build holds freed
// memory back for a while to catch late uses of it, so the process would also count what
// it has long let go of; without that hold the measure is of what the process keeps.
[[nodiscard]] std::map<std::string, std::optional<std::string>> measured_memory_environment();

// The process's resident memory now (VmRSS), in KiB; fails the test when it cannot be read.
[[nodiscard]] std::uint64_t resident_kib(pid_t pid);
// Its highest resident memory (VmHWM), in KiB; fails the test when it cannot be read.
[[nodiscard]] std::uint64_t peak_resident_kib(pid_t pid);
// Sets the process's highest resident memory back to what it holds now.
void reset_peak_resident(pid_t pid);

#if defined(__SANITIZE_ADDRESS__)
// What this process holds allocated and not yet freed, in KiB, as the address sanitizer's
// allocator counts it: that allocator gives memory back to the system by rules of its own,
// so there what a process keeps is told by this count instead.
[[nodiscard]] std::uint64_t allocated_kib();
#endif

}  // namespace vantrel::test
