#include "core/engine/validate/installer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/config/ini.hpp"
#include "core/engine/safe_path.hpp"
#include "core/engine/sign_in_marker.hpp"
#include "core/engine/validate/platform_check.hpp"
#include "core/engine/versions.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::Bootstrap;

constexpr std::size_t kMaxSeedChars = 4096;

constexpr std::string_view kOwnRuntimeFiles[] = {
    ".vendor-hashes.json", ".bootstrap-hashes.json", ".vantrel-build", ".vantrel-bootstrap", ".installer.part",
};

// The site of an address: after the first "://" up to the next "/", ASCII lower case.
std::optional<std::string> address_site(std::string_view address) {
  std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view site = address.substr(scheme_end + 3);
  return unicode::to_ascii_lower(site.substr(0, site.find('/')));
}

// "{" straight before an ASCII letter would read as a placeholder.
bool has_placeholder_opening(std::string_view text) {
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    if (at + 1 < text.size()) {
      char next = text[at + 1];
      if (unicode::is_ascii_letter(next)) return true;
    }
  }
  return false;
}

bool has_control_other_than_line_breaks(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    unicode::Decoded d = unicode::decode_at(text, at);
    at += d.length;
    if (!d.valid || d.scalar == U'\t' || d.scalar == U'\n' || d.scalar == U'\r') continue;
    if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

void PlatformCheck::check_installer() {
  const descriptor::Runtime& runtime = platform.runtime;
  if (!descriptor.requires_.java) {
    problem(
        fmt::format("this game's {} server installs itself on Java, and "
                    "the game does not say which Java it needs "
                    "(requires.java).",
                    name));
  }
  if (!runtime.bootstrap) {
    problem(
        fmt::format("this game's {} server installs itself, and the "
                    "descriptor does not say how (runtime.bootstrap).",
                    name));
    return;
  }
  const Bootstrap& installer = *runtime.bootstrap;

  if (!installer.metadata_url.starts_with("https://") || has_brace(installer.metadata_url)) {
    problem(
        fmt::format("this game's {} installer version list (metadataUrl) "
                    "has to be a fixed secure (https) address.",
                    name));
  }
  if (!installer.artifact_url.starts_with("https://")) {
    problem(
        fmt::format("this game's {} installer address (artifactUrl) is "
                    "not a secure (https) one.",
                    name));
  }
  if (contains(installer.artifact_url, "{versionDigits}")) {
    problem(fmt::format(
        "this game's {} installer address (artifactUrl) {}.", name,
        fmt::format("uses {}, and an installer's address may only use {}", "{versionDigits}", "{version}")));
  } else if (auto checked = check_versioned_url(installer.artifact_url); !checked) {
    problem(fmt::format("this game's {} installer address (artifactUrl) {}.", name, checked.error()));
  }
  if (address_site(installer.artifact_url) != address_site(installer.metadata_url)) {
    problem(
        fmt::format("this game's {} installer and its version list are "
                    "on different sites; both come from the vendor's one "
                    "repository.",
                    name));
  }

  for (auto [command, what] :
       {std::pair<const std::string&, std::string_view>{installer.sign_in_command, "sign-in command"},
        {installer.download_command, "download command"}}) {
    if (unicode::trim_white_space(command).empty() || config::has_control_char(command) || has_brace(command)) {
      problem(fmt::format("this game's {} installer {} has to be one fixed line of text.", name, what));
    }
  }

  if (unicode::trim_white_space(installer.signed_in).empty()) {
    problem(
        fmt::format("this game's {} installer does not say how it "
                    "reports a sign-in that worked (signedIn).",
                    name));
  }
  for (const std::string* marker : {&installer.signed_in, &installer.ready, &installer.expires}) {
    if (config::has_control_char(*marker)) {
      problem(
          fmt::format("a console marker of this game's {} installer "
                      "contains a control character.",
                      name));
    }
  }

  for (const std::string& arg : installer.args) {
    if (config::has_control_char(arg) || has_brace(arg)) {
      problem(
          fmt::format("\"{}\" in this game's {} installer arguments is "
                      "templated or contains a control character; its "
                      "arguments are fixed.",
                      arg, name));
    }
  }

  if (installer.produces.empty()) {
    problem(
        fmt::format("this game's {} installer does not say which files a "
                    "finished install leaves (produces).",
                    name));
  }
  for (auto [list, list_name] :
       {std::pair<const std::vector<std::string>&, std::string_view>{installer.produces, "produces"},
        {installer.keep, "keep"},
        {installer.discard, "discard"}}) {
    for (const std::string& entry : list) {
      if (!is_safe_relative_path(entry)) {
        problem(
            fmt::format("\"{}\" in this game's {} installer {} list is "
                        "not a fixed relative path inside the runtime.",
                        entry, name, list_name));
      } else if (is_own_runtime_file(entry)) {
        problem(
            fmt::format("\"{}\" in this game's {} installer {} list is a "
                        "file Vantrel keeps for itself.",
                        entry, name, list_name));
      }
    }
  }
  for (const auto& [seed, contents] : installer.seed) {
    if (is_own_runtime_file(seed)) {
      problem(
          fmt::format("this game's {} installer seeds \"{}\", a file "
                      "Vantrel keeps for itself.",
                      name, seed));
    }
  }
  for (const std::string& produced : installer.produces) {
    for (const std::string& discarded : installer.discard) {
      if (path_is_within(produced, discarded)) {
        problem(fmt::format("this game's {} installer both needs \"{}\" and discards it.", name, produced));
      }
    }
  }
  const std::vector<std::string> kept = installer_keep_list(installer);
  for (const std::string& produced : installer.produces) {
    bool is_kept = false;
    for (const std::string& entry : kept) is_kept = is_kept || path_is_within(produced, entry);
    if (!is_kept) {
      problem(
          fmt::format("this game's {} installer produces \"{}\" and does "
                      "not keep it, so the runtime would not "
                      "have it.",
                      name, produced));
    }
  }
  for (const auto& [seed, contents] : installer.seed) {
    if (!is_safe_relative_path(seed)) {
      problem(
          fmt::format("\"{}\" in this game's {} installer seed files is "
                      "not a fixed relative path inside the install.",
                      seed, name));
    }
    bool produced_by_install = false;
    for (const std::string& produced : installer.produces) {
      produced_by_install = produced_by_install || path_is_within(produced, seed) || path_is_within(seed, produced);
    }
    if (produced_by_install) {
      problem(
          fmt::format("this game's {} installer seeds \"{}\", which is a "
                      "file the install itself has to produce.",
                      name, seed));
    }
    if (has_placeholder_opening(contents) || has_control_other_than_line_breaks(contents) ||
        unicode::count_scalars(contents) > kMaxSeedChars) {
      problem(
          fmt::format("this game's {} installer seed file \"{}\" has to "
                      "be short fixed text (at most {} characters, no "
                      "placeholders or control characters).",
                      name, seed, kMaxSeedChars));
    }
  }

  if (!runtime.sign_in || !marker_host_name(runtime.sign_in->url)) {
    problem(
        fmt::format("this game's {} installer has to say how it shows its "
                    "sign-in link (signIn.url, starting with the sign-in "
                    "site's host name, such as {}), so Vantrel knows where a "
                    "sign-in link may point.",
                    name, kSignInExample));
  }
}

bool is_own_runtime_file(std::string_view path) {
  std::string first = unicode::to_lower(path.substr(0, path.find_first_of("/\\")));
  for (std::string_view own : kOwnRuntimeFiles) {
    if (first == own) return true;  // the names are lower case already
  }
  return false;
}

std::vector<std::string> installer_keep_list(const Bootstrap& bootstrap) {
  if (!bootstrap.keep.empty()) return bootstrap.keep;
  std::vector<std::string> top_level;
  for (const std::string& produced : bootstrap.produces) {
    std::string name = produced.substr(0, produced.find('/'));
    if (name.empty() || std::ranges::find(top_level, name) != top_level.end()) continue;
    top_level.push_back(std::move(name));
  }
  return top_level;
}

}  // namespace vantrel::core::engine
