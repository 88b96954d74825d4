#include "supervisor/fetcher/build_marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

using test::TempDir;

TEST(BuildMarker, ReadsTheTrimmedBuildId) {
  struct Case {
    const char* contents;
    std::optional<std::string> marker;
  };
  const Case cases[] = {
      {"3f2a9c0d1e4b\n", "3f2a9c0d1e4b"},
      {"  v1.4.5.8 \r\n\n", "v1.4.5.8"},
      {"\xE2\x80\x83" "build 7\xC2\xA0", "build 7"},  // Unicode white space trimmed too
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"bad \xFF byte", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    test::write_file(dir / ".vantrel-build", c.contents);
    EXPECT_EQ(read_build_marker(dir.path()), c.marker) << c.contents;
  }
}

TEST(BuildMarker, AMissingOrUnreadableMarkerIsNone) {
  TempDir dir;
  EXPECT_EQ(read_build_marker(dir.path()), std::nullopt);
  EXPECT_EQ(read_build_marker(dir / "missing-folder"), std::nullopt);
  std::filesystem::create_directory(dir / ".vantrel-build");
  EXPECT_EQ(read_build_marker(dir.path()), std::nullopt) << "a folder in the marker's place";
}

}  // namespace
}  // namespace vantrel::supervisor
