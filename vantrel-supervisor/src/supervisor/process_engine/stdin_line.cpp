#include "supervisor/process_engine/stdin_line.hpp"

#include <cerrno>
#include <string>

#include "supervisor/files/write_all.hpp"
#include "supervisor/signals/sigpipe_held.hpp"

namespace vantrel::supervisor {

bool write_stdin_line(int fd, std::string_view command) {
  if (fd < 0) return false;
  std::string line;
  line.reserve(command.size() + 1);
  line.append(command);
  line.push_back('\n');

  SigpipeHeld held;
  if (write_all(fd, line)) return true;
  if (errno == EPIPE) held.note_broken_pipe();
  return false;
}

}  // namespace vantrel::supervisor
