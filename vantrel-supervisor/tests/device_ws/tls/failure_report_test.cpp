#include "supervisor/device_ws/tls/failure_report.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "supervisor/errors/crash_folder.hpp"
#include "support/device_ws/log.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

core::reporting::Context host_context() {
  core::reporting::Context context;
  context.device_id = "dev-7";
  context.session = "host-1";
  return context;
}

TEST(TlsFailureReport, StashesTheOccurrenceAndLogsThatItWasRecorded) {
  test::DeviceWsLogCapture log;
  test::TempDir crashes;
  errors::set_app_errors_dir(crashes.path().string());
  report_device_tls_failure(host_context(), "cert-not-stored", true, "the new certificate was not stored: no space");
  report_device_tls_failure(host_context(), "cert-order-failed", false, "no certificate: refused");
  const auto files = errors::scan_crash_stash(crashes.path() / "app-errors");
  ASSERT_EQ(files.size(), 2u);
  std::map<std::string, nlohmann::json> by_kind;
  for (const auto& file : files) {
    auto stashed = nlohmann::json::parse(test::read_file(file));
    by_kind[stashed["occurrence"]["kind"]] = stashed;
  }
  const auto& stored = by_kind["cert-not-stored"]["occurrence"];
  EXPECT_EQ(stored["severity"], "error");
  EXPECT_EQ(stored["message"], "the new certificate was not stored: no space");
  EXPECT_EQ(stored["location"], "device-ws/tls");
  EXPECT_EQ(stored["source"], "native");
  EXPECT_GT(stored["atMs"].get<std::int64_t>(), 1'600'000'000'000);
  EXPECT_EQ(by_kind["cert-order-failed"]["occurrence"]["severity"], "fatal");
  EXPECT_EQ(log.count("[DeviceWs] recorded cert-not-stored for the next launch to report"), 1u);
  EXPECT_EQ(log.count("[DeviceWs] recorded cert-order-failed for the next "
                      "launch to report"),
            1u);
}

TEST(TlsFailureReport, WithoutAContextNothingIsFiledOrLogged) {
  test::DeviceWsLogCapture log;
  test::TempDir crashes;
  errors::set_app_errors_dir(crashes.path().string());
  report_device_tls_failure(std::nullopt, "cert-unusable", false, "the certificate could not be loaded: x");
  EXPECT_TRUE(errors::scan_crash_stash(crashes.path() / "app-errors").empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(TlsFailureReport, AStashThatCannotBeWrittenIsAWarning) {
  test::DeviceWsLogCapture log;
  test::TempDir crashes;
  errors::set_app_errors_dir(crashes.path().string());
  std::filesystem::remove_all(crashes.path() / "app-errors");
  report_device_tls_failure(host_context(), "cert-unusable", false, "the certificate could not be loaded: x");
  const auto warnings = log.matching("[DeviceWs] could not record cert-unusable: could not stash a report: ");
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
