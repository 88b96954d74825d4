#include "core/engine/extensions/hytale_settings.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/engine/sign_in_marker.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::extensions {

namespace {

constexpr std::array<std::string_view, 4> kEndpointKeys = {"deviceUrl", "tokenUrl", "profilesUrl", "sessionUrl"};
constexpr std::array<std::string_view, 4> kConsoleSignInNeeds = {"needed", "command", "url", "done"};
constexpr std::string_view kHttps = "https://";

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The text under `key`, or none when it is absent or not text.
std::optional<std::string_view> text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

bool has_text(const json::Value& object, std::string_view key) {
  auto text = text_member(object, key);
  return text && !text->empty();
}

}  // namespace

std::optional<std::string> https_url_host(std::string_view address) {
  if (!address.starts_with(kHttps)) return std::nullopt;
  std::string_view authority = address.substr(kHttps.size());
  authority = authority.substr(0, authority.find_first_of("#/?"));
  std::optional<std::string> host = engine::marker_host_name(authority);
  // The marker rule trims and stops at "/"; an authority that needed either is refused.
  if (!host || *host != unicode::to_ascii_lower(authority)) return std::nullopt;
  return host;
}

std::optional<std::string> settings_url_host(const json::Value& settings, std::string_view key) {
  return https_url_host(text_member(settings, key).value_or(""));
}

std::string settings_text(const json::Value& settings, std::string_view key) {
  return std::string(text_member(settings, key).value_or(""));
}

void hytale_validate_settings(const json::Value& settings, const descriptor::GameDescriptor& /*descriptor*/,
                              std::vector<std::string>& problems, std::vector<std::string>& /*warnings*/) {
  for (std::string_view key : {"clientId", "scope"}) {
    if (!has_text(settings, key)) problems.push_back(fmt::format("the Hytale extension needs its \"{}\".", key));
  }
  for (std::string_view key : kEndpointKeys) {
    if (!has_text(settings, key)) {
      problems.push_back(fmt::format("the Hytale extension needs its \"{}\".", key));
      continue;
    }
    std::string_view address = *text_member(settings, key);
    if (!address.starts_with(kHttps) || !https_url_host(address)) {
      problems.push_back(
          fmt::format("the Hytale extension's \"{}\" has to be an https:// "
                      "address with a plain host name, and \"{}\" is not.",
                      key, address));
    }
  }

  if (has_text(settings, "signInHost")) {
    std::string_view host = *text_member(settings, "signInHost");
    if (engine::marker_host_name(host) != host) {
      problems.push_back(
          fmt::format("the Hytale extension's \"signInHost\" has to be a plain "
                      "host name, and \"{}\" is not.",
                      host));
    }
  }

  const json::Value* console = member(settings, "consoleSignIn");
  if (console == nullptr || console->is_null()) return;
  for (std::string_view key : kConsoleSignInNeeds) {
    if (!has_text(*console, key)) {
      problems.push_back(fmt::format("the Hytale extension's console sign-in needs its \"{}\".", key));
    }
  }
  std::string_view command = text_member(*console, "command").value_or("");
  if (command.find_first_of("\n\r{") != std::string_view::npos) {
    problems.emplace_back(
        "the Hytale extension's console sign-in command has "
        "to be one fixed line.");
  }
  if (has_text(*console, "url")) {
    std::string_view marker = *text_member(*console, "url");
    if (!engine::marker_host_name(marker)) {
      problems.push_back(
          fmt::format("the Hytale extension's console sign-in marker \"{}\" "
                      "has to start with the sign-in site's host name.",
                      marker));
    }
  }
}

std::vector<std::string> hytale_vendor_hosts(const json::Value& settings) {
  std::vector<std::string> hosts;
  auto add = [&hosts](std::optional<std::string> host) {
    if (host) hosts.push_back(std::move(*host));
  };
  for (std::string_view key : kEndpointKeys) add(settings_url_host(settings, key));
  if (const json::Value* console = member(settings, "consoleSignIn"); console != nullptr && console->is_object()) {
    if (auto marker = text_member(*console, "url")) add(engine::marker_host_name(*marker));
  }
  add(engine::marker_host_name(text_member(settings, "signInHost").value_or("")));
  std::ranges::sort(hosts);
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

json::Value hytale_settings_schema() {
  const json::Value https_text = {{"type", "string"}, {"pattern", "^https://"}};
  const json::Value text = {{"type", "string"}};
  return {
      {"type", "object"},
      {"required", json::Value::array({"clientId", "scope", "deviceUrl", "tokenUrl", "profilesUrl", "sessionUrl"})},
      {"properties",
       {
           {"clientId", {{"type", "string"}, {"description", "The OAuth client, hytale-server."}}},
           {"scope", {{"type", "string"}, {"description", "openid offline auth:server"}}},
           {"deviceUrl", https_text},
           {"tokenUrl", https_text},
           {"profilesUrl", https_text},
           {"signInHost",
            {{"type", "string"},
             {"description",
              "A host whose subdomains may be shown as sign-in "
              "links, besides the hosts of the addresses above, "
              "e.g. hytale.com."}}},
           {"sessionUrl",
            {{"type", "string"},
             {"pattern", "^https://"},
             {"description",
              "The game-session resource: /new is appended to "
              "create one; DELETE ends it."}}},
           {"consoleSignIn",
            {{"type", json::Value::array({"object", "null"})},
             {"description",
              "The server's own console sign-in, used only if it reports it is "
              "not signed in. Substrings of its "
              "console lines."},
             {"properties", {{"needed", text}, {"command", text}, {"url", text}, {"code", text}, {"done", text}}}}},
       }},
  };
}

}  // namespace vantrel::core::extensions
