// Applies a staged world under a cap on the size of the files it may write, as
// a full disk would cut a copy short: world_apply_child <max file bytes> <game
// id> <server folder> <staging folder>. Prints the events, then "refused
// <message>" on a refusal.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "game/protocol/event_sink.hpp"
#include "game/runner/folder/imported_world.hpp"
#include "supervisor/files/write_all.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  // A write past the cap then fails with EFBIG instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  const rlim_t cap = std::strtoull(argv[1], nullptr, 10);
  const rlimit limit{cap, cap};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 65;
  const auto sink = vantrel::game::protocol::line_event_sink(STDOUT_FILENO);
  auto applied = vantrel::game::runner::apply_imported_world(argv[2], argv[3], argv[4], "srv-1", sink);
  if (!applied) {
    (void)vantrel::supervisor::write_all(STDOUT_FILENO, "refused " + applied.error().message + "\n");
    return 3;
  }
  return 0;
}
