#include "support/fake_minecraft_server.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace vantrel::test {

const std::string& fake_minecraft_server_jar() {
  static std::once_flag once;
  static std::string bytes;
  std::call_once(once, [] {
    TempDir dir;
    const std::string classes = (dir / "classes").string();
    const std::string jar = (dir / "server.jar").string();
    const std::string command = "javac -d '" + classes + "' '" + std::string(VANTREL_TEST_DATA) +
                                "/minecraft/FakeMinecraftServer.java' && jar --create --file '" + jar +
                                "' --main-class FakeMinecraftServer -C '" + classes + "' .";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("could not build FakeMinecraftServer");
    bytes = read_file(dir / "server.jar");
  });
  return bytes;
}

void install_fake_minecraft_server(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  write_file(folder / "server.jar", fake_minecraft_server_jar());
}

}  // namespace vantrel::test
