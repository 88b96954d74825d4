#include "game/cli/descriptor_argument.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

std::string fixture_text(const std::string& name) {
  return test::read_file(std::string(VANTREL_SOURCE_ROOT) + "/vantrel-core/tests/data/descriptors/" + name);
}

// Runs the body with the current folder set to `folder`, restoring it afterwards.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(DescriptorArgument, FilesAreReadDirectlyAndEverythingElseIsASlug) {
  test::TempDir dir;
  InFolder here(dir.path());
  test::write_file("my.json", "{}");
  std::filesystem::create_directories("games/x");
  std::filesystem::create_directory("x");
  std::filesystem::create_symlink("my.json", "link.json");

  EXPECT_EQ(descriptor_path("my.json"), "my.json");
  EXPECT_EQ(descriptor_path("link.json"), "link.json");
  EXPECT_EQ(descriptor_path("terraria"), "games/terraria/game.json");
  EXPECT_EQ(descriptor_path("x"), "games/x/game.json");
  EXPECT_EQ(descriptor_path("/srv/g"), "/srv/g/game.json");
  EXPECT_EQ(descriptor_path("missing.json"), "games/missing.json/game.json");
}

TEST(DescriptorArgument, JsonFilesHaveTheirMessages) {
  test::TempDir dir;
  InFolder here(dir.path());
  test::write_file("broken.json", "{\"a\":");
  test::write_file("number.json", "42");

  EXPECT_EQ(read_json_file("absent.json").error(), "Cannot read absent.json.");
  EXPECT_EQ(read_json_file("broken.json").error(), "broken.json must contain valid JSON.");
  EXPECT_EQ(read_json_file("number.json").value(), core::json::Value(42));
  EXPECT_EQ(read_json_file(".").error(), "Cannot read ..");
}

TEST(DescriptorArgument, DescriptorsLoadFromAFileOrTheCatalogue) {
  test::TempDir dir;
  InFolder here(dir.path());
  std::filesystem::create_directories("games/terraria");
  test::write_file("games/terraria/game.json", fixture_text("direct.json"));
  test::write_file("lone-number.json", "7");

  auto by_slug = load_descriptor_arg("terraria");
  ASSERT_TRUE(by_slug.has_value()) << by_slug.error();
  EXPECT_EQ(by_slug->id, "terraria");
  auto by_file = load_descriptor_arg("games/terraria/game.json");
  ASSERT_TRUE(by_file.has_value());
  EXPECT_EQ(by_file->name, "Terraria");

  EXPECT_EQ(load_descriptor_arg("palworld").error(), "Cannot read games/palworld/game.json.");
  EXPECT_EQ(load_descriptor_arg("lone-number.json").error(), "This game's descriptor cannot be read.");
}

}  // namespace
}  // namespace vantrel::game::cli
