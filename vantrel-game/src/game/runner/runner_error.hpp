// `RunnerError`: why the runner refused or failed something, as a machine code and a
// message for the person using the program. It reaches the client as an `error` event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::game::runner {

// Written as the snake_case text of its name.
enum class RunnerErrorCode : std::uint8_t {
  spawn_failed,
  fetch_failed,
  descriptor_invalid,
  requires_unmet,
  licence_not_accepted,
  port_unavailable,
  port_inspection_failed,
  port_exposed,
  ready_timeout,
  busy,
  prompt_invalid,
  extension_failed,
  vendor_unavailable,
  sign_in_required,
  sign_in_expired,
  account_not_allowed,
  import_failed,
};

[[nodiscard]] std::string_view code_text(RunnerErrorCode code);

struct RunnerError {
  RunnerErrorCode code = RunnerErrorCode::spawn_failed;
  std::string message;  // one or more whole sentences addressed to the user

  friend bool operator==(const RunnerError&, const RunnerError&) = default;
};

}  // namespace vantrel::game::runner
