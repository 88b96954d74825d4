#include "core/engine/validate/rules.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

bool is_hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::ranges::all_of(text.substr(1), unicode::is_ascii_hex_digit);
}

}  // namespace

void DescriptorValidation::check_identity() {
  if (d_.schema != 0) {
    problem(
        fmt::format("this game's descriptor is written for a newer version "
                    "of Vantrel (it says schema {}, this build reads 0).",
                    d_.schema));
  }
  if (d_.id.empty()) {
    problem("this game's descriptor has no id.");
  } else if (!std::ranges::all_of(d_.id, is_id_char)) {
    problem(
        fmt::format("\"{}\" is not a usable game id: only lower-case "
                    "letters, digits and hyphens.",
                    d_.id));
  }
  if (d_.name.empty()) problem("this game's descriptor has no name to show a player.");
  if (d_.hosts.empty()) problem("this game's descriptor does not say which computers can host it.");
  for (const std::string& host : d_.hosts) {
    if (!d_.platforms.contains(host)) {
      problem(
          fmt::format("this game says it runs on {} but does not say how "
                      "to install or start it there.",
                      host));
    }
  }
  for (const auto& [key, platform] : d_.platforms) {
    if (std::ranges::find(d_.hosts, key) == d_.hosts.end()) {
      problem(
          fmt::format("this game describes how to run on {} but does not "
                      "list it as a computer it supports. One of the two is "
                      "out of date.",
                      key));
    }
  }
  if (!d_.catalog.accent.empty() && !is_hex_colour(d_.catalog.accent)) {
    problem(
        fmt::format("\"{}\" is not a colour Vantrel can show; it has to "
                    "look like #CD412B.",
                    d_.catalog.accent));
  }
}

}  // namespace vantrel::core::engine
