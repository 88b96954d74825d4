// The developer's report program, run as a real child on the fixture descriptors.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "support/oracle_run.hpp"

namespace vantrel::core::engine {
namespace {

const std::string kProgram = std::string(VANTREL_TEST_PROGRAMS) + "/descriptor_report";
const std::string kFixtures = std::string(VANTREL_TEST_DATA) + "/descriptors/";

json::Value report_of(const std::vector<std::string>& argv, int expected_exit) {
  test::ProgramResult run = test::run_program(argv);
  EXPECT_EQ(run.exit_code, expected_exit) << run.err;
  auto value = json::parse_value(run.out);
  EXPECT_TRUE(value.has_value()) << run.out;
  return value ? *value : json::Value();
}

TEST(DescriptorReportProgram, HostableFixture) {
  json::Value report = report_of(
      {kProgram, kFixtures + "direct.json", "--cores", "8", "--memory-mb", "16384", "--free-disk-mb", "100000"}, 0);
  EXPECT_EQ(report["problems"], json::Value::array());
  EXPECT_TRUE(report["warnings"].is_array());
  EXPECT_EQ(report["hosting"]["blockers"], json::Value::array());
  EXPECT_EQ(report["hosting"]["hostable"], true);
  EXPECT_EQ(report["hosting"]["serverPresent"], false);
  EXPECT_FALSE(report["hosting"].contains("licenceNotice"));
}

TEST(DescriptorReportProgram, SmallComputerAndUnacceptedTerms) {
  json::Value report = report_of({kProgram, kFixtures + "bootstrap.json", "--memory-mb", "4096", "--cores", "2"}, 1);
  const std::string notice =
      "Nobody has accepted Emberfall Server Licence yet. Emberfall cannot be "
      "downloaded until somebody does.";
  EXPECT_EQ(report["hosting"]["blockers"],
            json::Value::array({"Emberfall needs 6 GB of memory and this computer has 4 GB.", notice}));
  EXPECT_EQ(report["hosting"]["licenceNotice"], notice);
  EXPECT_EQ(report["hosting"]["hostable"], false);
}

TEST(DescriptorReportProgram, RefusesBadArguments) {
  EXPECT_EQ(test::run_program({kProgram}).exit_code, 2);
  EXPECT_EQ(test::run_program({kProgram, kFixtures + "direct.json", "--cores", "many"}).exit_code, 2);
  EXPECT_EQ(test::run_program({kProgram, kFixtures + "missing.json"}).exit_code, 2);
}

}  // namespace
}  // namespace vantrel::core::engine
