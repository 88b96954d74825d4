#include "descriptor_entry.hpp"

#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vantrel::fuzz {

void descriptor_one_input(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = core::json::parse_value(text);
  auto node = core::json::parse_node(text);
  if (value.has_value() != node.has_value()) std::abort();
  if (!value) return;
  // What the writer gives reads back as the same value.
  auto again = core::json::parse_value(core::json::write_compact(*value), {.max_depth = 1000});
  if (!again || !core::json::same_value(*again, *value)) std::abort();

  // A descriptor that reads is written back in declared member order and reads again as
  // the same descriptor.
  auto descriptor = core::descriptor::deserialize_game_descriptor(std::move(*value));
  if (!descriptor) return;
  auto written = core::json::write_compact(core::json::to_node_typed(*descriptor));
  auto reparsed = core::json::parse_value(written, {.max_depth = 1000});
  if (!reparsed) std::abort();
  auto reread = core::descriptor::deserialize_game_descriptor(std::move(*reparsed));
  if (!reread || !(*reread == *descriptor)) std::abort();
}

}  // namespace vantrel::fuzz
