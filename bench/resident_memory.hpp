// This process's resident memory, for the benchmarks that watch it grow.
#pragma once

#include <unistd.h>

#include <fstream>

namespace vantrel::bench {

// In KiB, from /proc/self/statm.
inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

}  // namespace vantrel::bench
