// Turning the argument texts of a version into the words of a Java command line: the
// placeholders ("${key}") filled from a table of pairs, JVM arguments as one word each
// with the whitespace written in them dropped, game arguments split at the spaces
// written in them (a value holding spaces stays one word).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::minecraft {

struct Placeholder {
  std::string key;  // without "${" and "}"
  std::string value;
};

// For each pair in table order, every "${key}" of the current text becomes the value,
// left to right, without rescanning what was put in. So a value that holds the
// placeholder of a later pair is filled again, and one of its own or an earlier pair is
// not. Keys in no pair stay as written.
[[nodiscard]] std::string substitute_placeholders(std::string_view text, std::span<const Placeholder> table);

// One word: the text without any Unicode White_Space character, then substituted.
[[nodiscard]] std::string expand_argument_tokens(std::string_view text, std::span<const Placeholder> table);

// Zero or more words: the text split at its spaces (U+0020 only) and, after
// substitution, at line feeds; empty words dropped.
[[nodiscard]] std::vector<std::string> expand_legacy_arguments(std::string_view text,
                                                               std::span<const Placeholder> table);

}  // namespace vantrel::core::minecraft
