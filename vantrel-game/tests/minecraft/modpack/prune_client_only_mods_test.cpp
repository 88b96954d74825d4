#include "game/minecraft/modpack/prune_client_only_mods.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/mrpack_builder.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_modpack {
namespace {

namespace fs = std::filesystem;

TEST(PruneClientOnlyMods, ScansEveryJarOfTheFolderAndPicksThoseThatCannotWork) {
  test::TempDir dir;
  const fs::path mods = dir / "mods";
  fs::create_directories(mods);
  // a requires b; b requires a mod no jar provides: b goes first, then a.
  test::write_file(mods / "A.JAR", test::fabric_mod_jar("a", "client", {"b"}));
  test::write_file(mods / "b.jar", test::fabric_mod_jar("b", "client", {"missing"}));
  // Listed jars are client-only mods the plan kept, whatever their metadata says.
  test::write_file(mods / "kept.jar", test::fabric_mod_jar("kept", "*", {"missing"}));
  test::write_file(mods / "Kept2.jar", test::fabric_mod_jar("kept2", "*", {"missing"}));
  test::write_file(mods / "server.jar", test::fabric_mod_jar("server", "*", {"missing"}));
  test::write_file(mods / "notes.txt", "not a jar, requires nothing");
  test::write_file(mods / "broken.jar", "not a zip");

  std::vector<std::string> pruned = prune_client_only_mods(mods, {"kept.jar", "kept2.jar", "mods/Kept2.jar"});
  const auto position = [&](const std::string& name) { return std::find(pruned.begin(), pruned.end(), name); };
  ASSERT_EQ(pruned.size(), 3u) << ::testing::PrintToString(pruned);
  EXPECT_NE(position("kept.jar"), pruned.end());
  EXPECT_NE(position("b.jar"), pruned.end());
  EXPECT_NE(position("A.JAR"), pruned.end());
  EXPECT_LT(position("b.jar"), position("A.JAR"));
  EXPECT_TRUE(fs::exists(mods / "b.jar")) << "nothing is deleted here";

  EXPECT_TRUE(prune_client_only_mods(dir / "no-such-folder", {"kept.jar"}).empty());
}

}  // namespace
}  // namespace vantrel::game::minecraft_modpack
