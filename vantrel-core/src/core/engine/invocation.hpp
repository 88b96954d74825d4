// The launch line of a game's server on one platform: the program, its rendered
// arguments and environment, and its working folder.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/template.hpp"

namespace vantrel::core::engine {

struct Invocation {
  std::string exe;                                             // as the descriptor writes it; never rendered
  std::vector<std::string> args;                               // rendered, left-out arguments removed
  std::string cwd;                                             // as written, or "."
  std::map<std::string, std::string> env;                      // rendered; unset variables left out
  descriptor::CwdBase cwd_base = descriptor::CwdBase::server;  // what `cwd` is relative to

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// The launch of `platform` with every template rendered in `context`. An argument that
// renders as omitted is left out, and when it is a lone placeholder it takes a plain
// flag ("--motd", "+set") just before it along, so no flag is left without its value.
[[nodiscard]] std::expected<Invocation, std::string> build_invocation(const descriptor::GameDescriptor& descriptor,
                                                                      std::string_view platform,
                                                                      const LaunchContext& context);

}  // namespace vantrel::core::engine
