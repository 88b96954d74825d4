#include "version_entry.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "game/minecraft_client/installed_version.hpp"

namespace vantrel::fuzz {

void version_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = game::minecraft_client::parse_version_info(bytes);
  if (!record) {
    // Every failure says where it was found.
    if (record.error().message.empty() || !record.error().position) std::abort();
    return;
  }
  // What reads is written as a file that reads back to the same record and the same bytes.
  const std::string written = game::minecraft_client::write_version_info_json(*record);
  auto again = game::minecraft_client::parse_version_info(written);
  if (!again || !(*again == *record)) std::abort();
  if (game::minecraft_client::write_version_info_json(*again) != written) std::abort();
}

}  // namespace vantrel::fuzz
