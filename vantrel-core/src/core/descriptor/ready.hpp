// When a started server counts as up.
#pragma once

#include <cstdint>
#include <string>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

struct Ready {
  std::string marker;            // console substring; empty: no line signals readiness
  std::uint64_t timeout_ms = 0;  // 0: not stated, the runner's default applies

  friend bool operator==(const Ready&, const Ready&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, Ready& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Ready& value);

}  // namespace vantrel::core::descriptor
