// Where a game's server software lives on this computer and what has to be fetched to
// put it there: the download plan of one platform and the runtime folder alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"

namespace vantrel::core::engine {

// What the fetcher has to do for one platform. Every case owns its texts.
struct DownloadPlan {
  // The runtime folder already holds the build the descriptor asks for.
  struct Installed {
    std::string folder;
    std::string build;

    friend bool operator==(const Installed&, const Installed&) = default;
  };
  // One file from `url`, checked against `sha256`.
  struct Direct {
    std::optional<std::uint64_t> size;
    std::string folder;
    std::string url;
    std::string sha256;
    std::uint32_t strip_components = 0;
    descriptor::ExtractKind extract = descriptor::ExtractKind::none;

    friend bool operator==(const Direct&, const Direct&) = default;
  };
  // The vendor's file in the version a player chose, in a folder of its own.
  struct Vendor {
    std::optional<std::uint64_t> size;
    std::string folder;  // the game's folder joined with the version
    std::string url;     // version filled in
    std::string version;
    std::string hashes_file;  // in the game's folder, shared by all versions
    std::uint32_t strip_components = 0;

    friend bool operator==(const Vendor&, const Vendor&) = default;
  };
  struct Steam {
    std::string folder;
    std::optional<std::string> build_id;
    std::optional<std::string> platform_type;  // "windows", "linux" or "macos"
    std::uint32_t app_id = 0;
    bool nothing_installed = false;

    friend bool operator==(const Steam&, const Steam&) = default;
  };
  // The vendor's downloader program fetches the server.
  struct Tool {
    std::string folder;
    descriptor::Tool tool;
    std::vector<std::string> args;
    std::vector<std::string> version_args;
    std::optional<descriptor::SignIn> sign_in;
    std::optional<std::string> installed;  // the recorded build, for the fetcher to compare

    friend bool operator==(const Tool&, const Tool&) = default;
  };
  // The server installs itself through the vendor's installer.
  struct Bootstrap {
    std::string folder;
    std::string hashes_file;
    std::optional<descriptor::SignIn> sign_in;
    std::optional<std::string> version;
    std::optional<std::string> installed;
    descriptor::Bootstrap installer;

    friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
  };

  std::variant<Installed, Direct, Vendor, Steam, Tool, Bootstrap> value;

  friend bool operator==(const DownloadPlan&, const DownloadPlan&) = default;
};

struct DownloadPlanError {
  enum class Kind : std::uint8_t {
    descriptor,   // the app's descriptor lacks something or gives a bad version or address
    unsupported,  // this computer or this build cannot host the platform
  };
  Kind kind = Kind::descriptor;
  std::string message;

  friend bool operator==(const DownloadPlanError&, const DownloadPlanError&) = default;
};

// The plan for `platform`. `version` is the one a player chose; `installed` the build
// identity recorded for what the runtime folder holds now.
[[nodiscard]] std::expected<DownloadPlan, DownloadPlanError> plan_download(const descriptor::GameDescriptor& descriptor,
                                                                           std::string_view platform,
                                                                           std::string_view runtime_root,
                                                                           std::optional<std::string_view> version,
                                                                           std::optional<std::string_view> installed);

// The runtime root joined with the game's id, and for a `vendor` source with the
// version, which has to be a plain version.
[[nodiscard]] std::expected<std::string, std::string> runtime_directory(const descriptor::GameDescriptor& descriptor,
                                                                        std::string_view platform,
                                                                        std::string_view runtime_root,
                                                                        std::optional<std::string_view> version);

// `folder` and `name` joined with a backslash when the folder holds one, else with "/";
// separators at the end of the folder are dropped first.
[[nodiscard]] std::string join_folder(std::string_view folder, std::string_view name);

// ".vendor-hashes.json" in the folder.
[[nodiscard]] std::string vendor_hashes_path(std::string_view folder);

}  // namespace vantrel::core::engine
