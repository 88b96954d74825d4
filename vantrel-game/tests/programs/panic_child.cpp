// A process that panics: `panic_child <crash base or -> <message or -> <installs>` sets the
// crash folder (unless "-"), installs the host's panic hook the given number of times,
// then panics with the message (none for "-") at src/a line 7.
#include <string>

#include <nlohmann/json.hpp>

#include "game/host/panic_hook.hpp"
#include "supervisor/errors/crash_folder.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string base = argv[1];
  const std::string message = argv[2];
  if (base != "-") (void)vantrel::supervisor::errors::set_app_errors_dir(base);
  for (int i = 0; i < std::stoi(argv[3]); ++i) vantrel::game::host::install_panic_hook();
  if (message == "-") vantrel::supervisor::panic_at(std::nullopt, "src/a", 7);
  vantrel::supervisor::panic_at(message, "src/a", 7);
}
