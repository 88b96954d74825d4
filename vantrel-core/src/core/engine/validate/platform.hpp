// The platform half of descriptor validation: the Java requirement and, per platform, how
// the server is started and how its software is downloaded or installed.
#pragma once

#include <string>
#include <string_view>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/validate/descriptor.hpp"

namespace vantrel::core::engine {

// Appends findings for `requires.java` and every platform, platforms in key order.
void validate_platform_runtime(const descriptor::GameDescriptor& descriptor, DescriptorReport& report,
                               DescriptorAuthor author = DescriptorAuthor::app);

// The ASCII letters (lower-cased) and digits of the text, nothing else.
[[nodiscard]] std::string lowercase_letters_digits(std::string_view text);

}  // namespace vantrel::core::engine
