#include "support/measured_memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's sanitizer runtime has the function without the header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace vantrel::test {
namespace {

std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  ADD_FAILURE() << "no " << field << " for " << pid;
  return 0;
}

}  // namespace

std::map<std::string, std::optional<std::string>> measured_memory_environment() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ':';
  options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  return {{"ASAN_OPTIONS", options}};
}

std::uint64_t resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

std::uint64_t peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

void reset_peak_resident(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  EXPECT_TRUE(clear.good()) << "the highest resident memory of " << pid << " could not be set back";
}

#if defined(__SANITIZE_ADDRESS__)
std::uint64_t allocated_kib() { return __sanitizer_get_current_allocated_bytes() / 1024; }
#endif

}  // namespace vantrel::test
