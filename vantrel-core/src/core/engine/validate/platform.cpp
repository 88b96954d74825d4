#include "core/engine/validate/platform.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "core/config/ini.hpp"
#include "core/engine/safe_path.hpp"
#include "core/engine/sign_in_marker.hpp"
#include "core/engine/template.hpp"
#include "core/engine/versions.hpp"
#include "core/json/write.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::Bootstrap;
using descriptor::ExtractKind;
using descriptor::GameDescriptor;
using descriptor::HostProgram;
using descriptor::Platform;
using descriptor::RuntimeSource;
using descriptor::SettingType;
using Problems = std::vector<std::string>;

constexpr std::uint32_t kMinJava = 8;
constexpr std::uint32_t kMaxJava = 99;
constexpr std::size_t kMaxSeedChars = 4096;
constexpr std::size_t kSha256Digits = 64;
// Shown to descriptor authors as the shape a sign-in marker has.
constexpr std::string_view kSignInExample = "accounts.example.com/activate";

constexpr std::string_view kOwnRuntimeFiles[] = {
    ".vendor-hashes.json", ".bootstrap-hashes.json", ".vantrel-build", ".vantrel-bootstrap", ".installer.part",
};

bool is_sha256(const std::string& text) {
  if (text.size() != kSha256Digits) return false;
  for (char c : text) {
    if (!unicode::is_ascii_hex_digit(c)) return false;
  }
  return true;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_brace(std::string_view text) { return text.find_first_of("{}") != std::string_view::npos; }

std::string remove_all(std::string text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
  return text;
}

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

struct PlatformCheck {
  const GameDescriptor& descriptor;
  const std::string& name;
  const Platform& platform;
  const NameSet& setting_keys;
  const NameSet& port_names;
  DescriptorReport& report;
  DescriptorAuthor author;

  void problem(std::string sentence) { report.problems.push_back(std::move(sentence)); }
  void warning(std::string sentence) { report.warnings.push_back(std::move(sentence)); }

  void run() {
    check_program();
    if (platform.launch.cwd) {
      check_server_path(*platform.launch.cwd, fmt::format("the working directory on {}", name), report.problems);
    }
    // The places are spelled out only for a fault that a user is told about.
    const auto launch = [&] { return member_path("platforms", name) + ".launch"; };
    for (std::size_t i = 0; i < platform.launch.args.size(); ++i) {
      check_player_visible_text(platform.launch.args[i], false, setting_keys, port_names, report.problems, author,
                                [&] { return fmt::format("{}.args[{}]", launch(), i); });
    }
    check_unset_setting_flags();
    for (const auto& [variable, value] : platform.launch.env) {
      check_player_visible_text(value, false, setting_keys, port_names, report.problems, author,
                                [&] { return member_path(launch() + ".env", variable); });
    }
    check_download_source();
    const descriptor::Runtime& runtime = platform.runtime;
    if (runtime.strip_components.value_or(0) != 0 && runtime.extract != ExtractKind::zip) {
      problem(
          fmt::format("this game's {} download says to drop folders from the "
                      "archive it unpacks, and it is not unpacked as an "
                      "archive.",
                      name));
    }
    if (runtime.source == RuntimeSource::tool) check_downloader();
    if (runtime.source == RuntimeSource::bootstrap) check_installer();
  }

  void check_program() {
    const descriptor::Launch& launch = platform.launch;
    if (launch.program) {
      if (!launch.exe.empty()) {
        problem(
            fmt::format("this game's {} launch names both a program in its "
                        "download and one the host supplies; it has to be one "
                        "or the other.",
                        name));
      }
      if (*launch.program == HostProgram::other) {
        problem(
            fmt::format("this game's {} launch asks for a program this version "
                        "of Vantrel cannot supply. Updating Vantrel should "
                        "fix it.",
                        name));
      } else if (!descriptor.requires_.java) {
        problem(
            fmt::format("this game runs Java on {} but does not say which "
                        "Java it needs (requires.java).",
                        name));
      }
      return;
    }
    if (launch.exe.empty()) {
      problem(fmt::format("this game does not say what to run on {}.", name));
    } else if (contains(launch.exe, "{")) {
      problem(
          fmt::format("this game's {} descriptor builds the name of the "
                      "program to run out of a setting, which Vantrel does not "
                      "allow.",
                      name));
    } else {
      check_server_path(launch.exe, fmt::format("the program to run on {}", name), report.problems);
    }
  }

  // A lone unset setting drops the flag in front of it from the launch line; warn where
  // the flag does not look like it belongs to that setting.
  void check_unset_setting_flags() {
    const std::vector<std::string>& args = platform.launch.args;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      const std::string& flag = args[i];
      if (flag.empty() || (flag[0] != '-' && flag[0] != '+') || contains(flag, "{")) continue;
      auto parsed = parse_template(args[i + 1]);
      if (!parsed || parsed->segments.size() != 1) continue;
      const auto* placeholder = std::get_if<Placeholder>(&parsed->segments[0]);
      if (placeholder == nullptr || placeholder->kind != PlaceholderKind::setting) continue;
      const std::string& setting = placeholder->argument;
      std::string folded = lowercase_letters_digits(setting);
      if (!folded.empty() && contains(lowercase_letters_digits(flag), folded)) continue;
      warning(
          fmt::format("on {} this game runs \"{}\" in front of \"{}\", so when "
                      "that setting is not set Vantrel leaves out both of "
                      "them. If \"{}\" is a flag in its own right rather than "
                      "the one \"{}\" belongs to, give \"{}\" its own flag "
                      "or a default so it is never unset.",
                      name, flag, unicode::trim_white_space(args[i + 1]), flag, setting, setting));
    }
  }

  void check_download_source() {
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

  void check_vendor_download() {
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

  void check_downloader() {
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

  void check_installer() {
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
};

}  // namespace

NameSet declared_setting_keys(const GameDescriptor& descriptor) {
  NameSet keys;
  for (const descriptor::Setting& setting : descriptor.settings) keys.insert(setting.key);
  return keys;
}

NameSet declared_port_names(const GameDescriptor& descriptor) {
  NameSet names;
  for (const descriptor::Port& port : descriptor.ports) names.insert(port.name);
  return names;
}

void validate_platform_runtime(const GameDescriptor& descriptor, DescriptorReport& report, DescriptorAuthor author) {
  const NameSet setting_keys = declared_setting_keys(descriptor);
  const NameSet port_names = declared_port_names(descriptor);

  if (const auto& java = descriptor.requires_.java) {
    if (java->major < kMinJava || java->major > kMaxJava) {
      report.problems.push_back(
          fmt::format("Java {} is not a version Vantrel can supply; this game "
                      "has to ask for Java {} to {}.",
                      java->major, kMinJava, kMaxJava));
    }
    bool runs_java = false;
    for (const auto& [name, platform] : descriptor.platforms) {
      runs_java = runs_java || platform.launch.program == HostProgram::java;
    }
    if (!runs_java)
      report.problems.emplace_back(
          "this game asks the host for Java but never "
          "runs it (launch.program).");
  }

  for (const auto& [name, platform] : descriptor.platforms) {
    PlatformCheck{descriptor, name, platform, setting_keys, port_names, report, author}.run();
  }
}

std::string member_path(std::string_view base, std::string_view key) {
  const bool plain = !key.empty() && std::ranges::all_of(key, [](char c) {
    return unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  std::string path(base);
  if (plain) {
    path += '.';
    path += key;
  } else {
    path += '[';
    json::append_quoted(path, key);
    path += ']';
  }
  return path;
}

void check_player_visible_text(std::string_view text, bool shown_to_players, const NameSet& setting_keys,
                               const NameSet& port_names, std::vector<std::string>& problems, DescriptorAuthor author,
                               const std::function<std::string()>& field) {
  auto parsed = parse_descriptor_template(text, author, field);
  if (!parsed) {
    problems.push_back(std::move(parsed.error()));
    return;
  }
  for (const TemplateSegment& segment : parsed->segments) {
    const auto* placeholder = std::get_if<Placeholder>(&segment);
    if (placeholder == nullptr) continue;
    const Placeholder& p = *placeholder;
    switch (p.kind) {
      case PlaceholderKind::setting:
        if (!setting_keys.contains(p.argument)) {
          problems.push_back(
              fmt::format("\"{}\" uses a setting called \"{}\" "
                          "that this game does not declare.",
                          text, p.argument));
        } else if (shown_to_players) {
          problems.push_back(fmt::format("\"{}\" is shown to players and cannot depend on a setting.", text));
        }
        break;
      case PlaceholderKind::port:
        if (!port_names.contains(p.argument)) {
          problems.push_back(
              fmt::format("\"{}\" uses a port called \"{}\" that this game does not declare.", text, p.argument));
        }
        break;
      case PlaceholderKind::secret:
        if (shown_to_players) {
          problems.push_back(
              fmt::format("this game's join address contains its \"{}\" password, which "
                          "would publish it to everyone who can see "
                          "the server.",
                          p.argument));
        }
        break;
      case PlaceholderKind::extension:
        if (shown_to_players) {
          problems.push_back(
              fmt::format("\"{}\" is shown to players and cannot contain \"{}\" "
                          "from this game's extension.",
                          text, p.argument));
        }
        break;
      case PlaceholderKind::server_name:
      case PlaceholderKind::server_dir: break;
      case PlaceholderKind::runtime_dir:
        if (shown_to_players) {
          problems.push_back(
              fmt::format("\"{}\" is shown to players and cannot "
                          "contain a local runtime directory.",
                          text));
        }
        break;
      case PlaceholderKind::bind_address:
        if (shown_to_players) {
          problems.push_back(
              fmt::format("\"{}\" is shown to players and cannot contain the "
                          "address the server binds on this computer.",
                          text));
        }
        break;
      case PlaceholderKind::host:
        if (!shown_to_players) {
          problems.push_back(
              fmt::format("\"{}\" uses the address players connect to, which is "
                          "known only to Vantrel's servers and not to this "
                          "computer.",
                          text));
        }
        break;
    }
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

std::string lowercase_letters_digits(std::string_view text) {
  std::string folded;
  for (char c : text) {
    c = unicode::to_ascii_lower(c);
    if (unicode::is_ascii_letter(c) || (c >= '0' && c <= '9')) folded.push_back(c);
  }
  return folded;
}

}  // namespace vantrel::core::engine
