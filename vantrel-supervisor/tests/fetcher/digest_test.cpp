#include "supervisor/fetcher/digest.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

// The first word printed by a coreutils digest program for the file.
std::string coreutils_digest(const char* program, const std::filesystem::path& file) {
  std::string command = std::string(program) + " '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, pipe) != nullptr ? std::string(line) : std::string();
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

TEST(FileDigest, EmptyFile) {
  test::TempDir dir;
  test::write_file(dir / "empty", "");
  EXPECT_EQ(file_sha256_hex(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_digest_hex(dir / "empty", DigestKind::sha1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(FileDigest, AgreesWithCoreutilsAcrossTheChunkSize) {
  test::TempDir dir;
  for (std::size_t size :
       {std::size_t{1}, std::size_t{524287}, std::size_t{524288}, std::size_t{524289}, std::size_t{3 * 524288 + 5}}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    auto file = dir / ("f" + std::to_string(size));
    test::write_file(file, content);
    EXPECT_EQ(file_sha256_hex(file), coreutils_digest("sha256sum", file)) << size;
    EXPECT_EQ(file_digest_hex(file, DigestKind::sha256), coreutils_digest("sha256sum", file)) << size;
    EXPECT_EQ(file_digest_hex(file, DigestKind::sha1), coreutils_digest("sha1sum", file)) << size;
  }
}

TEST(FileDigest, AMissingFileIsAMessage) {
  test::TempDir dir;
  auto missing = dir / "missing.jar";
  EXPECT_EQ(file_sha256_hex(missing).error(), "Vantrel could not read " + missing.string() + ".");
  EXPECT_EQ(file_digest_hex(missing, DigestKind::sha256).error(), "Vantrel could not read " + missing.string() + ".");
  EXPECT_EQ(file_digest_hex(missing, DigestKind::sha1).error(),
            missing.string() + " cannot be read: No such file or directory");
}

}  // namespace
}  // namespace vantrel::supervisor
