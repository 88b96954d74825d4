#include "core/engine/validate/platform_check.hpp"

#include <string>

#include <fmt/format.h>

#include "core/engine/safe_path.hpp"
#include "core/engine/sign_in_marker.hpp"
#include "core/engine/versions.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::ExtractKind;
using descriptor::RuntimeSource;
using descriptor::SettingType;

constexpr std::size_t kSha256Digits = 64;

bool is_sha256(const std::string& text) {
  if (text.size() != kSha256Digits) return false;
  for (char c : text) {
    if (!unicode::is_ascii_hex_digit(c)) return false;
  }
  return true;
}

std::string remove_all(std::string text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
  return text;
}

}  // namespace

void PlatformCheck::check_download_source() {
  const descriptor::Runtime& runtime = platform.runtime;
  switch (runtime.source) {
    case RuntimeSource::direct:
      if (!runtime.sha256) {
        problem(
            fmt::format("this game's {} download has no checksum, so Vantrel "
                        "cannot tell whether what arrives is what was "
                        "meant.",
                        name));
      } else if (!is_sha256(*runtime.sha256)) {
        problem(fmt::format("this game's {} download has a checksum that is not a sha256.", name));
      }
      if (!runtime.url) problem(fmt::format("this game's {} download has no address.", name));
      break;

    case RuntimeSource::vendor: check_vendor_download(); break;

    case RuntimeSource::steamcmd:
      // The download plan cannot ask steamcmd for anything without the app.
      if (runtime.app_id.value_or(0) == 0) {
        problem(
            fmt::format("this game's {} download comes from Steam and does "
                        "not say which app to install (runtime.appId).",
                        name));
      }
      break;

    case RuntimeSource::other:
      problem(
          fmt::format("this game's {} download comes in a way this version "
                      "of Vantrel does not know about. Updating Vantrel "
                      "should fix it.",
                      name));
      break;

    case RuntimeSource::tool:
    case RuntimeSource::bootstrap: break;
  }
}

void PlatformCheck::check_vendor_download() {
  const descriptor::Runtime& runtime = platform.runtime;
  if (!runtime.url) {
    problem(fmt::format("this game's {} download has no address.", name));
  } else {
    if (!runtime.url->starts_with("https://")) {
      problem(
          fmt::format("this game's {} download address is not a secure "
                      "(https) one, so Vantrel would not download from it.",
                      name));
    }
    if (auto checked = check_versioned_url(*runtime.url); !checked) {
      problem(fmt::format("this game's {} download address {}.", name, checked.error()));
    }
  }
  if (runtime.extract != ExtractKind::zip) {
    problem(
        fmt::format("this game's {} download comes from the vendor's site in "
                    "a version a player chooses, and Vantrel can only "
                    "unpack those when they are zip archives.",
                    name));
  }
  if (!runtime.version_setting) {
    problem(
        fmt::format("this game's {} download comes in a version a player "
                    "chooses, and the descriptor does not say which "
                    "setting holds that choice.",
                    name));
  } else {
    const descriptor::Setting* setting = nullptr;
    for (const descriptor::Setting& s : descriptor.settings) {
      if (s.key == *runtime.version_setting) {
        setting = &s;
        break;
      }
    }
    if (setting == nullptr) {
      problem(
          fmt::format("this game's {} download takes its version from a "
                      "setting called \"{}\", which this game does not "
                      "declare.",
                      name, *runtime.version_setting));
    } else if (setting->type != SettingType::string) {
      problem(
          fmt::format("this game's {} download takes its version from the "
                      "setting \"{}\", and that setting has to be text.",
                      name, *runtime.version_setting));
    }
  }
  if (runtime.sha256) {
    warning(
        fmt::format("this game's {} download comes in a version a player "
                    "chooses, so the checksum it gives is not used.",
                    name));
  }
}

void PlatformCheck::check_downloader() {
  const descriptor::Runtime& runtime = platform.runtime;
  if (!runtime.tool) {
    problem(
        fmt::format("this game's {} download uses the vendor's "
                    "downloader but does not say which one.",
                    name));
  } else {
    const descriptor::Tool& tool = *runtime.tool;
    if (!is_sha256(tool.sha256)) {
      problem(
          fmt::format("this game's {} downloader has no sha256, so Vantrel "
                      "cannot tell whether the program it runs is the one "
                      "that was meant.",
                      name));
    }
    if (tool.url.empty()) problem(fmt::format("this game's {} downloader has no address.", name));
    if (tool.exe.empty() || contains(tool.exe, "{")) {
      problem(fmt::format("this game's {} downloader does not name a fixed program to run.", name));
    } else {
      check_server_path(tool.exe, fmt::format("the {} downloader's program", name), report.problems);
    }
  }

  if (runtime.args.empty()) {
    problem(fmt::format("this game's {} download does not say how to run its downloader.", name));
  } else {
    bool told_output = false;
    for (const std::string& arg : runtime.args) told_output = told_output || contains(arg, "{output}");
    if (!told_output) {
      problem(
          fmt::format("this game's {} downloader is never told where to "
                      "write the game ({{output}}).",
                      name));
    }
  }

  for (const auto* list : {&runtime.args, &runtime.version_args}) {
    for (const std::string& arg : *list) {
      if (has_brace(remove_all(remove_all(arg, "{output}"), "{credentials}"))) {
        problem(
            fmt::format("\"{}\" in this game's {} downloader arguments "
                        "uses something other than {{output}} or "
                        "{{credentials}}.",
                        arg, name));
      }
    }
  }

  if (runtime.extract != ExtractKind::zip) {
    problem(
        fmt::format("this game's {} downloader's result has to be "
                    "unpacked (\"extract\": \"zip\").",
                    name));
  }

  if (runtime.sign_in && !runtime.sign_in->url.empty() && !marker_host_name(runtime.sign_in->url)) {
    problem(
        fmt::format("this game's {} downloader's sign-in marker \"{}\" has "
                    "to start with the sign-in site's host name, such as "
                    "{}, so Vantrel knows where a sign-in link may point.",
                    name, runtime.sign_in->url, kSignInExample));
  }
}

}  // namespace vantrel::core::engine
