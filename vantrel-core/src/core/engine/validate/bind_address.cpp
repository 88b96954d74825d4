#include "core/engine/validate/rules.hpp"

#include "core/engine/template.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::ConsoleVia;

}  // namespace

void DescriptorValidation::check_bind_address() {
  const bool administered = d_.console.via == ConsoleVia::rcon || !access_.ports.empty();
  if (!administered) return;
  auto is_bind = [](const Placeholder& p) { return p.kind == PlaceholderKind::bind_address; };
  if (any_text_holds(texts_, is_bind)) return;
  warning(
      "this game has an administrative console or API and nothing in its "
      "launch line says which address to bind "
      "it to, so the game will choose \u2014 and most choose every "
      "network interface. Pass {bindAddress} where "
      "this game takes a bind address.");
}

}  // namespace vantrel::core::engine
