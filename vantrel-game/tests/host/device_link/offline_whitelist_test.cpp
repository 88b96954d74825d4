#include "game/host/device_link/offline_whitelist.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/planted_fifo.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;

// The game writes its folder, so it can put a pipe where the host reads the server's
// properties or its whitelist, on the loop that serves every client: neither is waited
// on, nothing is noted, and the pipe is left as it is.
TEST(OfflineWhitelist, APipeAtTheServersFilesIsNeitherWaitedOnNorReplaced) {
  for (const char* name : {"server.properties", "whitelist.json"}) {
    test::TempDir folder;
    if (std::string_view(name) != "server.properties")
      test::write_file(folder / "server.properties", "online-mode=false\n");
    test::PlantedFifo pipe(folder / name);
    std::optional<std::string> note = "not edited";
    EXPECT_TRUE(pipe.ends_by_itself([&] {
      note = edit_offline_whitelist(folder.path(), core::minecraft::WhitelistAdd{"Steve"});
    })) << name;
    EXPECT_EQ(note, std::nullopt) << name;
    EXPECT_TRUE(fs::is_fifo(pipe.path())) << name;
  }
}

}  // namespace
}  // namespace vantrel::game::host
