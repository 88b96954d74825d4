// Test helpers: a request line read as one particular command.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "game/protocol/request_line.hpp"

namespace vantrel::game::protocol::testing {

// The command the line reads as, when it reads as a T; how it read otherwise.
template <class T>
struct Reading {
  RequestLine result;

  [[nodiscard]] const T* command() const {
    const auto* c = std::get_if<Command>(&result);
    return c == nullptr ? nullptr : std::get_if<T>(c);
  }
  [[nodiscard]] bool refused() const { return std::holds_alternative<line::BadFields>(result); }
  [[nodiscard]] std::string why() const {
    if (const auto* bad = std::get_if<line::BadFields>(&result)) return bad->error.text();
    return "outcome " + std::to_string(result.index());
  }
};

template <class T>
Reading<T> read_as(std::string_view line) {
  return Reading<T>{parse_command_line(line)};
}

// The typed reader's own text for a line that does not read as a command (in either
// form); empty when it reads. It never reaches a peer, but it tells which rule refused.
inline std::string command_error(std::string_view line) {
  auto r = core::json::read_from_text<Command>(line, {.max_depth = kMaxRequestDepth});
  return r ? std::string() : r.error().message;
}

}  // namespace vantrel::game::protocol::testing
