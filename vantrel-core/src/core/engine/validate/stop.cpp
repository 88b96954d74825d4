#include "core/engine/validate/rules.hpp"

#include <fmt/format.h>

namespace vantrel::core::engine {

namespace {

using descriptor::ConsoleVia;
using descriptor::StopVia;

}  // namespace

void DescriptorValidation::check_stop() {
  const descriptor::Stop& stop = d_.stop;
  if (stop.via == StopVia::interrupt) {
    warning(
        "this game is stopped by interrupting it, which on Windows needs "
        "a runner with the stop-interrupt feature "
        "and works only for a console program; a windowed server cannot "
        "be interrupted, and a save may be lost on "
        "shutdown.");
  }
  if (stop.via == StopVia::console) {
    if (stop.command.value_or("").empty()) {
      problem(
          "this game is stopped through its console but the descriptor "
          "does not say what to send.");
    }
    if (d_.console.via == ConsoleVia::none) problem("this game is stopped through its console and has no console.");
  }
  if (stop.via == StopVia::extension) {
    if (!d_.extension) {
      problem("this game is stopped by its extension, but names no extension.");
    } else if (const extensions::ExtensionSpec* spec = extensions::extension_by_name(d_.extension->name);
               spec != nullptr && !spec->stops_server) {
      problem(
          fmt::format("this game is stopped by its \"{}\" extension, "
                      "which cannot stop a server.",
                      d_.extension->name));
    }
  }
  if (stop.grace_ms == 0) {
    warning(
        "this game does not say how long its server may take to shut "
        "down; Vantrel will allow thirty seconds "
        "before insisting.");
  }
}

}  // namespace vantrel::core::engine
