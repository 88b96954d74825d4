#include "supervisor/fetcher/steamcmd/tarball.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

TEST(SteamcmdTarball, UnpacksWithTheSystemsTar) {
  test::TempDir dir;
  fs::create_directories(dir / "made/linux32");
  test::write_file(dir / "made/steamcmd.sh", "#!/bin/sh\necho steamcmd\n");
  ::chmod((dir / "made/steamcmd.sh").c_str(), 0755);
  test::write_file(dir / "made/linux32/steamcmd", "ELF");
  const std::string make = "tar czf '" + (dir / "steamcmd_linux.tar.gz").string() + "' -C '" + (dir / "made").string() +
                           "' steamcmd.sh linux32";
  ASSERT_EQ(std::system(make.c_str()), 0);

  fs::create_directories(dir / "steamcmd");
  auto done = unpack_steamcmd_tarball(dir / "steamcmd_linux.tar.gz", dir / "steamcmd");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(dir / "steamcmd/steamcmd.sh"), "#!/bin/sh\necho steamcmd\n");
  EXPECT_EQ(fs::status(dir / "steamcmd/steamcmd.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(test::read_file(dir / "steamcmd/linux32/steamcmd"), "ELF");
}

TEST(SteamcmdTarball, ADamagedOrMissingTarballIsNotInOnePiece) {
  test::TempDir dir;
  fs::create_directories(dir / "steamcmd");
  test::write_file(dir / "damaged.tar.gz", "\x1f\x8b not really gzip");
  const std::string broken = "Steam's downloader did not arrive in one piece. Trying again usually fixes this.";
  EXPECT_EQ(unpack_steamcmd_tarball(dir / "damaged.tar.gz", dir / "steamcmd").error(), broken);
  EXPECT_EQ(unpack_steamcmd_tarball(dir / "missing.tar.gz", dir / "steamcmd").error(), broken);
}

}  // namespace
}  // namespace vantrel::supervisor
