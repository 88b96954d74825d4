#include "game/minecraft/client/checked_download.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/minecraft_vendors_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
namespace host = test::vendor_host;

auto never = [] { return false; };

TEST(CheckedDownload, AnEmptyAddressFailsAtOnceAndMakesNoFolder) {
  test::TempDir dir;
  const fs::path destination = dir / "libraries" / "a" / "b.jar";
  auto fetched = download_checked("", destination, "0123", never);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), destination.string() + " has no address to download from.");
  EXPECT_FALSE(fs::exists(dir / "libraries"));
}

TEST(CheckedDownload, MakesTheFolderAndChecksTheDigestWhenOneIsGiven) {
  test::MinecraftVendorsFixture vendors;
  test::TempDir dir;
  const std::string url = vendors.serve(host::mojang_libraries, "/g/a/1/a-1.jar", "library bytes");
  const std::string sha1 = test::sha1_hex("library bytes");

  std::string upper = sha1;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::optional<std::string> sha1;
    bool fetched;
  };
  const std::vector<Case> cases{
      {"right.jar", sha1, true},
      {"upper.jar", upper, true},
      // An empty digest means none, as does no digest at all.
      {"empty.jar", std::string(), true},
      {"none.jar", std::nullopt, true},
      {"wrong.jar", std::string(40, '0'), false},
  };
  for (const Case& c : cases) {
    const fs::path destination = dir / "deep" / "folder" / c.name;
    auto fetched = download_checked(url, destination, c.sha1, never);
    EXPECT_EQ(fetched.has_value(), c.fetched) << c.name;
    EXPECT_EQ(fs::exists(destination), c.fetched) << c.name;
    if (c.fetched) {
      EXPECT_EQ(test::read_file(destination), "library bytes") << c.name;
    } else {
      EXPECT_EQ(fetched.error(),
                "The file downloaded from libraries.minecraft.test:" + std::to_string(vendors.http().port()) +
                    " kept arriving damaged (checksum mismatch). Try again -- "
                    "files already downloaded are kept.")
          << c.name;
    }
  }
}

TEST(CheckedDownload, AFolderThatCannotBeMadeIsNamed) {
  test::TempDir dir;
  test::write_file(dir / "blocker", "a file where a folder should be");
  auto fetched =
      download_checked("https://libraries.minecraft.test/x.jar", dir / "blocker" / "x" / "y.jar", std::nullopt, never);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().starts_with((dir / "blocker" / "x").string() + ": ")) << fetched.error();
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
