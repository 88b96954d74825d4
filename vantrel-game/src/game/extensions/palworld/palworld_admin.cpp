#include "game/extensions/palworld/palworld_admin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "core/engine/extensions/palworld_settings.hpp"
#include "core/json/parse.hpp"
#include "core/unicode.hpp"

namespace vantrel::game::extensions::palworld {

namespace {

using core::extensions::PalworldSettings;
using core::extensions::read_palworld_settings;
using runner::RunnerErrorCode;
using supervisor::LocalMethod;
using supervisor::LocalRequest;
using supervisor::LocalResponse;

bool palworld_status_ok(std::uint16_t status) { return status >= 200 && status <= 299; }

RunnerError palworld_failure(std::string message) {
  return RunnerError{RunnerErrorCode::extension_failed, std::move(message)};
}

// One exchange with the server's REST API on the port the settings name.
std::expected<LocalResponse, RunnerError> palworld_call(std::string_view extension, const ResolvedAccess& access,
                                                        const PalworldSettings& settings, LocalRequest request,
                                                        const std::function<bool()>& give_up) {
  auto answer = supervisor::local_http_request(extension, supervisor::LocalReach{access.ports, access.secrets},
                                               settings.rest_port, std::move(request), give_up);
  if (!answer) return std::unexpected(palworld_failure(std::move(answer.error())));
  return std::move(*answer);
}

// Why a 401, 403 or other status ended the stop.
RunnerError palworld_refused(std::uint16_t status, std::string_view purpose) {
  if (status == 401 || status == 403) {
    return palworld_failure(fmt::format(
        "Palworld did not accept the admin password when asked {}. Check that its settings file carries the same "
        "password.",
        purpose));
  }
  return palworld_failure(fmt::format("Palworld answered {} when asked {}.", status, purpose));
}

bool palworld_id_char(char c) { return core::unicode::is_ascii_letter(c) || (c >= '0' && c <= '9'); }

}  // namespace

LocalRequest palworld_admin_credentials(LocalRequest request, std::string_view secret_name) {
  request.credentials = supervisor::LocalCredentials{.user = "admin", .secret = std::string(secret_name)};
  return request;
}

std::expected<bool, RunnerError> palworld_ready(const AccessContext& context) {
  const PalworldSettings settings = read_palworld_settings(context.config.get());
  auto answer = palworld_call(context.extension_name, context.access, settings,
                              palworld_admin_credentials(LocalRequest{.path = "/v1/api/info"}, settings.admin_secret),
                              context.give_up);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return palworld_status_ok(answer->status);
}

std::expected<void, RunnerError> palworld_stop(const StopContext& context) {
  const PalworldSettings settings = read_palworld_settings(context.config.get());
  auto saved = palworld_call(
      context.extension_name, context.access, settings,
      palworld_admin_credentials(
          LocalRequest{.path = "/v1/api/save", .body = core::json::Value::object(), .method = LocalMethod::post},
          settings.admin_secret),
      context.give_up);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!palworld_status_ok(saved->status)) return std::unexpected(palworld_refused(saved->status, "to save the world"));
  if (context.say) context.say("Palworld saved the world");

  const core::json::Value shutdown = {{"message", settings.shutdown_message}, {"waittime", settings.shutdown_wait}};
  auto shut = palworld_call(context.extension_name, context.access, settings,
                            palworld_admin_credentials(
                                LocalRequest{.path = "/v1/api/shutdown", .body = shutdown, .method = LocalMethod::post},
                                settings.admin_secret),
                            context.give_up);
  if (!shut) return std::unexpected(std::move(shut.error()));
  if (!palworld_status_ok(shut->status)) return std::unexpected(palworld_refused(shut->status, "to shut down"));
  return {};
}

std::expected<std::vector<protocol::PlayerEntry>, RunnerError> palworld_players(const AccessContext& context) {
  const PalworldSettings settings = read_palworld_settings(context.config.get());
  auto answer = palworld_call(
      context.extension_name, context.access, settings,
      palworld_admin_credentials(LocalRequest{.path = "/v1/api/players", .quiet = true}, settings.admin_secret),
      context.give_up);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!palworld_status_ok(answer->status)) {
    return std::unexpected(
        palworld_failure(fmt::format("Palworld answered {} when asked who was playing.", answer->status)));
  }
  const auto unreadable = [] { return palworld_failure("Palworld's answer about who was playing could not be read."); };
  auto value = core::json::parse_value(core::unicode::to_valid_utf8(answer->body));
  if (!value || !value->is_object()) return std::unexpected(unreadable());
  auto list = value->find("players");
  if (list == value->end() || !list->is_array()) return std::unexpected(unreadable());
  std::vector<protocol::PlayerEntry> players;
  for (const auto& element : *list) {
    if (auto player = read_palworld_player(element)) players.push_back(std::move(*player));
  }
  return players;
}

std::optional<protocol::PlayerEntry> read_palworld_player(const core::json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  const std::string_view trimmed = core::unicode::trim_white_space(name->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  protocol::PlayerEntry player{.name = std::string(trimmed)};

  auto user = element.find("userId");
  if (user == element.end() || !user->is_string()) return player;
  const std::string& id = user->get_ref<const std::string&>();
  const std::size_t underscore = id.find('_');
  if (underscore == std::string::npos) return player;
  const std::string_view prefix = std::string_view(id).substr(0, underscore);
  const std::string_view rest = std::string_view(id).substr(underscore + 1);
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), palworld_id_char)) return player;
  if (prefix == "steam") player.platform = "steam";
  if (prefix == "gdk") player.platform = "xbox";
  if (player.platform) player.platform_id = std::string(rest);
  return player;
}

}  // namespace vantrel::game::extensions::palworld
