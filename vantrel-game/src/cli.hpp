// The command line of vantrel-game: reads the arguments and runs the subcommand.
#pragma once

namespace vantrel::game {

// Runs the program for these arguments and gives its exit status.
int run_cli(int argc, char** argv);

}  // namespace vantrel::game
