#include "game/extensions/store/extension_record.hpp"

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "game/extensions/store/atomic_write.hpp"
#include "game/extensions/store/store_lock.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::game::extensions {

std::optional<core::json::Value> read_extension_sign_in_file(const std::filesystem::path& path) {
  auto text = supervisor::read_whole_file(path.string());
  if (!text) return std::nullopt;
  auto value = core::json::parse_value(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<void, runner::RunnerError> save_extension_sign_in_file(const std::filesystem::path& path,
                                                                     const core::json::Value& value) {
  if (!write_file_atomic(path, core::json::write_pretty(value))) return std::unexpected(sign_in_save_failed());
  return {};
}

}  // namespace vantrel::game::extensions
