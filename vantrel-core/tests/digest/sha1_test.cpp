#include "core/digest/sha1.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "support/oracle_run.hpp"

namespace vantrel::core::digest {
namespace {

std::vector<Sha1Engine> engines_here() {
  std::vector<Sha1Engine> engines{Sha1Engine::portable};
  if (sha1_engine_available(Sha1Engine::sha_extensions)) engines.push_back(Sha1Engine::sha_extensions);
  return engines;
}

std::string digest_with(Sha1Engine engine, std::string_view bytes) {
  Sha1 hasher(engine);
  hasher.update(bytes);
  return hasher.finish();
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(Sha1, GivesThePublishedDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha1_digest(c.input), c.digest) << c.input.size() << " bytes";
    for (Sha1Engine engine : engines_here()) EXPECT_EQ(digest_with(engine, c.input), c.digest);
  }
}

// Every length up to several blocks (the padding edges 55, 56, 63, 64 and 65 among them),
// hashed whole and fed in uneven pieces by each engine, against sha1sum on the same bytes.
TEST(Sha1, MatchesSha1sumAcrossBlockEdges) {
  test::ScratchFolder folder;
  std::mt19937_64 rng(0x5a1);
  std::vector<std::string> inputs;
  std::vector<std::string> argv{"sha1sum"};
  for (std::size_t n = 0; n <= 300; ++n) inputs.push_back(random_bytes(rng, n));
  for (std::size_t n : {1000, 4095, 4096, 4097, 65537}) inputs.push_back(random_bytes(rng, n));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto path = folder.path() / std::to_string(i);
    test::write_file(path, inputs[i]);
    argv.push_back(path.string());
  }
  auto run = test::run_program(argv);
  ASSERT_EQ(run.exit_code, 0) << run.err;

  std::istringstream lines(run.out);
  bool saw_leading_zero = false;
  for (const auto& input : inputs) {
    std::string expected, name;
    ASSERT_TRUE(lines >> expected >> name);
    std::string got = sha1_digest(input);
    ASSERT_EQ(got, expected) << input.size() << " bytes";
    for (std::size_t w = 0; w < 5; ++w) saw_leading_zero |= got[w * 8] == '0';

    for (Sha1Engine engine : engines_here()) {
      EXPECT_EQ(digest_with(engine, input), expected) << input.size() << " bytes";
      Sha1 pieces(engine);
      std::size_t at = 0;
      while (at < input.size()) {
        std::size_t take = std::min<std::size_t>(input.size() - at, rng() % 130);
        pieces.update(std::string_view(input).substr(at, take));
        at += take;
      }
      EXPECT_EQ(pieces.finish(), expected) << input.size() << " bytes in pieces";
    }
  }
  // The digest is written with leading zeros: some words here begin with one.
  EXPECT_TRUE(saw_leading_zero);
}

TEST(Sha1, HasherStartsOverAfterFinish) {
  Sha1 hasher;
  hasher.update("abc");
  EXPECT_EQ(hasher.finish(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hasher.finish(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, LargeFileMatchesSha1sum) {
  test::ScratchFolder folder;
  constexpr std::size_t size = 100u << 20;
  std::string data(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  auto path = folder.path() / "server.jar";
  test::write_file(path, data);
  auto run = test::run_program({"sha1sum", path.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string expected = run.out.substr(0, 40);

  EXPECT_EQ(sha1_digest(data), expected);
  // The way a fetcher hashes a file it streams: one read buffer at a time.
  Sha1 streamed;
  for (std::size_t at = 0; at < size; at += 1 << 16) streamed.update(std::string_view(data).substr(at, 1 << 16));
  EXPECT_EQ(streamed.finish(), expected);
}

}  // namespace
}  // namespace vantrel::core::digest
