// Entry of the vantrel-game program.
#include <csignal>

#include "game/cli/process_entry.hpp"

int main(int argc, char** argv) {
  // A peer that closes its end (the desktop application, a host client, a game server's
  // standard input) must turn a write into an error to handle, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  return vantrel::game::cli::program_main(argc, argv);
}
