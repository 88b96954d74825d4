// Copying a restored folder over a server folder: what is copied, what is merged, and the
// links that must not lead out of the folder they were copied into.
#include "supervisor/restic/tree_copy.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <filesystem>
#include <string>

#include "supervisor/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vantrel::supervisor::restic {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void tree_copy_put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

bool tree_copy_is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

TEST(CopyTree, MergesFoldersAndReplacesFilesWithTheirPermissions) {
  TempDir dir;
  const fs::path from = dir / "from";
  const fs::path to = dir / "to";
  tree_copy_put(from / "server.properties", "level-name=world\n");
  tree_copy_put(from / "config" / "mod.toml", "new");
  tree_copy_put(from / "start.sh", "#!/bin/sh\n");
  fs::permissions(from / "start.sh", fs::perms(0750));
  fs::create_directories(from / "empty");
  tree_copy_put(to / "server.properties", "level-name=old\nmotd=old\n");
  tree_copy_put(to / "config" / "mine.toml", "kept");
  tree_copy_put(to / "start.sh", "old");
  fs::permissions(to / "start.sh", fs::perms(0600));
  tree_copy_put(to / "local.txt", "kept");

  ASSERT_TRUE(copy_tree(from, to));
  EXPECT_EQ(test::read_file(to / "server.properties"), "level-name=world\n");
  EXPECT_EQ(test::read_file(to / "config" / "mod.toml"), "new");
  EXPECT_EQ(test::read_file(to / "config" / "mine.toml"), "kept");
  EXPECT_EQ(test::read_file(to / "local.txt"), "kept");
  EXPECT_EQ(test::read_file(to / "start.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(to / "start.sh").permissions(), fs::perms(0750));
  EXPECT_TRUE(fs::is_directory(to / "empty"));
}

// The links of a backup as the lexical rule and the check on disk judge them.
TEST(CopyTree, KeepsOnlyLinksThatStayInsideTheCopy) {
  TempDir dir;
  const fs::path from = dir / "from";
  const fs::path to = dir / "to";
  tree_copy_put(from / "a.txt", "a");
  tree_copy_put(from / "sub" / "b.txt", "b");
  tree_copy_put(dir / "secret", "outside");
  fs::create_directories(to);
  struct Link {
    std::string at;
    std::string target;
    bool kept;
  };
  const Link links[] = {
      {"sibling", "a.txt", true},
      {"sub/up", "../a.txt", true},
      {"sub/self", ".", true},
      {"sub/climbs", "../../secret", false},  // one folder down, two levels up
      {"absolute", (dir / "secret").string(), false},
      {"dangling", "missing/file", true},        // its nearest existing folder is inside
      {"sub/root", "..", true},                  // the copy's own top
      {"through", "sub/root/../secret", false},  // lexically inside, on disk outside
  };
  for (const auto& link : links) fs::create_symlink(link.target, from / link.at);

  ASSERT_TRUE(copy_tree(from, to));
  for (const auto& link : links) {
    EXPECT_EQ(tree_copy_is_link(to / link.at), link.kept) << link.at;
    if (link.kept) {
      EXPECT_EQ(fs::read_symlink(to / link.at), link.target) << link.at;
    }
  }
  EXPECT_EQ(test::read_file(to / "sibling"), "a");
  EXPECT_EQ(test::read_file(dir / "secret"), "outside");
}

TEST(CopyTree, NeverWritesThroughALinkStandingInTheDestination) {
  TempDir dir;
  const fs::path from = dir / "from";
  const fs::path to = dir / "to";
  tree_copy_put(from / "ops.json", "[\"new\"]");
  tree_copy_put(from / "world" / "level.dat", "level");
  tree_copy_put(dir / "elsewhere" / "ops.json", "untouched");
  fs::create_directories(dir / "elsewhere" / "world");
  fs::create_directories(to);
  fs::create_symlink(dir / "elsewhere" / "ops.json", to / "ops.json");
  fs::create_symlink(dir / "elsewhere" / "world", to / "world");

  ASSERT_TRUE(copy_tree(from, to));
  EXPECT_FALSE(tree_copy_is_link(to / "ops.json"));
  EXPECT_EQ(test::read_file(to / "ops.json"), "[\"new\"]");
  EXPECT_FALSE(tree_copy_is_link(to / "world"));
  EXPECT_EQ(test::read_file(to / "world" / "level.dat"), "level");
  EXPECT_EQ(test::read_file(dir / "elsewhere" / "ops.json"), "untouched");
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "world" / "level.dat"));
}

TEST(CopyTree, PassesOverFifosSocketsAndDevicesWithoutWaiting) {
  TempDir dir;
  const fs::path from = dir / "from";
  const fs::path to = dir / "to";
  tree_copy_put(from / "world" / "level.dat", "level");
  ASSERT_EQ(::mkfifo((from / "world" / "pipe").c_str(), 0644), 0);
  // A socket bound to a path leaves a node there that no program could read as a file.
  unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (from / "sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A device node too, where this user may make one.
  const bool device = ::mknod((from / "null").c_str(), S_IFCHR | 0644, ::makedev(1, 3)) == 0;
  fs::create_directories(to);

  ASSERT_TRUE(copy_tree(from, to));
  EXPECT_EQ(test::read_file(to / "world" / "level.dat"), "level");
  std::error_code error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "world" / "pipe", error)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "sock", error)));
  if (device) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / "null", error)));
  }
}

TEST(CopyTree, AFileWhereTheCopyNeedsAFolderIsAnError) {
  TempDir dir;
  const fs::path from = dir / "from";
  const fs::path to = dir / "to";
  tree_copy_put(from / "config" / "a.toml", "a");
  tree_copy_put(to / "config", "a file");

  auto copied = copy_tree(from, to);
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().text.find((to / "config").string()), std::string::npos) << copied.error().text;
  EXPECT_EQ(test::read_file(to / "config"), "a file");
}

}  // namespace
}  // namespace vantrel::supervisor::restic
