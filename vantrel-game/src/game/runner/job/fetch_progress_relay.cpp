#include "game/runner/job/fetch_progress_relay.hpp"

#include <type_traits>
#include <variant>

namespace vantrel::game::runner {

namespace progress = supervisor::fetch_progress;

void relay_fetch_progress(const FetchProgressContext& context, const supervisor::FetchProgress& report) {
  protocol::Event event = std::visit(
      [&](const auto& p) -> protocol::Event {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, progress::Status>) {
          return protocol::event::FetchProgress{
              .server_id = context.server_id,
              .phase = std::string(p.phase),
              .message = p.message,
          };
        } else if constexpr (std::is_same_v<P, progress::Bytes>) {
          return protocol::event::FetchProgress{
              .server_id = context.server_id,
              .phase = std::string(p.phase),
              .received = p.received,
              .total = p.total,
          };
        } else if constexpr (std::is_same_v<P, progress::SignInShown>) {
          return protocol::event::SignIn{
              .server_id = context.server_id,
              .purpose = protocol::SignInPurpose::download,
              .url = p.url,
              .code = p.code,
              .expires_in_secs = p.expires,
          };
        } else {
          return protocol::event::SignedIn{
              .server_id = context.server_id,
              .purpose = protocol::SignInPurpose::download,
          };
        }
      },
      report);
  context.sink(std::move(event));
}

}  // namespace vantrel::game::runner
