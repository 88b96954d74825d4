// Private data kept out of every text that leaves the computer: reports to the product's
// web service and lines sent to the owner's browsers. Matched text is replaced with
// fixed markers; the rules are byte-exact and fold case for ASCII letters only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/backup/state.hpp"

namespace vantrel::core::reporting {

inline constexpr std::string_view kPrivateKeyMarker = "[private key redacted]";
inline constexpr std::string_view kTokenMarker = "[token redacted]";
inline constexpr std::string_view kSecretMarker = "[secret redacted]";
inline constexpr std::string_view kQueryMarker = "[query redacted]";
inline constexpr std::string_view kEmailMarker = "[email redacted]";
inline constexpr std::string_view kContainerMarker = "[container]";
inline constexpr std::string_view kUserMarker = "[user]";
inline constexpr std::string_view kIpMarker = "[ip redacted]";

// Eight passes in a fixed order, each over the whole output of the one before, so a
// later pass sees the markers an earlier one wrote: private key blocks, tokens, URL
// user information, secret values, URL queries, e-mail addresses, user and app
// container folders, IP addresses.
[[nodiscard]] std::string redact_sensitive_text(std::string_view text);

// The last pass alone: IPv4 addresses and bracketed IPv6 addresses, each with a port
// that directly follows it.
[[nodiscard]] std::string redact_ip_addresses(std::string_view text);

// The record with its error replaced by the redacted error text, or cleared when there
// is none; nothing else changes.
[[nodiscard]] backup::BackupState set_redacted_error(backup::BackupState state, std::optional<std::string_view> error);

}  // namespace vantrel::core::reporting
