#include "core/minecraft/settings.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <random>
#include <string>

namespace vantrel::core::minecraft {
namespace {

TEST(OfflinePlayerUuid, KnownNames) {
  EXPECT_EQ(offline_player_uuid("Steve"), "5627dd98-e6be-3c21-b8a8-e92344183641");
  EXPECT_EQ(offline_player_uuid("steve"), "53909932-f794-33c0-9329-948045a4c1ce");
  EXPECT_EQ(offline_player_uuid(""), "fc5bc365-aedf-30a8-8b89-04e462e29bde");
}

// The version 3 name-based form computed independently: OpenSSL's MD5 of the same bytes
// with the version and variant bits set.
std::string independent_uuid(const std::string& name) {
  const std::string input = "OfflinePlayer:" + name;
  unsigned char digest[16];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr), 1);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x30);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

TEST(OfflinePlayerUuid, MatchesAnIndependentDigestForRandomNames) {
  std::mt19937 random(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
  std::vector<std::string> names = {"St\u00e8ve", "\u73a9\u5bb6"};  // hashed in their UTF-8 form
  for (int i = 0; i < 200; ++i) {
    std::string name(1 + random() % 16, ' ');
    for (char& c : name) c = alphabet[random() % alphabet.size()];
    names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string uuid = offline_player_uuid(name);
    EXPECT_EQ(uuid, independent_uuid(name)) << name;
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '3') << name;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
