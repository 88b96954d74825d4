// The committed corpus of the host request reader's fuzz target, through its entry.
#include <gtest/gtest.h>

#include "host_requests_entry.hpp"
#include "support/fuzz_corpus.hpp"

namespace vantrel::fuzz {
namespace {

TEST(HostRequestsFuzzCorpus, EverySeedPassesTheEntry) {
  EXPECT_GE(test::replay_fuzz_corpus("host_requests", host_requests_one_input), 10u);
}

}  // namespace
}  // namespace vantrel::fuzz
