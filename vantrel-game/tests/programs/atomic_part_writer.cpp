// Writes one file through the client launcher's atomic write under a file size limit, so a
// test can watch a write the kernel cuts short. Arguments: the target, the byte count to
// write, and the size limit in bytes. Prints the write's error, if any, on standard output;
// exits 0 when the write succeeded and 3 when it failed.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "game/minecraft/client/atomic_part_write.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // A write beyond the limit then fails with EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[3], nullptr, 10)};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  const std::string bytes(std::strtoull(argv[2], nullptr, 10), 'n');
  auto written = vantrel::game::minecraft_client::write_file_atomic_part(argv[1], bytes);
  if (written) return 0;
  std::printf("%s\n", written.error().c_str());
  return 3;
}
