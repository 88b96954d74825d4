#include "game/minecraft/install/server_jar_java.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

std::string class_header(unsigned char major) {
  return std::string("\xCA\xFE\xBA\xBE\x00\x00\x00", 7) + static_cast<char>(major) + std::string(64, '\x01');
}

fs::path jar_with(const fs::path& path, std::string entry, std::string data, bool stored) {
  test::ZipEntry file = test::ZipEntry::file(std::move(entry), std::move(data));
  file.stored = stored;
  test::write_zip(path, std::vector<test::ZipEntry>{test::ZipEntry::file("META-INF/MANIFEST.MF", "x"), file});
  return path;
}

TEST(ServerJarJavaVersion, ReadsTheBundlerClassFileMajor) {
  test::TempDir dir;
  struct Case {
    std::string entry;
    std::string data;
    std::optional<std::uint16_t> java;
  };
  const Case cases[] = {
      {"net/minecraft/bundler/Main.class", class_header(65), 21},
      {"net/minecraft/bundler/Main.class", class_header(61), 17},
      {"net/minecraft/bundler/Main.class", class_header(45), 1},
      {"net/minecraft/bundler/Main.class", class_header(44), std::nullopt},
      {"net/minecraft/bundler/Main.class", "\xCA\xFE\xBA\xBE\x00\x00\x00", std::nullopt},
      {"net/minecraft/bundler/Main.class", "\xCA\xFE\xBA\xBF\x00\x00\x00\x41", std::nullopt},
      {"net/minecraft/server/Main.class", class_header(65), std::nullopt},
  };
  for (bool stored : {true, false}) {
    for (const Case& c : cases) {
      const fs::path jar = jar_with(dir / "server.jar", c.entry, c.data, stored);
      EXPECT_EQ(server_jar_java_version(jar), c.java) << c.entry << " " << c.data.size() << " stored " << stored;
    }
  }
  test::write_file(dir / "plain.jar", class_header(65));
  EXPECT_EQ(server_jar_java_version(dir / "plain.jar"), std::nullopt);
  EXPECT_EQ(server_jar_java_version(dir / "missing.jar"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::game::minecraft_install
