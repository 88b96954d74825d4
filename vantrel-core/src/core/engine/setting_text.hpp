// The rule for text a player types (a server name, a text setting): it ends up in file
// names, command lines and configuration files, so it has to stay one harmless line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel::core::engine {

// Success, or "{subject} {reason}. Choose something else and try again." for the first
// rule the text breaks. `subject` names the text at the start of the sentence.
[[nodiscard]] std::expected<void, std::string> check_setting_text(std::string_view subject, std::string_view text);

}  // namespace vantrel::core::engine
