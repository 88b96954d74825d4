#include "core/minecraft/modpack/install_aids.hpp"

#include <nlohmann/json.hpp>

#include "core/minecraft/mods/modrinth_address.hpp"
#include "core/minecraft/mods/modrinth_hosts.hpp"

namespace vantrel::core::minecraft {

std::optional<BindSetting> next_bind_setting(std::string_view text, std::size_t& position) {
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    const bool has_line_feed = end != std::string_view::npos;
    if (!has_line_feed) end = text.size();
    std::string_view line = text.substr(position, end - position);
    position = has_line_feed ? end + 1 : end;
    if (has_line_feed && line.ends_with('\r')) line.remove_suffix(1);

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    if (key == "port" || key == "voice_host" || key == "bind_address") {
      return BindSetting{std::string(key), std::string(line.substr(equals + 1))};
    }
  }
  return std::nullopt;
}

std::vector<BindSetting> read_server_bind_settings(std::string_view text) {
  std::vector<BindSetting> settings;
  std::size_t position = 0;
  while (auto setting = next_bind_setting(text, position)) settings.push_back(std::move(*setting));
  return settings;
}

std::optional<std::string> download_host_allowed(bool local_pack, const std::optional<std::string>& expected_sha1,
                                                 const json::Value& address) {
  if (!address.is_string()) return std::nullopt;
  const std::string& text = address.get_ref<const std::string&>();
  if (!is_https_url(text)) return std::nullopt;
  const std::optional<std::string> host = url_host(text);
  if (!host) return std::nullopt;
  if (is_allowed_download_host(*host)) return text;
  if (local_pack && expected_sha1 && !host->empty()) return text;
  return std::nullopt;
}

}  // namespace vantrel::core::minecraft
