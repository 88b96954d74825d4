// The seal on a record of the program's own: the HMAC-SHA256 that sealed records already
// on disk carry, so it must stay the same; it verifies for the same key, purpose, place and
// record, and for nothing else.
#include "supervisor/records/seal.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor {
namespace {

// What a seal is taken over, beside the key.
struct Parts {
  std::string purpose;
  std::string place;
  std::string record;
};

RecordKey test_key(unsigned char first) {
  RecordKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + i);
  return key;
}

// The same seal computed another way: OpenSSL's one-shot HMAC over the purpose, a NUL
// byte, the place, a NUL byte and the record.
std::string one_shot_seal(const RecordKey& key, std::string_view purpose, std::string_view place,
                          std::string_view record) {
  std::string message(purpose);
  message.push_back('\0');
  message.append(place);
  message.push_back('\0');
  message.append(record);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0xF]);
  }
  return text;
}

TEST(RecordSeal, IsTheHmacSha256OfPurposePlaceAndRecordInLowercaseHex) {
  const RecordKey key = test_key(1);
  const std::vector<Parts> cases = {
      {"unsent-backup-report", "/home/someone/servers/a", R"({"job":"backup-1"})"},
      {"", "", ""},
      {"journal", "/srv/w\xC3\xB6rld", std::string("line one\nline\0two", 17)},
  };
  for (const Parts& c : cases) {
    const std::optional<std::string> seal = record_seal(key, c.purpose, c.place, c.record);
    ASSERT_TRUE(seal.has_value()) << c.purpose;
    EXPECT_EQ(*seal, one_shot_seal(key, c.purpose, c.place, c.record)) << c.purpose;
    EXPECT_EQ(seal->size(), 64u);
    EXPECT_EQ(seal->find_first_not_of("0123456789abcdef"), std::string::npos) << *seal;
    EXPECT_EQ(record_seal(key, c.purpose, c.place, c.record), seal) << "the same inputs seal alike";
  }
}

TEST(RecordSeal, MatchesOnlyItsOwnKeyPurposePlaceAndRecord) {
  const RecordKey key = test_key(1);
  const std::string purpose = "unsent-backup-report";
  const std::string place = "/home/someone/servers/a";
  const std::string record = R"({"job":"backup-1","ok":true})";
  const std::string seal = record_seal(key, purpose, place, record).value();
  ASSERT_TRUE(record_seal_matches(key, purpose, place, record, seal));

  std::string changed_record = record;
  changed_record[8] ^= 0x01;
  std::string changed_seal = seal;
  changed_seal.back() = changed_seal.back() == '0' ? '1' : '0';
  RecordKey other_key = key;
  other_key[31] ^= 0x80;

  struct Case {
    const char* what;
    RecordKey key;
    std::string purpose;
    std::string place;
    std::string record;
    std::string seal;
  };
  const std::vector<Case> refused = {
      {"a changed byte of the record", key, purpose, place, changed_record, seal},
      {"a record with a byte more", key, purpose, place, record + " ", seal},
      {"a changed digit of the seal", key, purpose, place, record, changed_seal},
      {"the seal cut short", key, purpose, place, record, seal.substr(0, 63)},
      {"the seal with a digit more", key, purpose, place, record, seal + "0"},
      {"no seal", key, purpose, place, record, ""},
      {"another purpose", key, "journal", place, record, seal},
      {"another place", key, purpose, "/home/someone/servers/b", record, seal},
      {"another key", other_key, purpose, place, record, seal},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(record_seal_matches(c.key, c.purpose, c.place, c.record, c.seal)) << c.what;
  }
}

TEST(RecordSeal, MovingBytesBetweenPartsChangesTheSeal) {
  const RecordKey key = test_key(7);
  // The same bytes in a row, cut in other places.
  const std::vector<Parts> splits = {
      {"ab", "c", "d"}, {"a", "bc", "d"}, {"abc", "", "d"}, {"ab", "cd", ""}, {"", "abc", "d"},
  };
  std::vector<std::string> seals;
  for (const Parts& s : splits) seals.push_back(record_seal(key, s.purpose, s.place, s.record).value());
  for (std::size_t i = 0; i < splits.size(); ++i) {
    for (std::size_t j = i + 1; j < splits.size(); ++j) {
      EXPECT_NE(seals[i], seals[j]) << i << " and " << j;
      EXPECT_FALSE(record_seal_matches(key, splits[j].purpose, splits[j].place, splits[j].record, seals[i]))
          << i << " and " << j;
    }
  }
}

}  // namespace
}  // namespace vantrel::supervisor
