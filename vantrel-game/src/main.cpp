// Entry of the vantrel-game program.
#include "game/cli.hpp"

int main(int argc, char** argv) { return vantrel::game::run_cli(argc, argv); }
