// A process that panics: `panic_child <crash base or -> <message or -> <installs> [place]`
// sets the crash folder (unless "-"), installs the host's panic hook the given number of
// times, then panics with the message (none for "-"): at src/a line 7, or, with a place
// ("saving" or "loading"), from a function of that name in this file.
#include <string>

#include <nlohmann/json.hpp>

#include "game/host/panic_hook.hpp"
#include "supervisor/errors/crash_folder.hpp"

namespace {

// Two places in the code that raise the same panic.
[[gnu::noinline]] void panic_while_saving(const std::string& message) { vantrel::supervisor::panic(message); }
[[gnu::noinline]] void panic_while_loading(const std::string& message) { vantrel::supervisor::panic(message); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string base = argv[1];
  const std::string message = argv[2];
  if (base != "-") (void)vantrel::supervisor::errors::set_app_errors_dir(base);
  for (int i = 0; i < std::stoi(argv[3]); ++i) vantrel::game::host::install_panic_hook();
  if (argc == 5) {
    const std::string place = argv[4];
    if (place == "saving") panic_while_saving(message);
    if (place == "loading") panic_while_loading(message);
    return 2;
  }
  if (message == "-") vantrel::supervisor::panic_at(std::nullopt, "src/a", 7);
  vantrel::supervisor::panic_at(message, "src/a", 7);
}
