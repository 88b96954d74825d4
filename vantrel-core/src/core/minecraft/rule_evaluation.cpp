#include "core/minecraft/rule_evaluation.hpp"

namespace vantrel::core::minecraft {
namespace {

// "windows-arm64" is a Windows name, "linux-arm32" and "linux-arm64" Linux names,
// "osx-arm64" a macOS name; every other name is its own base.
std::string_view os_base_name(std::string_view name) {
  if (name == "windows-arm64") return "windows";
  if (name == "linux-arm64" || name == "linux-arm32") return "linux";
  if (name == "osx-arm64") return "osx";
  return name;
}

std::string_view platform_name(const HostPlatform& host) {
  std::string_view base = os_base_name(host.os);
  if (base == "windows") return host.arch == "aarch64" ? "windows-arm64" : "windows";
  if (base == "osx") return host.arch == "aarch64" ? "osx-arm64" : "osx";
  if (host.arch == "arm") return "linux-arm32";
  if (host.arch == "aarch64") return "linux-arm64";
  return "linux";
}

bool launch_feature(const LaunchFeatures& features, std::string_view name) {
  if (name == "is_demo_user") return features.is_demo_user;
  if (name == "has_custom_resolution") return features.has_custom_resolution;
  if (name == "has_quick_plays_support") return features.has_quick_plays_support;
  if (name == "is_quick_play_singleplayer") return features.is_quick_play_singleplayer;
  if (name == "is_quick_play_multiplayer") return features.is_quick_play_multiplayer;
  if (name == "is_quick_play_realms") return features.is_quick_play_realms;
  return false;
}

bool rule_matches(const Rule& rule, const HostPlatform& host, const LaunchFeatures& features, bool base_name_match) {
  if (rule.os) {
    // A rule for a 32-bit architecture never applies here, whatever OS it names; its
    // features and OS version are not looked at.
    if (rule.os->arch && (*rule.os->arch == "x86" || *rule.os->arch == "arm")) return false;
    if (!rule.os->name) return true;
    if (*rule.os->name == platform_name(host)) return true;
    return base_name_match && os_base_name(*rule.os->name) == os_base_name(host.os);
  }
  if (rule.features) {
    for (const auto& [name, wanted] : *rule.features) {
      if (wanted && *wanted != launch_feature(features, name)) return false;
    }
  }
  return true;
}

}  // namespace

HostPlatform client_host_platform(std::optional<std::string_view> java_arch) {
  return HostPlatform{"linux", std::string(java_arch.value_or("amd64")), ":", "64"};
}

bool rules_allow(std::span<const Rule> rules, const HostPlatform& host, const LaunchFeatures& features,
                 bool base_name_match) {
  if (rules.empty()) return true;
  bool any_allow = false;
  bool any_deny = false;
  bool all_disallow = true;
  for (const Rule& rule : rules) {
    bool matches = rule_matches(rule, host, features, base_name_match);
    if (rule.action == "allow") {
      (matches ? any_allow : any_deny) = true;
    } else if (matches) {
      any_deny = true;
    }
    if (rule.action != "disallow") all_disallow = false;
  }
  if (all_disallow) any_allow = true;
  return !any_deny && any_allow;
}

}  // namespace vantrel::core::minecraft
