// A GoogleTest program with cases that skip themselves, for the test of the test command's
// summary of skipped cases (scripts/skipped-tests-test): one suite where one case runs and
// one skips, and one suite whose cases all skip, in the body and in the fixture's set-up.
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PartlySkipped, Runs) { EXPECT_EQ(1 + 1, 2); }

TEST(PartlySkipped, SkipsWithItsReason) { GTEST_SKIP() << "this machine lacks what it needs"; }

class WhollySkipped : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) == "InItsSetUp") {
      GTEST_SKIP() << "skipped before its body";
    }
  }
};

TEST_F(WhollySkipped, InItsBody) { GTEST_SKIP(); }

TEST_F(WhollySkipped, InItsSetUp) { ADD_FAILURE() << "the body ran"; }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
