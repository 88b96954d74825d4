// The text of `import.json`, the staged world record: written once by staging
// in a fixed pretty form, read strictly when a server starts with the staged
// world.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/engine/import/staged_world.hpp"

namespace vantrel::supervisor::world_import {

// The record's file name in a staging folder.
inline constexpr std::string_view kStagedRecordName = "import.json";

// Two-space indentation, keys in declaration order, `world` null when absent,
// `json` always written, no line break after the closing brace.
[[nodiscard]] std::string write_staged_record(const core::engine::world_import::Staged& record);

// The record in `bytes`, or none: broken JSON, anything but white space after
// it, a key given twice, a missing required key, a value of another type, or a
// `format` that is not a whole number from 0 to 4294967295 written without
// fraction or exponent. The object form and the array form both read. Why it
// did not read is not kept: the caller has one message for all of it.
[[nodiscard]] std::optional<core::engine::world_import::Staged> read_staged_record(std::string_view bytes);

}  // namespace vantrel::supervisor::world_import
