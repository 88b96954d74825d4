#include "core/engine/validate/rules.hpp"

namespace vantrel::core::engine {

void DescriptorValidation::check_readiness() {
  if (d_.ready.marker.empty()) {
    problem(
        "this game's descriptor does not say what its server prints when "
        "it has finished starting, so Vantrel "
        "would never know it was up.");
  }
  if (d_.ready.timeout_ms == 0) {
    warning(
        "this game does not say how long its server may take to start; "
        "Vantrel will allow fifteen minutes.");
  }
}

}  // namespace vantrel::core::engine
