#include "supervisor/files/state_folder.hpp"

#include "supervisor/env_text.hpp"

namespace vantrel::supervisor {

std::expected<std::filesystem::path, std::string> user_state_folder() {
  // A relative value would name a different folder from every working folder, so it
  // names none.
  const auto absolute = [](const std::optional<std::string>& value) {
    return value && !value->empty() && value->front() == '/';
  };
  if (const auto state = env_text("XDG_STATE_HOME"); absolute(state)) {
    return std::filesystem::path(*state) / "vantrel";
  }
  if (const auto home = env_text("HOME"); absolute(home)) {
    return std::filesystem::path(*home) / ".local" / "state" / "vantrel";
  }
  return std::unexpected(
      std::string("there is no folder to keep Vantrel's own files in, as neither XDG_STATE_HOME nor HOME names one"));
}

}  // namespace vantrel::supervisor
