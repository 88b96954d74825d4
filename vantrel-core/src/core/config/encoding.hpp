// A game configuration file's text together with the encoding it was read in, so that an
// edited file goes back to the game in exactly the form it came: same byte-order mark,
// same encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::core::config {

enum class ConfigEncoding {
  Utf8 = 0,        // UTF-8 without a byte-order mark
  Utf8Bom = 1,     // EF BB BF, then UTF-8
  Utf16LeBom = 2,  // FF FE, then UTF-16 code units, low byte first
};

struct ConfigText {
  std::string text;  // UTF-8, without any byte-order mark
  ConfigEncoding encoding = ConfigEncoding::Utf8;

  friend bool operator==(const ConfigText&, const ConfigText&) = default;
};

// None when the bytes are not text in one of the three encodings (odd-length or
// ill-formed UTF-16 after FF FE, ill-formed UTF-8 otherwise); the caller words the failure.
[[nodiscard]] std::optional<ConfigText> read_config_text(std::string_view bytes);

// The file's bytes. Encoding what `read_config_text` read gives back the same bytes.
// Ill-formed UTF-8 in `text` (which no read produces) is written as U+FFFD in UTF-16.
[[nodiscard]] std::string encode_config_text(std::string_view text, ConfigEncoding encoding);

}  // namespace vantrel::core::config
