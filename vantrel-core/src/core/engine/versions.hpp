// Checks of the versions a download is fetched in and of the address templates that
// carry them, and the reader of a vendor's XML list of server versions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::core::engine {

// Numbers separated by dots ("1.4.5.8"): 1 to 6 parts, at most 64 bytes.
[[nodiscard]] std::expected<void, std::string> check_plain_version(std::string_view version);

// Letters, digits, ".", "-" and "_" ("2026.01.22-6f8bdbdc4"), 1 to 64 bytes, starting
// with a letter or digit, without "..".
[[nodiscard]] std::expected<void, std::string> check_vendor_version(std::string_view version);

// An address whose path (never its site) holds {version} or {versionDigits} and no
// other braces. The error is a reason that callers put after the address's name
// ("is not a web address", ...).
[[nodiscard]] std::expected<void, std::string> check_versioned_url(std::string_view address);

// The trimmed text between the first <tag> and the first </tag> after it; none when
// either is missing or the text is empty. Exact case, no attributes.
[[nodiscard]] std::optional<std::string> xml_tag_text(std::string_view document, std::string_view tag);

// The current version named by a vendor's version list: its "release", else its
// "latest", else its first "version" element, which has to be a vendor version.
[[nodiscard]] std::expected<std::string, std::string> current_vendor_version(std::string_view document);

}  // namespace vantrel::core::engine
