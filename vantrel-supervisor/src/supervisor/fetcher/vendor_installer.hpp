// Running a vendor's own installer, a Java program that signs in to the vendor's service
// and downloads the server itself, in a private work folder of the runtime folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/descriptor/bootstrap.hpp"
#include "core/descriptor/game_descriptor.hpp"
#include "supervisor/fetcher/fetch_request.hpp"
#include "supervisor/fetcher/install_records.hpp"

namespace vantrel::supervisor {

// One installer run as the fetch pipeline prepares it.
struct InstallerRun {
  std::filesystem::path work_folder;  // new, mode 0700; removed by the pipeline afterwards
  core::descriptor::Bootstrap bootstrap;
  std::string address;  // https, version filled in
  std::string version;
  std::string installer_name;  // the file name the installer is kept under
  DownloadRecord record;       // installers' digests by version, read from `record_path`
  std::filesystem::path record_path;
  std::filesystem::path java;
  std::optional<core::descriptor::SignIn> sign_in;
  std::string runtime_dir;  // where the finished server files go, as the plan names it
};

// The runtime folder and the version as the build id, or one message.
[[nodiscard]] FetchOutcome run_game_installer(const InstallerRun& run, const FetchRequest& request);

}  // namespace vantrel::supervisor
