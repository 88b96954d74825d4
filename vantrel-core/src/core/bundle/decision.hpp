// What to do with a verified bundle offer against what runs now, the sentence that says
// why, and the result object the desktop application reads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/bundle/manifest.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::bundle {

namespace bundle_verdict {

struct Install {
  friend bool operator==(const Install&, const Install&) = default;
};
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
struct TooNew {
  std::uint32_t required = 0;  // the manifest's minHost
  std::uint32_t host = 0;      // the installed host revision
  friend bool operator==(const TooNew&, const TooNew&) = default;
};
struct Downgrade {
  std::uint64_t offered = 0;
  std::uint64_t installed = 0;
  friend bool operator==(const Downgrade&, const Downgrade&) = default;
};
struct WrongPlatform {
  std::string offered;
  std::string host;
  friend bool operator==(const WrongPlatform&, const WrongPlatform&) = default;
};

}  // namespace bundle_verdict

using BundleVerdict = std::variant<bundle_verdict::Install, bundle_verdict::UpToDate, bundle_verdict::TooNew,
                                   bundle_verdict::Downgrade, bundle_verdict::WrongPlatform>;

// The first rule that applies: another platform, a host too old, the same bundle already
// installed, a higher serial (install), else a downgrade.
[[nodiscard]] BundleVerdict compare_offered_installed(const Manifest& manifest, const Installed& installed);

[[nodiscard]] std::string bundle_decision_message(const BundleVerdict& verdict);

// {"verdict": name, ...its data} and the manifest's seven members.
[[nodiscard]] json::Value serialize_bundle_decision(const BundleVerdict& verdict);
[[nodiscard]] json::Value serialize_manifest(const Manifest& manifest);

// {"install", "manifest", "reason", "verdict"}.
[[nodiscard]] json::Value bundle_evaluation(const Manifest& manifest, const BundleVerdict& verdict);

// The whole evaluation of an offer, as compact JSON with members in byte order: the
// installed record is read first ("bad installed record: ..."), then the offer is checked
// (verify_bundle_manifest's messages), then decided.
[[nodiscard]] std::expected<std::string, std::string> evaluate_bundle(std::string_view manifest_text,
                                                                      std::string_view public_key_hex,
                                                                      std::string_view installed_text);

}  // namespace vantrel::core::bundle
