#include "supervisor/restic/output_text.hpp"

#include "core/unicode.hpp"

namespace vantrel::supervisor::restic {
namespace {

bool restic_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char restic_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string restic_error_text(const ResticOutput& output) {
  std::string_view errors = core::unicode::trim_white_space(output.stderr_text);
  if (!errors.empty()) return std::string(errors);
  return std::string(core::unicode::trim_white_space(output.stdout_text));
}

bool restic_output_unauthorized(std::string_view text) {
  constexpr std::string_view word = "unauthorized";
  for (std::size_t start = 0; start + word.size() <= text.size(); ++start) {
    std::size_t i = 0;
    while (i < word.size() && restic_ascii_lower(text[start + i]) == word[i]) ++i;
    if (i == word.size()) return true;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    if (!restic_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t run_start = i;
    while (i < text.size() && restic_ascii_digit(text[i])) ++i;
    if (text.substr(run_start, i - run_start) == "401") return true;
  }
  return false;
}

}  // namespace vantrel::supervisor::restic
