// The text of an environment variable.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vantrel::supervisor {

// None when the variable is not set; its text (which may be empty) otherwise.
[[nodiscard]] inline std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vantrel::supervisor
