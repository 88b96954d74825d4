// The content of one stash file in the crash folder: an application error and, when
// known, the process that saw it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/reporting/app_error/report_records.hpp"

namespace vantrel::supervisor::errors {

struct Stashed {
  std::optional<core::reporting::Context> context;  // none: the drain's caller's context
  core::reporting::Occurrence occurrence;

  friend bool operator==(const Stashed&, const Stashed&) = default;
};

// One compact JSON object without a line end, field by field in declared order, every
// key written and an absent optional as null.
[[nodiscard]] std::string write_stashed(const Stashed& stashed);

// The record from a file's text, or nothing when the text is unreadable: more than one
// JSON value, a key given twice anywhere, a value of the wrong type, or no
// `occurrence`.
[[nodiscard]] std::optional<Stashed> read_stashed(std::string_view text);

[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Stashed& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Stashed& value);

}  // namespace vantrel::supervisor::errors
