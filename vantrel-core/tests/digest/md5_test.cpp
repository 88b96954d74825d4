#include "core/digest/md5.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <random>
#include <string>

namespace vantrel::core {
namespace {

std::array<std::uint8_t, 16> openssl_md5(std::string_view bytes) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr), 1);
  EXPECT_EQ(length, 16u);
  return digest;
}

// Every length from empty to past three blocks, so the padding's one- and two-block
// endings and each byte position of the length field are all exercised.
TEST(Md5, MatchesAnIndependentDigestForEveryLengthUpTo200Bytes) {
  std::mt19937 random(20240611);
  for (std::size_t length = 0; length <= 200; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    EXPECT_EQ(md5_digest(bytes), openssl_md5(bytes)) << "length " << length;
  }
}

TEST(Md5, KnownDigests) {
  const auto hex = [](const std::array<std::uint8_t, 16>& digest) {
    std::string text;
    for (auto byte : digest) text += fmt::format("{:02x}", byte);
    return text;
  };
  EXPECT_EQ(hex(md5_digest("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(md5_digest("The quick brown fox jumps over the lazy dog")), "9e107d9d372bb6826bd81d3542a419d6");
}

}  // namespace
}  // namespace vantrel::core
