#include "game/cli.hpp"

#include <cstdio>
#include <string_view>

#include "core/version.hpp"
#include "game/runner/supervise_worker.hpp"

namespace vantrel::game {

int run_cli(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(core::kVersion.size()), core::kVersion.data());
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "supervise") return runner::run_supervise();
  std::fputs("usage: vantrel-game --version\n", stderr);
  return 2;
}

}  // namespace vantrel::game
