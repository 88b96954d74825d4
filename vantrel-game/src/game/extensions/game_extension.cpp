#include "game/extensions/game_extension.hpp"

namespace vantrel::game::extensions {

std::vector<WatchAction> IdleWatcher::on_console_line(std::string_view /*line*/, std::string_view /*stream*/) {
  return {};
}

std::vector<WatchAction> IdleWatcher::on_ready(bool /*flag*/) { return {}; }

void IdleWatcher::on_server_stopped(const ExtensionContext& /*context*/, bool /*failed*/) {}

}  // namespace vantrel::game::extensions
