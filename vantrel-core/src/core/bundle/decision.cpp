#include "core/bundle/decision.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/bundle/verify.hpp"
#include "core/json/write.hpp"

namespace vantrel::core::bundle {

BundleVerdict compare_offered_installed(const Manifest& manifest, const Installed& installed) {
  if (manifest.platform != installed.platform) {
    return bundle_verdict::WrongPlatform{.offered = manifest.platform, .host = installed.platform};
  }
  if (manifest.min_host > installed.host_revision) {
    return bundle_verdict::TooNew{.required = manifest.min_host, .host = installed.host_revision};
  }
  if (installed.bundle && *installed.bundle == manifest.bundle) return bundle_verdict::UpToDate{};
  if (manifest.serial > installed.serial) return bundle_verdict::Install{};
  return bundle_verdict::Downgrade{.offered = manifest.serial, .installed = installed.serial};
}

std::string bundle_decision_message(const BundleVerdict& verdict) {
  if (std::holds_alternative<bundle_verdict::Install>(verdict))
    return "the offered bundle is newer and this host can run it";
  if (std::holds_alternative<bundle_verdict::UpToDate>(verdict)) return "already serving the offered bundle";
  if (const auto* too_new = std::get_if<bundle_verdict::TooNew>(&verdict)) {
    return fmt::format("the offered bundle needs host revision {} and this host is {}", too_new->required,
                       too_new->host);
  }
  if (const auto* downgrade = std::get_if<bundle_verdict::Downgrade>(&verdict)) {
    return fmt::format("the offered bundle is serial {}, older than the installed {}", downgrade->offered,
                       downgrade->installed);
  }
  const auto& wrong = std::get<bundle_verdict::WrongPlatform>(verdict);
  return fmt::format("the offered bundle is for {} and this host is {}", wrong.offered, wrong.host);
}

json::Value serialize_bundle_decision(const BundleVerdict& verdict) {
  json::Value object = json::Value::object();
  if (std::holds_alternative<bundle_verdict::Install>(verdict)) {
    object["verdict"] = "install";
  } else if (std::holds_alternative<bundle_verdict::UpToDate>(verdict)) {
    object["verdict"] = "upToDate";
  } else if (const auto* too_new = std::get_if<bundle_verdict::TooNew>(&verdict)) {
    object["verdict"] = "tooNew";
    object["required"] = too_new->required;
    object["host"] = too_new->host;
  } else if (const auto* downgrade = std::get_if<bundle_verdict::Downgrade>(&verdict)) {
    object["verdict"] = "downgrade";
    object["offered"] = downgrade->offered;
    object["installed"] = downgrade->installed;
  } else {
    const auto& wrong = std::get<bundle_verdict::WrongPlatform>(verdict);
    object["verdict"] = "wrongPlatform";
    object["offered"] = wrong.offered;
    object["host"] = wrong.host;
  }
  return object;
}

json::Value serialize_manifest(const Manifest& manifest) {
  return json::Value{
      {"bundle", manifest.bundle},       {"url", manifest.url},       {"sha256", manifest.sha256},
      {"minHost", manifest.min_host},    {"serial", manifest.serial}, {"platform", manifest.platform},
      {"signature", manifest.signature},
  };
}

json::Value bundle_evaluation(const Manifest& manifest, const BundleVerdict& verdict) {
  return json::Value{
      {"install", std::holds_alternative<bundle_verdict::Install>(verdict)},
      {"manifest", serialize_manifest(manifest)},
      {"reason", bundle_decision_message(verdict)},
      {"verdict", serialize_bundle_decision(verdict)},
  };
}

std::expected<std::string, std::string> evaluate_bundle(std::string_view manifest_text, std::string_view public_key_hex,
                                                        std::string_view installed_text) {
  auto installed = deserialize_installed(installed_text);
  if (!installed) return std::unexpected("bad installed record: " + installed.error());
  auto manifest = verify_bundle_manifest(manifest_text, public_key_hex);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return json::write_compact(bundle_evaluation(*manifest, compare_offered_installed(*manifest, *installed)));
}

}  // namespace vantrel::core::bundle
