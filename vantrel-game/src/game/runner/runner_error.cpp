#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

std::string_view code_text(RunnerErrorCode code) {
  switch (code) {
    case RunnerErrorCode::spawn_failed: return "spawn_failed";
    case RunnerErrorCode::fetch_failed: return "fetch_failed";
    case RunnerErrorCode::descriptor_invalid: return "descriptor_invalid";
    case RunnerErrorCode::requires_unmet: return "requires_unmet";
    case RunnerErrorCode::licence_not_accepted: return "licence_not_accepted";
    case RunnerErrorCode::port_unavailable: return "port_unavailable";
    case RunnerErrorCode::port_inspection_failed: return "port_inspection_failed";
    case RunnerErrorCode::port_exposed: return "port_exposed";
    case RunnerErrorCode::ready_timeout: return "ready_timeout";
    case RunnerErrorCode::busy: return "busy";
    case RunnerErrorCode::prompt_invalid: return "prompt_invalid";
    case RunnerErrorCode::extension_failed: return "extension_failed";
    case RunnerErrorCode::vendor_unavailable: return "vendor_unavailable";
    case RunnerErrorCode::sign_in_required: return "sign_in_required";
    case RunnerErrorCode::sign_in_expired: return "sign_in_expired";
    case RunnerErrorCode::account_not_allowed: return "account_not_allowed";
    case RunnerErrorCode::import_failed: return "import_failed";
  }
  return "spawn_failed";
}

}  // namespace vantrel::game::runner
