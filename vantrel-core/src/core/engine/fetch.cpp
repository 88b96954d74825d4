#include "core/engine/fetch.hpp"

#include <fmt/format.h>

#include "core/engine/versions.hpp"
#include "core/text/replace_all.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::GameDescriptor;
using descriptor::RuntimeSource;
using Kind = DownloadPlanError::Kind;

// The number of characters of a SHA-256 that name a direct download's build.
constexpr std::size_t kDirectBuildChars = 12;

std::string_view game_name(const GameDescriptor& descriptor) {
  return descriptor.name.empty() ? std::string_view("This game") : std::string_view(descriptor.name);
}

std::unexpected<DownloadPlanError> refuse(Kind kind, std::string message) {
  return std::unexpected(DownloadPlanError{kind, std::move(message)});
}

std::unexpected<DownloadPlanError> missing(const GameDescriptor& descriptor, std::string_view what) {
  return refuse(Kind::descriptor,
                fmt::format("{}'s descriptor does not give {}, so Vantrel cannot download it. The file is part of the "
                            "app, so this is a bug in Vantrel rather than something you can fix.",
                            game_name(descriptor), what));
}

std::string no_version_chosen(const GameDescriptor& descriptor) {
  return fmt::format(
      "{} is downloaded in the version a player chooses, and Vantrel was not told which version to use. This is a "
      "bug in Vantrel rather than something you can fix.",
      game_name(descriptor));
}

std::optional<std::string> steam_platform_type(std::string_view platform) {
  std::string_view system = platform.substr(0, platform.find('-'));
  if (system == "win32") return "windows";
  if (system == "linux") return "linux";
  if (system == "darwin") return "macos";
  return std::nullopt;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

std::string join_folder(std::string_view folder, std::string_view name) {
  const char separator = folder.find('\\') != std::string_view::npos ? '\\' : '/';
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  std::string joined(folder);
  joined.push_back(separator);
  joined += name;
  return joined;
}

std::string vendor_hashes_path(std::string_view folder) { return join_folder(folder, ".vendor-hashes.json"); }

std::expected<DownloadPlan, DownloadPlanError> plan_download(const GameDescriptor& descriptor,
                                                             std::string_view platform, std::string_view runtime_root,
                                                             std::optional<std::string_view> version,
                                                             std::optional<std::string_view> installed) {
  auto found = descriptor.platforms.find(std::string(platform));
  if (found == descriptor.platforms.end()) {
    return refuse(Kind::unsupported, fmt::format("{} cannot be hosted on this computer.", game_name(descriptor)));
  }
  const descriptor::Runtime& runtime = found->second.runtime;
  std::string folder = join_folder(runtime_root, descriptor.id);

  switch (runtime.source) {
    case RuntimeSource::direct: {
      if (!runtime.url) return missing(descriptor, "a download address");
      if (!runtime.sha256) return missing(descriptor, "a checksum for its download");
      std::string build = unicode::take_chars(*runtime.sha256, kDirectBuildChars);
      if (installed == build) return DownloadPlan{DownloadPlan::Installed{std::move(folder), std::move(build)}};
      return DownloadPlan{DownloadPlan::Direct{
          .size = runtime.size,
          .folder = std::move(folder),
          .url = *runtime.url,
          .sha256 = *runtime.sha256,
          .strip_components = runtime.strip_components.value_or(0),
          .extract = runtime.extract.value_or(descriptor::ExtractKind::none),
      }};
    }

    case RuntimeSource::steamcmd: {
      if (!runtime.app_id) return missing(descriptor, "a Steam application id");
      if (runtime.build_id && installed == *runtime.build_id) {
        return DownloadPlan{DownloadPlan::Installed{std::move(folder), *runtime.build_id}};
      }
      return DownloadPlan{DownloadPlan::Steam{
          .folder = std::move(folder),
          .build_id = runtime.build_id,
          .platform_type = steam_platform_type(platform),
          .app_id = *runtime.app_id,
          .nothing_installed = !installed.has_value(),
      }};
    }

    case RuntimeSource::vendor: {
      if (!runtime.url) return missing(descriptor, "a download address");
      if (!version) return refuse(Kind::descriptor, no_version_chosen(descriptor));
      if (auto checked = check_plain_version(*version); !checked) {
        return refuse(Kind::descriptor, std::move(checked.error()));
      }
      if (auto checked = check_versioned_url(*runtime.url); !checked) {
        return refuse(Kind::descriptor, fmt::format("this game's download address {}. The file is part of the app, "
                                                    "so this is a bug in Vantrel rather than something you can fix.",
                                                    checked.error()));
      }
      std::string digits = replace_all(std::string(*version), ".", "");
      std::string url = replace_all(replace_all(*runtime.url, "{versionDigits}", digits), "{version}", *version);
      if (!url.starts_with("https://")) {
        return refuse(
            Kind::descriptor,
            "this game's download address is not a secure (https) one, so Vantrel will not download from it.");
      }
      std::string versioned = join_folder(folder, *version);
      std::string build = fmt::format("v{}", *version);
      if (installed == build) return DownloadPlan{DownloadPlan::Installed{std::move(versioned), std::move(build)}};
      return DownloadPlan{DownloadPlan::Vendor{
          .size = runtime.size,
          .folder = std::move(versioned),
          .url = std::move(url),
          .version = std::string(*version),
          .hashes_file = vendor_hashes_path(folder),
          .strip_components = runtime.strip_components.value_or(0),
      }};
    }

    case RuntimeSource::tool: {
      if (!runtime.tool) return missing(descriptor, "the downloader to use");
      if (runtime.args.empty()) return missing(descriptor, "how to run its downloader");
      return DownloadPlan{DownloadPlan::Tool{
          .folder = std::move(folder),
          .tool = *runtime.tool,
          .args = runtime.args,
          .version_args = runtime.version_args,
          .sign_in = runtime.sign_in,
          .installed = owned(installed),
      }};
    }

    case RuntimeSource::bootstrap: {
      if (!runtime.bootstrap) return missing(descriptor, "how to install its server");
      if (version) {
        if (auto checked = check_vendor_version(*version); !checked) {
          return refuse(Kind::descriptor, std::move(checked.error()));
        }
        if (installed == *version)
          return DownloadPlan{DownloadPlan::Installed{std::move(folder), std::string(*version)}};
      }
      std::string hashes_file = join_folder(folder, ".bootstrap-hashes.json");
      return DownloadPlan{DownloadPlan::Bootstrap{
          .folder = std::move(folder),
          .hashes_file = std::move(hashes_file),
          .sign_in = runtime.sign_in,
          .version = owned(version),
          .installed = owned(installed),
          .installer = *runtime.bootstrap,
      }};
    }

    case RuntimeSource::other: break;
  }
  return refuse(Kind::unsupported,
                fmt::format("{} is downloaded in a way this version of Vantrel does not know about. Updating Vantrel "
                            "should fix it.",
                            game_name(descriptor)));
}

std::expected<std::string, std::string> runtime_directory(const GameDescriptor& descriptor, std::string_view platform,
                                                          std::string_view runtime_root,
                                                          std::optional<std::string_view> version) {
  std::string folder = join_folder(runtime_root, descriptor.id);
  auto found = descriptor.platforms.find(std::string(platform));
  if (found == descriptor.platforms.end() || found->second.runtime.source != RuntimeSource::vendor) return folder;
  if (!version) return std::unexpected(no_version_chosen(descriptor));
  if (auto checked = check_plain_version(*version); !checked) return std::unexpected(std::move(checked.error()));
  return join_folder(folder, *version);
}

}  // namespace vantrel::core::engine
