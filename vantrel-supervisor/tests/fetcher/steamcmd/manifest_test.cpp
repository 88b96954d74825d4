#include "supervisor/fetcher/steamcmd/manifest.hpp"

#include <gtest/gtest.h>

namespace vantrel::supervisor {
namespace {

constexpr std::string_view kDigest = "27DC1E3B0A6F3F0A0E3D5C2B1A09F8E7D6C5B4A392817060504030201000FFEE";

std::string manifest_with(std::string_view package_body) {
  return std::string("\"linux\"\n{\n\t\"version\"\t\"1716584667\"\n\t\"bins_linux\"\n\t{\n") +
         std::string(package_body) + "\t}\n}\n";
}

TEST(SteamcmdManifest, ReadsTheVersionAndEveryPackage) {
  const std::string text = std::string("\xEF\xBB\xBF") + R"("Linux"
{
  "VERSION"  "1716584667"
  "bins_linux"
  {
    "file"  "bins_linux.zip.abc"
    "size"  "+4096"
    "SHA2"  ")" + std::string(kDigest) +
                           R"("
    "zipvz" "ignored"
  }
  "public_all"
  {
    "file"  "public_all.zip.def"
    "size"  "7"
    "sha2"  ")" + std::string(64, 'a') +
                           R"("
  }
}
"win32" { "version" "1" }
)";
  auto manifest = read_steamcmd_manifest(text);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "1716584667");
  ASSERT_EQ(manifest->packages.size(), 2u);
  EXPECT_EQ(manifest->packages[0],
            (SteamcmdPackage{"bins_linux.zip.abc", 4096,
                             "27dc1e3b0a6f3f0a0e3d5c2b1a09f8e7d6c5b4a392817060504030201000ffee"}));
  EXPECT_EQ(manifest->packages[1], (SteamcmdPackage{"public_all.zip.def", 7, std::string(64, 'a')}));
}

TEST(SteamcmdManifest, RefusesAManifestItCannotAssembleFrom) {
  const std::string good_sha = "\t\t\"sha2\"\t\"" + std::string(64, 'b') + "\"\n";
  const std::string cases[] = {
      "",
      "\"linux\" \"text\"",
      "\"windows\" { \"version\" \"1\" \"p\" { \"file\" \"a\" \"size\" \"1\" \"sha2\" \"" + std::string(64, 'b') +
          "\" } }",
      "\"linux\" { \"version\" \"12a\" \"p\" { \"file\" \"a\" \"size\" \"1\" \"sha2\" \"" + std::string(64, 'b') +
          "\" } }",
      "\"linux\" { \"version\" \"12\" }",
      manifest_with("\t\t\"file\"\t\"a.zip\"\n\t\t\"size\"\t\"1\"\n"),                         // no sha2
      manifest_with("\t\t\"file\"\t\"a.zip\"\n\t\t\"size\"\t\"1\"\n\t\t\"sha2\"\t\"abc\"\n"),  // short sha2
      manifest_with("\t\t\"file\"\t\"../a.zip\"\n\t\t\"size\"\t\"1\"\n" + good_sha),
      manifest_with("\t\t\"file\"\t\"a.zip\"\n\t\t\"size\"\t\"-1\"\n" + good_sha),
      manifest_with("\t\t\"size\"\t\"1\"\n" + good_sha),
      "\"linux\" { \"version\" \"12\"",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(read_steamcmd_manifest(text).has_value()) << text;
  }
}

TEST(SteamcmdManifest, NewerVersionsCompareAsNumbersWhenBothAreNumbers) {
  EXPECT_TRUE(steamcmd_version_is_newer("124", "123"));
  EXPECT_FALSE(steamcmd_version_is_newer("123", "123"));
  EXPECT_FALSE(steamcmd_version_is_newer("99", "123"));
  EXPECT_FALSE(steamcmd_version_is_newer("+123", "0123"));
  EXPECT_TRUE(steamcmd_version_is_newer("100000000000000000000000000000", "99999999999999999999999999999"));
  // Text that is no number is newer whenever it differs.
  EXPECT_TRUE(steamcmd_version_is_newer("5", "beta"));
  EXPECT_FALSE(steamcmd_version_is_newer("beta", "beta"));
  EXPECT_TRUE(steamcmd_version_is_newer("999999999999999999999999999999999999999999", "1"));
}

}  // namespace
}  // namespace vantrel::supervisor
