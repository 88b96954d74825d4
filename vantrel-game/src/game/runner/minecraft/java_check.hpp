// Proof that the Java runtime the desktop application gave is there and is the major
// version the game requires, by running it with "-version".
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor/game_descriptor.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::runner {

// How long "java -version" may take before it counts as not running.
inline constexpr std::chrono::seconds kJavaProbeDeadline{10};

// None when the game requires no Java (nothing is run, a given path is not handed on).
// Otherwise the given path once its Java reports the required major version; refused as
// requires_unmet when no path was given, it names no regular file, it cannot be run (or
// does not answer within the deadline), or it is another version. The probe runs without
// JAVA_TOOL_OPTIONS, _JAVA_OPTIONS and JDK_JAVA_OPTIONS, whose notices could disturb it,
// keeps no more than the first MiB of each of its output streams, and never outlives the
// call.
[[nodiscard]] std::expected<std::optional<std::string>, RunnerError> check_java(
    const core::descriptor::GameDescriptor& descriptor, std::optional<std::string_view> java_path);

}  // namespace vantrel::game::runner
