#include "game/cli.hpp"

#include <cstdio>
#include <string_view>

#include "core/version.hpp"

namespace vantrel::game {

int run_cli(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(core::kVersion.size()), core::kVersion.data());
    return 0;
  }
  std::fputs("usage: vantrel-game --version\n", stderr);
  return 2;
}

}  // namespace vantrel::game
