// The vendor's installer through which a `bootstrap` server installs itself: where it
// comes from, how it is driven through its sign-in on the console, and what it leaves.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

struct Bootstrap {
  std::string metadata_url;  // the vendor's list of installer versions
  std::string artifact_url;  // installer archive; {version} and {versionDigits} placeholders
  std::vector<std::string> args;
  std::string ready;  // console marker before the sign-in command; empty: send at once
  std::string sign_in_command;
  std::string expires;    // marker followed by the code's lifetime in seconds
  std::string signed_in;  // marker of a finished sign-in
  std::string download_command;
  std::vector<std::string> produces;        // paths a finished install leaves
  std::vector<std::string> keep;            // paths taken into the runtime folder
  std::vector<std::string> discard;         // paths removed before keeping
  std::map<std::string, std::string> seed;  // path to whole file content, written before the start

  friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, Bootstrap& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Bootstrap& value);

// Null gives none.
[[nodiscard]] std::expected<std::optional<Bootstrap>, DescriptorReadError> deserialize_bootstrap(json::Value value);

}  // namespace vantrel::core::descriptor
