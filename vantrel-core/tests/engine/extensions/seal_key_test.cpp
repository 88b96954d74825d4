#include "core/engine/extensions/seal_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::core::extensions {
namespace {

const std::string kDigits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(SealKey, InstallsSixtyFourDigitsAroundWhiteSpace) {
  ASSERT_TRUE(install_seal_key_hex(" \t" + kDigits + "\r\n").has_value());
  ASSERT_TRUE(seal_key_installed());
  auto key = installed_seal_key();
  ASSERT_TRUE(key.has_value());
  for (std::size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);
}

TEST(SealKey, UpperAndLowerCaseDigitsGiveTheSameKey) {
  ASSERT_TRUE(install_seal_key_hex(std::string(64, 'a')).has_value());
  auto lower = installed_seal_key();
  ASSERT_TRUE(install_seal_key_hex(std::string(64, 'A')).has_value());
  EXPECT_EQ(installed_seal_key(), lower);
  EXPECT_EQ((*lower)[0], 0xAA);
}

TEST(SealKey, RefusedTextsLeaveTheKeyAsItWas) {
  ASSERT_TRUE(install_seal_key_hex(kDigits).has_value());
  auto before = installed_seal_key();
  const std::string refused[] = {kDigits.substr(1),
                                 kDigits + "0",
                                 "0x" + kDigits.substr(2),
                                 kDigits.substr(0, 63) + "g",
                                 kDigits.substr(0, 32) + " " + kDigits.substr(33),
                                 ""};
  for (const auto& text : refused) {
    auto result = install_seal_key_hex(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), "The key for keeping sign-ins safe is not 64 hex digits.");
    EXPECT_EQ(installed_seal_key(), before);
  }
}

}  // namespace
}  // namespace vantrel::core::extensions
