#include "core/engine/validate/rules.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config/ini.hpp"
#include "core/engine/client/join.hpp"
#include "core/engine/client/store_paths.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

using descriptor::JoinMethod;
using descriptor::StoreKind;

constexpr std::size_t kMaxJoinHintChars = 200;

}  // namespace

void DescriptorValidation::check_client() {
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

void DescriptorValidation::check_stores() {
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
      if (!store.application_id || !client::is_application_id(*store.application_id)) {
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

void DescriptorValidation::check_join_args() {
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

}  // namespace vantrel::core::engine
