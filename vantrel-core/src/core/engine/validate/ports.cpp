#include "core/engine/validate/rules.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

namespace vantrel::core::engine {

void DescriptorValidation::check_ports() {
  std::set<std::string, std::less<>> seen;
  for (const descriptor::Port& port : d_.ports) {
    if (port.name.empty()) {
      problem("one of this game's ports has no name.");
      continue;
    }
    if (!seen.insert(port.name).second) problem(fmt::format("this game declares the port \"{}\" twice.", port.name));
    if (port.port == 0) problem(fmt::format("the port \"{}\" has no number, so nothing can reach it.", port.name));
  }
}

}  // namespace vantrel::core::engine
