#include "core/engine/extensions/sealed_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/extensions/seal_key.hpp"
#include "support/oracle_run.hpp"

namespace vantrel::core::extensions {
namespace {

using namespace std::string_literals;

const std::string kKeyHex = "8f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
const std::string kOtherKeyHex = "00112233445566778899aabbccddeeff8f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// The record format as an independent implementation reads and writes it.
const char* const kNodeOpen =
    "const c=require('crypto');const [k,r,p]=process.argv.slice(1);const b=Buffer.from(r,'hex');"
    "const d=c.createDecipheriv('aes-256-gcm',Buffer.from(k,'hex'),b.subarray(1,13));d.setAAD(Buffer.from(p));"
    "d.setAuthTag(b.subarray(b.length-16));"
    "process.stdout.write(Buffer.concat([d.update(b.subarray(13,b.length-16)),d.final()]).toString('hex'))";
const char* const kNodeSeal =
    "const c=require('crypto');const [k,t,p]=process.argv.slice(1);const n=c.randomBytes(12);"
    "const e=c.createCipheriv('aes-256-gcm',Buffer.from(k,'hex'),n);e.setAAD(Buffer.from(p));"
    "const x=Buffer.concat([e.update(Buffer.from(t,'hex')),e.final()]);"
    "process.stdout.write(Buffer.concat([Buffer.from([2]),n,x,e.getAuthTag()]).toString('hex'))";

TEST(SealedRecord, SealsUnderTheKeyWithAFreshNonceEachTime) {
  ASSERT_TRUE(install_seal_key_hex(kKeyHex).has_value());
  auto empty = seal_secret("", "hytale");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 29u);
  EXPECT_EQ((*empty)[0], '\x02');
  EXPECT_EQ(open_sealed_record(*empty, "hytale"), std::string());

  const std::string secret = R"({"refreshToken":"t","version":1})";
  auto first = seal_secret(secret, "hytale");
  auto second = seal_secret(secret, "hytale");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->size(), 1 + 12 + secret.size() + 16);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(open_sealed_record(*first, "hytale"), secret);
  EXPECT_EQ(open_sealed_record(*second, "hytale"), secret);
}

TEST(SealedRecord, RefusesEveryRecordItCannotVouchFor) {
  ASSERT_TRUE(install_seal_key_hex(kKeyHex).has_value());
  const std::string secret = "a kept secret";
  const std::string record = seal_secret(secret, "hytale").value();

  EXPECT_EQ(open_sealed_record(record, "palworld"), std::unexpected(SealRefusal::not_verified));
  EXPECT_EQ(open_sealed_record(record, "hytal"), std::unexpected(SealRefusal::not_verified));
  for (std::size_t i = 0; i < record.size(); ++i) {
    std::string changed = record;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(open_sealed_record(changed, "hytale").has_value()) << "byte " << i;
  }
  EXPECT_FALSE(open_sealed_record(record.substr(0, record.size() - 1), "hytale").has_value());

  struct Case {
    std::string record;
    SealRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"", SealRefusal::empty},
      {std::string(1, '\x00') + record.substr(1), SealRefusal::newer_version},
      {"\x01" + record.substr(1), SealRefusal::windows_record},
      {"\x04" + record.substr(1), SealRefusal::newer_version},
      {"\xff" + record.substr(1), SealRefusal::newer_version},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_sealed_record(c.record, "hytale"), std::unexpected(c.refusal)) << to_hex(c.record);
  }
  // Nonce and tag need 28 bytes after the mode byte; a 29-byte record is the shortest.
  for (std::size_t size = 13; size <= 28; ++size) {
    EXPECT_EQ(open_sealed_record(record.substr(0, size), "hytale"), std::unexpected(SealRefusal::too_short)) << size;
  }

  ASSERT_TRUE(install_seal_key_hex(kOtherKeyHex).has_value());
  EXPECT_EQ(open_sealed_record(record, "hytale"), std::unexpected(SealRefusal::not_verified));
}

TEST(SealedRecord, PlainRecordsOfEarlierVersionsOpenOnlyForTheirOwner) {
  // The same answers with a key installed as in a process without one (below).
  ASSERT_TRUE(install_seal_key_hex(kKeyHex).has_value());
  EXPECT_EQ(open_sealed_record("\x03hytale\x00{}"s, "hytale"), "{}");
  EXPECT_EQ(open_sealed_record("\x03hytale\x00"s, "hytale"), "");
  for (const std::string& refused : {"\x03hytale"s, "\x03hytale\x01{}"s, "\x03palworld\x00{}"s, "\x03hytal"s}) {
    EXPECT_EQ(open_sealed_record(refused, "hytale"), std::unexpected(SealRefusal::other_purpose)) << to_hex(refused);
  }
}

TEST(SealedRecord, AProcessWithoutAKeySealsNothingAndOpensOnlyPlainRecords) {
  const std::string tool = std::string(VANTREL_TEST_PROGRAMS) + "/sealed_record_tool";
  auto sealed = test::run_program({tool, "seal", "hytale"}, "secret");
  EXPECT_EQ(sealed.exit_code, 1);
  EXPECT_EQ(sealed.out, "error: This computer could not keep that safe.");

  auto plain = test::run_program({tool, "open", "hytale"}, "\x03hytale\x00{}"s);
  EXPECT_EQ(plain.out, "opened {}");
  auto other = test::run_program({tool, "open", "hytale"}, "\x03palworld\x00{}"s);
  EXPECT_EQ(other.out, "refused " + std::to_string(static_cast<int>(SealRefusal::other_purpose)));

  // A record sealed under a key is refused by a process that was not given it.
  auto record = test::run_program({tool, "--key", kKeyHex, "seal", "hytale"}, "secret");
  ASSERT_EQ(record.exit_code, 0) << record.out;
  EXPECT_EQ(test::run_program({tool, "open", "hytale"}, record.out).out,
            "refused " + std::to_string(static_cast<int>(SealRefusal::no_key)));
  EXPECT_EQ(test::run_program({tool, "--key", kKeyHex, "open", "hytale"}, record.out).out, "opened secret");
}

TEST(SealedRecord, NodeCryptoReadsAndWritesTheSameRecords) {
  ASSERT_TRUE(install_seal_key_hex(kKeyHex).has_value());
  const std::string secret = R"({"issuedAt":1700000000,"refreshToken":"r-1","version":1})";
  auto record = seal_secret(secret, "hytale");
  ASSERT_TRUE(record.has_value());
  auto opened = test::run_program({"node", "-e", kNodeOpen, kKeyHex, to_hex(*record), "hytale"});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(from_hex(opened.out), secret);

  for (const std::string& plaintext : {secret, std::string()}) {
    auto sealed = test::run_program({"node", "-e", kNodeSeal, kKeyHex, to_hex(plaintext), "hytale"});
    ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
    const std::string node_record = from_hex(sealed.out);
    EXPECT_EQ(node_record.size(), 29 + plaintext.size());
    EXPECT_EQ(open_sealed_record(node_record, "hytale"), plaintext);
    EXPECT_FALSE(open_sealed_record(node_record, "palworld").has_value());
  }
}

}  // namespace
}  // namespace vantrel::core::extensions
