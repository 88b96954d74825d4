// The rules of one platform of a descriptor (platform.hpp), in three files: how its server
// is started (platform.cpp), how its software is downloaded (download.cpp) and how a
// server that installs itself is installed (installer.cpp). Only those files include this.
#pragma once

#include <string>
#include <string_view>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/validate/descriptor.hpp"
#include "core/engine/validate/placeholders.hpp"

namespace vantrel::core::engine {

struct PlatformCheck {
  const descriptor::GameDescriptor& descriptor;
  const std::string& name;
  const descriptor::Platform& platform;
  const NameSet& setting_keys;
  const NameSet& port_names;
  DescriptorReport& report;
  DescriptorAuthor author;

  void problem(std::string sentence) { report.problems.push_back(std::move(sentence)); }
  void warning(std::string sentence) { report.warnings.push_back(std::move(sentence)); }

  // Shown to descriptor authors as the shape a sign-in marker has.
  static constexpr std::string_view kSignInExample = "accounts.example.com/activate";

  static bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
  }
  static bool has_brace(std::string_view text) { return text.find_first_of("{}") != std::string_view::npos; }

  void run();  // the launch, then the download or the install
  void check_program();
  void check_unset_setting_flags();
  // download.cpp
  void check_download_source();
  void check_vendor_download();
  void check_downloader();
  void check_installer();  // installer.cpp
};

}  // namespace vantrel::core::engine
