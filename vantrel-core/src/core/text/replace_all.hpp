// Every occurrence of one text in another replaced, as a setting's default or a download
// address has its placeholders filled in.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core {

// `text` with each occurrence of `from` (which is not empty) replaced by `to`, left to right;
// what a replacement put in is not searched again.
[[nodiscard]] std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace vantrel::core
