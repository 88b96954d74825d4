// Secrets kept out of console lines: every value a start request marks secret, and every
// secret output of the game's extension, is replaced before a line is kept or sent.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantrel::game::runner {

// The mark that stands where a secret was.
inline constexpr std::string_view kRedactedMark = "[redacted]";

// The line with every stretch covered by an occurrence of one of the secrets replaced by
// "[redacted]". Occurrences are looked for in the line as it came, so one that overlaps
// another, or a secret that overlaps another secret, is hidden whole instead of leaving
// a part of it in sight; occurrences that only touch keep a mark each
// ("[redacted][redacted]"). Empty secrets hide nothing.
[[nodiscard]] std::string redact_secrets(std::string_view line, std::span<const std::string> secrets);
[[nodiscard]] std::string redact_secrets(std::string_view line, std::string_view secret);

// The same text as redact_secrets, without a copy when no secret occurs in the line: a
// view of `line` itself, or of `storage`, which then holds the redacted line.
[[nodiscard]] std::string_view redact_secrets_into(std::string_view line, std::span<const std::string> secrets,
                                                   std::string& storage);

}  // namespace vantrel::game::runner
