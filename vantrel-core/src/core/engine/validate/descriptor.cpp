#include "core/engine/validate/descriptor.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config/ini.hpp"
#include "core/engine/client/join.hpp"
#include "core/engine/safe_path.hpp"
#include "core/engine/setting_text.hpp"
#include "core/engine/setting_values.hpp"
#include "core/engine/template.hpp"
#include "core/engine/validate/platform.hpp"
#include "core/json/write.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::ConfigFormat;
using descriptor::ConsoleVia;
using descriptor::CwdBase;
using descriptor::GameDescriptor;
using descriptor::JoinMethod;
using descriptor::PlayerCount;
using descriptor::PortProto;
using descriptor::Setting;
using descriptor::SettingType;
using descriptor::StopVia;
using descriptor::StoreKind;

constexpr std::size_t kMaxJoinHintChars = 200;
constexpr std::size_t kMaxApplicationIdChars = 64;
constexpr std::string_view kAppBug = "This is a bug in Vantrel rather than something you can fix.";
// Stands in for the server's name when a default is judged as a start would use it.
constexpr std::string_view kSampleServerName = "My server";

// Where a launch or configuration text ends up, which decides who can read it.
enum class Place : std::uint8_t { command_line, environment, config_file };

struct PlacedText {
  std::string_view text;
  Place place;
};

std::vector<PlacedText> placed_texts(const GameDescriptor& descriptor) {
  std::vector<PlacedText> texts;
  for (const auto& [name, platform] : descriptor.platforms) {
    for (const std::string& arg : platform.launch.args) texts.push_back({arg, Place::command_line});
    for (const auto& [variable, value] : platform.launch.env) texts.push_back({value, Place::environment});
  }
  for (const descriptor::ConfigFile& file : descriptor.config) {
    for (const auto& [key, value] : file.keys) texts.push_back({value, Place::config_file});
  }
  return texts;
}

// Whether any of the texts, read as a template, holds a placeholder that `wanted`
// accepts. Texts the template reader refuses are passed over.
bool any_text_holds(const std::vector<PlacedText>& texts, const std::function<bool(const Placeholder&)>& wanted) {
  for (const PlacedText& placed : texts) {
    auto placeholders = template_placeholders(placed.text);
    if (placeholders && std::ranges::any_of(*placeholders, wanted)) return true;
  }
  return false;
}

// The template's placeholders as written, in order, separated by single spaces.
std::string written_placeholders(const Template& parsed) {
  std::string listed;
  for (const TemplateSegment& segment : parsed.segments) {
    const auto* p = std::get_if<Placeholder>(&segment);
    if (p == nullptr) continue;
    if (!listed.empty()) listed += ' ';
    listed += placeholder_text(*p);
  }
  return listed;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-'; }

bool is_hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::ranges::all_of(text.substr(1), unicode::is_ascii_hex_digit);
}

bool is_application_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxApplicationIdChars || !unicode::is_ascii_letter(id[0])) return false;
  return std::ranges::all_of(id.substr(1),
                             [](char c) { return unicode::is_ascii_letter(c) || is_ascii_digit(c) || c == '.'; });
}

std::optional<std::int64_t> signed_whole_number(const json::Value& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

class Validation {
 public:
  Validation(const GameDescriptor& descriptor, DescriptorAuthor author)
      : d_(descriptor),
        author_(author),
        setting_keys_(declared_setting_keys(descriptor)),
        port_names_(declared_port_names(descriptor)),
        texts_(placed_texts(descriptor)),
        access_(descriptor_local_access(descriptor)) {}

  DescriptorReport run() {
    check_identity();
    check_licence();
    check_settings();
    check_ports();
    check_readiness();
    check_console();
    check_stop();
    check_bind_address();
    validate_platform_runtime(d_, report_, author_);
    check_config_files();
    check_saves();
    check_client();
    check_player_count();
    check_extension();
    check_extension_values();
    return std::move(report_);
  }

 private:
  // Sentences are copied in place from a view: GCC 12 reports a copy out of bounds, which
  // does not happen, when a long literal becomes a temporary string moved into the list.
  void problem(std::string_view sentence) { report_.problems.emplace_back(sentence); }
  void warning(std::string_view sentence) { report_.warnings.emplace_back(sentence); }

  const descriptor::Port* first_port(std::string_view name) const {
    auto found = std::ranges::find(d_.ports, name, &descriptor::Port::name);
    return found == d_.ports.end() ? nullptr : &*found;
  }

  void check_identity() {
    if (d_.schema != 0) {
      problem(
          fmt::format("this game's descriptor is written for a newer version "
                      "of Vantrel (it says schema {}, this build reads 0).",
                      d_.schema));
    }
    if (d_.id.empty()) {
      problem("this game's descriptor has no id.");
    } else if (!std::ranges::all_of(d_.id, is_id_char)) {
      problem(
          fmt::format("\"{}\" is not a usable game id: only lower-case "
                      "letters, digits and hyphens.",
                      d_.id));
    }
    if (d_.name.empty()) problem("this game's descriptor has no name to show a player.");
    if (d_.hosts.empty()) problem("this game's descriptor does not say which computers can host it.");
    for (const std::string& host : d_.hosts) {
      if (!d_.platforms.contains(host)) {
        problem(
            fmt::format("this game says it runs on {} but does not say how "
                        "to install or start it there.",
                        host));
      }
    }
    for (const auto& [key, platform] : d_.platforms) {
      if (std::ranges::find(d_.hosts, key) == d_.hosts.end()) {
        problem(
            fmt::format("this game describes how to run on {} but does not "
                        "list it as a computer it supports. One of the two is "
                        "out of date.",
                        key));
      }
    }
    if (!d_.catalog.accent.empty() && !is_hex_colour(d_.catalog.accent)) {
      problem(
          fmt::format("\"{}\" is not a colour Vantrel can show; it has to "
                      "look like #CD412B.",
                      d_.catalog.accent));
    }
  }

  void check_licence() {
    if (!d_.licence) return;
    const descriptor::Licence& licence = *d_.licence;
    if (licence.name.empty() || licence.url.empty()) {
      problem(
          "this game has terms to accept but does not say what they are "
          "called or where to read them.");
    }
    for (const descriptor::LicenceDocument& document : licence.documents) {
      if (document.name.empty() || document.url.empty()) {
        problem(
            "one of the documents in this game's terms does not say what "
            "it is called or where to read it.");
      }
    }
    if (!licence.documents.empty() && std::ranges::find(licence.documents, licence.url,
                                                        &descriptor::LicenceDocument::url) == licence.documents.end()) {
      problem(
          "this game's terms list several documents, but the single link "
          "it summarises them with is not one of "
          "them.");
    }
    if (licence.accept_via) {
      static constexpr std::string_view kSubject = "the file this game wants its acceptance written to";
      // An empty path names the server folder itself, which cannot be written as a file.
      if (licence.accept_via->file.empty()) problem(fmt::format("{} has no name.", kSubject));
      check_server_path(licence.accept_via->file, kSubject, report_.problems);
    }
  }

  void check_settings() {
    std::set<std::string, std::less<>> seen;
    for (std::size_t index = 0; index < d_.settings.size(); ++index) {
      const Setting& setting = d_.settings[index];
      const std::string& key = setting.key;
      if (key.empty()) {
        problem("one of this game's settings has no key.");
        continue;
      }
      if (!seen.insert(key).second) problem(fmt::format("this game declares the setting \"{}\" more than once.", key));
      if (setting.label.empty()) {
        warning(fmt::format("the setting \"{}\" has no label, so a player will see its key.", key));
      }
      if (setting.min && setting.max && *setting.min > *setting.max) {
        problem(
            fmt::format("the setting \"{}\" allows {} at the least and {} "
                        "at the most, which is impossible.",
                        key, *setting.min, *setting.max));
      }
      if (setting.type != SettingType::int_ && (setting.min || setting.max)) {
        warning(
            fmt::format("the setting \"{}\" is not a number, so its "
                        "smallest and largest values are ignored.",
                        key));
      }
      if (!setting.options.empty() && setting.type != SettingType::string) {
        problem(
            fmt::format("the setting \"{}\" offers a fixed set of choices, "
                        "which only a text setting can do. Declare it as text "
                        "and write its choices as text.",
                        key));
      }
      for (const json::Box& option : setting.options) {
        if (option.get().is_string()) continue;
        problem(
            fmt::format("the setting \"{}\" offers {} as one of its "
                        "choices, and every choice has to be text.",
                        key, json::write_compact(option.get())));
        break;
      }

      const std::size_t problems_before = report_.problems.size();
      check_default(setting, index);
      if (report_.problems.size() == problems_before) check_default_as_started(setting);
    }
  }

  void check_default(const Setting& setting, std::size_t index) {
    const std::string& key = setting.key;
    const json::Value& given = setting.default_.get();
    if (std::optional<std::int64_t> n = signed_whole_number(given)) {
      if (setting.min && setting.max && (*n < *setting.min || *n > *setting.max)) {
        problem(
            fmt::format("the setting \"{}\" defaults to {}, which is "
                        "outside the {} to {} it allows.",
                        key, *n, *setting.min, *setting.max));
      }
      return;
    }
    if (!given.is_string()) return;

    const std::string& written = given.get_ref<const std::string&>();
    const std::string without_name = replace_all(written, "{serverName}", "");
    auto parsed =
        parse_descriptor_template(without_name, author_, [&] { return fmt::format("settings[{}].default", index); });
    if (!parsed) {
      problem(fmt::format("the setting \"{}\" has a default Vantrel cannot read: {}", key, parsed.error()));
    } else if (const std::string listed = written_placeholders(*parsed); !listed.empty()) {
      problem(
          fmt::format("the setting \"{}\" defaults to {}, and a setting's "
                      "default may only use {{serverName}}.",
                      key, listed));
    }

    if (!setting.options.empty()) {
      bool offered =
          std::ranges::any_of(setting.options, [&](const json::Box& o) { return json::same_value(o.get(), given); });
      if (!offered) {
        problem(
            fmt::format("the setting \"{}\" defaults to something that is "
                        "not one of the choices it offers.",
                        key));
      }
    } else if (setting.type == SettingType::string) {
      if (auto checked = check_setting_text(fmt::format("\"{}\"", key), without_name); !checked) {
        problem(
            fmt::format("the setting \"{}\" has a default that Vantrel "
                        "would refuse from a player: {}",
                        key, checked.error()));
      }
    }
  }

  // A default that the start's own setting check refuses would fail every start with a
  // message that blames the player, so it is the descriptor's fault and said so here.
  void check_default_as_started(const Setting& setting) {
    const json::Value& given = setting.default_.get();
    if (given.is_null()) return;
    json::Value started = given;
    if (given.is_string()) {
      std::string text = replace_all(given.get<std::string>(), "{serverName}", kSampleServerName);
      if (text.empty()) return;
      started = std::move(text);
    }
    auto refusal = [&]() -> std::optional<std::string> {
      auto value = coerce_setting_value(setting, started);
      if (!value) return std::move(value.error());
      if (value->is_null()) return std::nullopt;
      if (auto checked = check_setting_value(setting, *value); !checked) return std::move(checked.error());
      return std::nullopt;
    }();
    if (refusal) {
      problem(
          fmt::format("the setting \"{}\" has a default that every start "
                      "would refuse: {} {}",
                      setting.key, *refusal, kAppBug));
    }
  }

  void check_ports() {
    std::set<std::string, std::less<>> seen;
    for (const descriptor::Port& port : d_.ports) {
      if (port.name.empty()) {
        problem("one of this game's ports has no name.");
        continue;
      }
      if (!seen.insert(port.name).second) problem(fmt::format("this game declares the port \"{}\" twice.", port.name));
      if (port.port == 0) problem(fmt::format("the port \"{}\" has no number, so nothing can reach it.", port.name));
    }
  }

  void check_readiness() {
    if (d_.ready.marker.empty()) {
      problem(
          "this game's descriptor does not say what its server prints when "
          "it has finished starting, so Vantrel "
          "would never know it was up.");
    }
    if (d_.ready.timeout_ms == 0) {
      warning(
          "this game does not say how long its server may take to start; "
          "Vantrel will allow fifteen minutes.");
    }
  }

  void check_console() {
    if (d_.console.via != ConsoleVia::rcon) {
      if (d_.console.rcon) warning("this game describes an RCON connection it does not use.");
      return;
    }
    if (!d_.console.rcon) {
      problem(
          "this game's console is RCON, but the descriptor does not say "
          "which port or password to use.");
      return;
    }
    const descriptor::Rcon& rcon = *d_.console.rcon;
    if (const descriptor::Port* port = first_port(rcon.port); port == nullptr) {
      problem(
          fmt::format("this game's console uses a port called \"{}\", "
                      "which it does not declare.",
                      rcon.port));
    } else {
      if (port->expose) {
        problem(
            fmt::format("the port \"{}\" carries this game's administrative "
                        "console and must not be published to the internet.",
                        rcon.port));
      }
      if (port->proto == PortProto::udp) {
        warning(fmt::format("the port \"{}\" carries RCON, which is normally TCP.", rcon.port));
      }
    }
    if (rcon.secret.empty())
      problem(
          "this game's console is RCON but the descriptor names no "
          "password for it.");
  }

  void check_stop() {
    const descriptor::Stop& stop = d_.stop;
    if (stop.via == StopVia::interrupt) {
      warning(
          "this game is stopped by interrupting it, which on Windows needs "
          "a runner with the stop-interrupt feature "
          "and works only for a console program; a windowed server cannot "
          "be interrupted, and a save may be lost on "
          "shutdown.");
    }
    if (stop.via == StopVia::console) {
      if (stop.command.value_or("").empty()) {
        problem(
            "this game is stopped through its console but the descriptor "
            "does not say what to send.");
      }
      if (d_.console.via == ConsoleVia::none) problem("this game is stopped through its console and has no console.");
    }
    if (stop.via == StopVia::extension) {
      if (!d_.extension) {
        problem("this game is stopped by its extension, but names no extension.");
      } else if (const extensions::ExtensionSpec* spec = extensions::extension_by_name(d_.extension->name);
                 spec != nullptr && !spec->stops_server) {
        problem(
            fmt::format("this game is stopped by its \"{}\" extension, "
                        "which cannot stop a server.",
                        d_.extension->name));
      }
    }
    if (stop.grace_ms == 0) {
      warning(
          "this game does not say how long its server may take to shut "
          "down; Vantrel will allow thirty seconds "
          "before insisting.");
    }
  }

  void check_bind_address() {
    const bool administered = d_.console.via == ConsoleVia::rcon || !access_.ports.empty();
    if (!administered) return;
    auto is_bind = [](const Placeholder& p) { return p.kind == PlaceholderKind::bind_address; };
    if (any_text_holds(texts_, is_bind)) return;
    warning(
        "this game has an administrative console or API and nothing in its "
        "launch line says which address to bind "
        "it to, so the game will choose \u2014 and most choose every "
        "network interface. Pass {bindAddress} where "
        "this game takes a bind address.");
  }

  void check_config_files() {
    for (std::size_t index = 0; index < d_.config.size(); ++index) {
      const descriptor::ConfigFile& file = d_.config[index];
      // The server folder itself cannot be read or written as a configuration file.
      if (file.file.empty()) problem("one of this game's configuration files has no name.");
      check_server_path(file.file, "a configuration file", report_.problems);
      for (const auto& [key, value] : file.keys) {
        check_player_visible_text(value, false, setting_keys_, port_names_, report_.problems, author_,
                                  [&] { return member_path(fmt::format("config[{}].keys", index), key); });
      }
      switch (file.format) {
        case ConfigFormat::json: check_json_keys(file); break;
        case ConfigFormat::ini: check_ini_keys(file); break;
        case ConfigFormat::properties: break;
        case ConfigFormat::toml:
        case ConfigFormat::xml:
          // Every start would stop at this file.
          problem(
              "this runner supports JSON, INI and properties configuration "
              "files. This game's format needs an engine "
              "extension.");
          break;
      }
    }
  }

  void check_json_keys(const descriptor::ConfigFile& file) {
    for (const auto& [key, value] : file.keys) {
      bool empty_part = key.empty() || key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos;
      if (empty_part) {
        problem(
            fmt::format("\"{}\" in {} is not a setting path: parts are "
                        "separated by single dots.",
                        key, file.file));
      }
    }
    for (const auto& [a, a_value] : file.keys) {
      for (const auto& [b, b_value] : file.keys) {
        if (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '.') {
          problem(
              fmt::format("{} sets both \"{}\" and \"{}\", so \"{}\" would "
                          "have to be a value and a group of "
                          "values at once.",
                          file.file, a, b, a));
        }
      }
    }
  }

  void check_ini_keys(const descriptor::ConfigFile& file) {
    std::set<std::string> spellings;
    std::set<std::string> whole;
    std::set<std::string> members;
    for (const auto& [key, value] : file.keys) {
      std::optional<config::IniSettingPath> path = config::parse_ini_key(key);
      if (!path) {
        problem(
            fmt::format("\"{}\" in {} is not an INI setting: write \"[Section]Key\", or "
                        "\"[Section]Key(Member)\" for one member of "
                        "a struct.",
                        key, file.file));
        continue;
      }
      if (!spellings.insert(unicode::to_ascii_lower(key)).second) {
        problem(fmt::format("{} sets \"{}\" more than once, spelled differently.", file.file, key));
      }
      std::string setting = unicode::to_ascii_lower(fmt::format("[{}]{}", path->section, path->key));
      (path->member ? members : whole).insert(std::move(setting));
    }
    for (const std::string& setting : whole) {
      if (members.contains(setting)) {
        problem(
            fmt::format("{} sets \"{}\" both whole and member by member, so it "
                        "would have to be a value and a group of values at "
                        "once.",
                        file.file, setting));
      }
    }
  }

  void check_saves() {
    const descriptor::Saves& saves = d_.saves;
    for (const std::string& path : saves.paths) check_server_path(path, "a saved game", report_.problems);
    if (saves.paths.empty())
      warning(
          "this game does not say where it keeps saved games, so nothing "
          "of it will be backed up.");

    // A mount that overlaps several earlier ones is told once: the sentence names no pair,
    // and one per pair would make a list of equal mounts cost the square of its length.
    std::vector<std::string_view> runtimes;
    std::vector<std::string_view> servers;
    for (const descriptor::Mount& mount : saves.mounts) {
      runtimes.push_back(mount.runtime);
      servers.push_back(mount.server);
    }
    const std::vector<bool> runtime_overlaps = overlaps_an_earlier_path(runtimes);
    const std::vector<bool> server_overlaps = overlaps_an_earlier_path(servers);

    for (std::size_t i = 0; i < saves.mounts.size(); ++i) {
      const descriptor::Mount& mount = saves.mounts[i];
      if (!is_safe_relative_path(mount.runtime)) {
        problem(
            fmt::format("save mount {} has an unsafe runtime path; use a fixed "
                        "relative directory without traversal or Windows "
                        "aliases.",
                        i));
      }
      if (!is_safe_relative_path(mount.server)) {
        problem(
            fmt::format("save mount {} has an unsafe server path; use a fixed "
                        "relative directory without traversal or Windows "
                        "aliases.",
                        i));
      }
      if (runtime_overlaps[i] || server_overlaps[i])
        problem("save mount directories must not overlap or alias each other.");
      for (const auto& [name, platform] : d_.platforms) {
        const descriptor::Launch& launch = platform.launch;
        bool covers = paths_overlap(mount.runtime, launch.exe) ||
                      (launch.cwd_base == CwdBase::runtime && paths_overlap(mount.runtime, launch.cwd.value_or(".")));
        if (covers)
          problem(
              "a save mount must not cover the game executable or its "
              "runtime working directory.");
      }
    }

    if (!saves.mounts.empty()) return;
    for (const auto& [name, platform] : d_.platforms) {
      if (platform.launch.cwd_base != CwdBase::runtime) continue;
      warning(
          fmt::format("the {} working directory is the shared runtime and has "
                      "no save mounts; prove that an absolute data-path "
                      "argument keeps every save under serverDir.",
                      name));
    }
  }

  void check_client() {
    const descriptor::Client& client = d_.client;
    if (client.join_url)
      check_player_visible_text(*client.join_url, true, setting_keys_, port_names_, report_.problems, author_,
                                [] { return std::string("client.joinUrl"); });
    if (client.join_hint) {
      const std::string& hint = *client.join_hint;
      if (unicode::count_scalars(hint) > kMaxJoinHintChars || config::has_control_char(hint) ||
          hint.find('{') != std::string::npos) {
        problem(
            "client.joinHint is one plain sentence of at most 200 "
            "characters: no line breaks and no placeholders, "
            "since nothing fills them.");
      }
    }
    check_stores();
    check_join_args();
  }

  void check_stores() {
    const descriptor::Client& client = d_.client;
    std::set<StoreKind> seen;
    for (std::size_t i = 0; i < client.stores.size(); ++i) {
      const descriptor::ClientStore& store = client.stores[i];
      const std::string label = fmt::format("client.stores[{}]", i);
      if (store.store == StoreKind::other) {
        warning(fmt::format("{} names a store this build does not know, so Play skips it.", label));
        continue;
      }
      if (!seen.insert(store.store).second) {
        problem(fmt::format("{} lists the same store twice; give each store one entry.", label));
      }
      if (store.store == StoreKind::xbox) {
        if (!store.package_family_name || !client::is_package_family_name(*store.package_family_name)) {
          problem(
              fmt::format("{} is Xbox and needs the package's packageFamilyName, "
                          "<Name>_<publisher hash>, as Get-AppxPackage "
                          "shows it.",
                          label));
        }
        if (!store.application_id || !is_application_id(*store.application_id)) {
          problem(
              fmt::format("{} is Xbox and needs the applicationId from the "
                          "package's manifest: a letter, then letters, digits "
                          "and dots.",
                          label));
        }
        if (store.app_id) problem(fmt::format("{} is Xbox; appId belongs to a steam entry.", label));
        if (store.store_id && !client::is_store_product_id(*store.store_id)) {
          problem(
              fmt::format("{} has a storeId that is not a Microsoft Store product id: "
                          "twelve upper-case letters and digits, the "
                          "StoreId in MicrosoftGame.config.",
                          label));
        }
        if (store.join == JoinMethod::url) {
          problem(
              fmt::format("{} joins by link, and Xbox has no connect link; "
                          "use join \"info\".",
                          label));
        }
        if (store.join == JoinMethod::args) {
          problem(
              fmt::format("{} joins by launch arguments, and a Game Pass "
                          "launch takes none; use join \"info\".",
                          label));
        }
      }
      if (store.store == StoreKind::steam) {
        if (store.app_id.value_or(0) == 0) problem(fmt::format("{} is Steam and needs the game's appId.", label));
        if (store.package_family_name || store.application_id || store.store_id) {
          problem(
              fmt::format("{} is Steam; packageFamilyName, applicationId "
                          "and storeId belong to an xbox entry.",
                          label));
        }
      }
      if (store.join == JoinMethod::url && !client.join_url) {
        problem(fmt::format("{} joins by link, and this game has no client.joinUrl to open.", label));
      }
      if (store.join == JoinMethod::args && !client.join_args) {
        problem(
            fmt::format("{} joins by launch arguments, and this game has "
                        "no client.joinArgs.",
                        label));
      }
    }
  }

  void check_join_args() {
    if (!d_.client.join_args) return;
    const std::vector<std::string>& args = *d_.client.join_args;
    if (auto fault = client::check_join_args(args)) {
      problem(std::move(*fault));
      return;
    }
    for (const std::string& element : args) {
      std::optional<std::vector<std::string>> placeholders = client::parse_join_template(element);
      if (!placeholders) continue;  // a flag
      for (const std::string& name : client::template_port_names(*placeholders)) {
        const descriptor::Port* port = first_port(name);
        if (port == nullptr) {
          problem(
              fmt::format("client.joinArgs uses a port called \"{}\" that "
                          "this game does not declare.",
                          name));
        } else if (!port->expose) {
          problem(
              fmt::format("client.joinArgs uses the \"{}\" port, which "
                          "players cannot reach: it is not exposed.",
                          name));
        }
      }
    }
  }

  void check_player_count() {
    const descriptor::Observe& observe = d_.observe;
    switch (observe.players) {
      case PlayerCount::a2s:
        if (std::ranges::none_of(d_.ports, [](const descriptor::Port& p) { return p.proto == PortProto::udp; })) {
          warning(
              "this game is queried over A2S, which needs a UDP port, and it "
              "declares none.");
        }
        break;
      case PlayerCount::rcon:
        if (d_.console.via != ConsoleVia::rcon)
          problem(
              "this game counts its players over RCON but its console is not "
              "RCON.");
        if (observe.players_command.value_or("").empty()) {
          problem(
              "this game counts its players over RCON but the descriptor "
              "does not say what to ask.");
        }
        break;
      case PlayerCount::log_regex:
        if (!observe.presence || observe.presence->join.empty() || observe.presence->leave.empty()) {
          problem(
              "this game counts its players from its log but the descriptor "
              "does not say which lines mean someone "
              "joined or left.");
        }
        break;
      case PlayerCount::none: warning("this game reports no player count."); break;
    }
  }

  void check_extension() {
    if (!d_.extension) return;
    const std::string& name = d_.extension->name;
    if (name.empty() || !std::ranges::all_of(name, is_id_char)) {
      problem(
          fmt::format("this game names its extension \"{}\", which is not an "
                      "extension name: use lowercase letters, digits and "
                      "dashes.",
                      name));
      return;
    }
    spec_ = extensions::extension_by_name(name);
    if (spec_ == nullptr) {
      problem(
          fmt::format("this game needs a part of Vantrel called \"{}\" that "
                      "this version does not have. Updating Vantrel should "
                      "fix it.",
                      name));
      return;
    }

    const json::Value& config = d_.extension->config.get();
    if (config.is_null()) {
      spec_->validate(json::Value::object(), d_, report_.problems, report_.warnings);
    } else if (config.is_object()) {
      spec_->validate(config, d_, report_.problems, report_.warnings);
    } else {
      problem(fmt::format("this game's settings for its \"{}\" extension are not an object.", name));
    }

    for (const std::string& port_name : access_.ports) {
      const descriptor::Port* port = first_port(port_name);
      if (port == nullptr) {
        problem(
            fmt::format("the \"{}\" extension reaches a port called "
                        "\"{}\", which this game does not declare.",
                        name, port_name));
        continue;
      }
      if (port->expose) {
        problem(
            fmt::format("the port \"{}\" carries this game's admin API, which "
                        "its \"{}\" extension reaches, and must not be "
                        "published to the internet.",
                        port_name, name));
      }
      if (port->proto == PortProto::udp) {
        problem(
            fmt::format("the port \"{}\", which the \"{}\" extension "
                        "reaches over HTTP, has to be TCP.",
                        port_name, name));
      }
    }

    for (const std::string& secret : access_.secrets) {
      if (secret.empty()) continue;
      auto gives_secret = [&](const Placeholder& p) {
        return p.kind == PlaceholderKind::secret && p.argument == secret;
      };
      if (any_text_holds(texts_, gives_secret)) continue;
      warning(
          fmt::format("the \"{}\" extension signs in to the server with the "
                      "secret \"{}\", and nothing in this game's launch line "
                      "or configuration gives that password to the game, so "
                      "the server will refuse it.",
                      name, secret));
    }
  }

  void check_extension_values() {
    for (const PlacedText& placed : texts_) {
      auto placeholders = template_placeholders(placed.text);
      if (!placeholders) continue;
      for (const Placeholder& p : *placeholders) {
        if (p.kind != PlaceholderKind::extension) continue;
        if (!d_.extension) {
          problem(
              fmt::format("\"{}\" uses {{extension:{}}}, but this game "
                          "names no extension to supply it.",
                          placed.text, p.argument));
          continue;
        }
        if (spec_ == nullptr) continue;  // malformed or unknown: already reported
        auto output = std::ranges::find(spec_->outputs, p.argument, &extensions::OutputSpec::name);
        if (output == spec_->outputs.end()) {
          problem(
              fmt::format("\"{}\" uses \"{}\" from the \"{}\" extension, "
                          "which does not supply it.",
                          placed.text, p.argument, spec_->name));
        } else if (output->secret && placed.place != Place::environment) {
          std::string_view where = placed.place == Place::command_line
                                       ? "on the command line, where any program on this computer "
                                         "can read it"
                                       : "in a configuration file, which is backed up";
          problem(
              fmt::format("\"{}\" puts the \"{}\" extension's secret "
                          "\"{}\" {}. Pass it through the launch "
                          "environment instead.",
                          placed.text, spec_->name, p.argument, where));
        }
      }
    }
  }

  const GameDescriptor& d_;
  const DescriptorAuthor author_;
  const NameSet setting_keys_;
  const NameSet port_names_;
  const std::vector<PlacedText> texts_;
  const extensions::LocalAccess access_;
  // Set once the extension's name is well formed and known.
  const extensions::ExtensionSpec* spec_ = nullptr;
  DescriptorReport report_;
};

}  // namespace

DescriptorReport validate_descriptor(const GameDescriptor& descriptor, DescriptorAuthor author) {
  return Validation(descriptor, author).run();
}

std::vector<std::string> launch_and_config_texts(const GameDescriptor& descriptor) {
  std::vector<std::string> texts;
  for (const PlacedText& placed : placed_texts(descriptor)) texts.emplace_back(placed.text);
  return texts;
}

extensions::LocalAccess descriptor_local_access(const GameDescriptor& descriptor) {
  if (!descriptor.extension) return {};
  const extensions::ExtensionSpec* spec = extensions::extension_by_name(descriptor.extension->name);
  const json::Value& config = descriptor.extension->config.get();
  if (spec == nullptr) return {};
  if (config.is_null()) return spec->local_access(json::Value::object());
  if (config.is_object()) return spec->local_access(config);
  return {};
}

}  // namespace vantrel::core::engine
