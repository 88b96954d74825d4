// What one opener of `vantrel-game open` came to: the target is open, it cannot be opened
// at all, or the next opener should try.
#pragma once

#include <string>
#include <variant>

namespace vantrel::game::client {

namespace open_outcome {

struct Opened {
  friend bool operator==(const Opened&, const Opened&) = default;
};
// The target cannot be opened by anyone; the other opener is not tried.
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// This opener did not manage; its message stands if no other opener does.
struct TryNext {
  std::string message;
  friend bool operator==(const TryNext&, const TryNext&) = default;
};

}  // namespace open_outcome

using OpenOutcome = std::variant<open_outcome::Opened, open_outcome::Failed, open_outcome::TryNext>;

}  // namespace vantrel::game::client
