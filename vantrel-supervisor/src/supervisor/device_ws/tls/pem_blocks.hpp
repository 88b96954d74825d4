// Reading PEM blocks of one label out of a text (a certificate chain, a key file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor::device_ws {

// The decoded bytes of every complete block labelled `label`, in text order. A block whose
// body holds a character outside the base64 alphabet (before any "=") is left out; a
// block without its end marker ends the scan. Never fails.
[[nodiscard]] std::vector<std::string> parse_pem_blocks(std::string_view text, std::string_view label);

}  // namespace vantrel::supervisor::device_ws
