#include "game/cli/modpack_requires.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/mrpack_builder.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

namespace fs = std::filesystem;
using test::run_game_program;

TEST(ModpackRequiresCommand, PrintsWhatALocalPackNeedsAsOneJsonLine) {
  test::TempDir dir;
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  test::write_file(cache / "fabric.mrpack",
                   test::mrpack_bytes(test::modpack_index("1.20.1", "fabric-loader", "0.15.11")));
  test::write_file(cache / "plain.mrpack", test::mrpack_bytes(test::modpack_index("1.21")));

  auto run = run_game_program({"modpack-requires", (cache / "fabric.mrpack").string(), cache.string(), "ignored"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"loader\":\"fabric\",\"mcVersion\":\"1.20.1\",\"loaderVersion\":\"0.15.11\"}\n");
  EXPECT_EQ(run.err, "");

  run = run_game_program({"modpack-requires", (cache / "plain.mrpack").string(), cache.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"loader\":\"fabric\",\"mcVersion\":\"1.21\"}\n");
}

TEST(ModpackRequiresCommand, RefusalsEndWithStatusOne) {
  test::TempDir dir;
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  test::write_file(dir / "outside.mrpack", test::mrpack_bytes(test::modpack_index("1.20.1")));
  fs::create_symlink(dir / "outside.mrpack", cache / "link.mrpack");
  test::write_file(cache / "nested.mrpack", test::zip_bytes({test::ZipEntry::file("pack/modrinth.index.json", "{}")}));
  test::write_file(cache / "text.mrpack", "plain text\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"modpack-requires"}, "modpack-requires needs the modpack.\n"},
      {{"modpack-requires", "x.mrpack"}, "modpack-requires needs the modpack cache folder.\n"},
      {{"modpack-requires", (cache / "link.mrpack").string(), cache.string()},
       "Refusing a modpack file outside the modpack cache: " + (cache / "link.mrpack").string() + "\n"},
      {{"modpack-requires", cache.string(), cache.string()},
       "Refusing a modpack file outside the modpack cache: " + cache.string() + "\n"},
      {{"modpack-requires", (cache / "missing.mrpack").string(), cache.string()},
       "Refusing a modpack file outside the modpack cache: " + (cache / "missing.mrpack").string() + "\n"},
      {{"modpack-requires", (cache / "nested.mrpack").string(), cache.string()},
       "modrinth.index.json not found in modpack\n"},
      {{"modpack-requires", (cache / "text.mrpack").string(), cache.string()},
       "The modpack is not a readable .mrpack archive.\n"},
      {{"modpack-requires", "https://example.com/pack.mrpack", cache.string()},
       "Only Modrinth modpacks can be installed. Choose the modpack from Modrinth instead of a link to a file.\n"},
  };
  for (const Case& c : cases) {
    auto run = run_game_program(c.args);
    EXPECT_EQ(run.status, 1) << c.args.back();
    EXPECT_EQ(run.out, "") << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args.back();
  }
}

TEST(ModpackRequiresCommand, ResultLineKeepsItsKeyOrderAndEscapes) {
  EXPECT_EQ(modpack_requirements_json({"forge", "1.20.1", "47.2.0"}),
            R"({"loader":"forge","mcVersion":"1.20.1","loaderVersion":"47.2.0"})");
  EXPECT_EQ(modpack_requirements_json({"fabric", "a\"b", std::nullopt}), R"({"loader":"fabric","mcVersion":"a\"b"})");
}

}  // namespace
}  // namespace vantrel::game::cli
