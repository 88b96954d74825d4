// What the client command comes to: the plan, with nothing started unless it was
// `launch`, or what came of starting the planned launch. The same values are the lines
// the desktop application reads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/engine/client/plan.hpp"

namespace vantrel::game::client {

namespace client_outcome {

// The plan; the whole outcome when it was not `launch`, as nothing was started then.
struct Planned {
  core::client::ClientPlan plan;
};
struct Started {
  core::client::ClientLaunch launch;
  std::uint32_t pid = 0;
};
// The program ran, but the game did not appear within the time limit.
struct NotStarted {
  core::client::ClientLaunch launch;
};
struct Failed {
  core::client::ClientLaunch launch;
  std::string message;
};

}  // namespace client_outcome

using ClientOutcome =
    std::variant<client_outcome::Planned, client_outcome::Started, client_outcome::NotStarted, client_outcome::Failed>;

}  // namespace vantrel::game::client
