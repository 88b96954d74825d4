#include "supervisor/minecraft_fetch/download_client.hpp"

#include <gtest/gtest.h>

#include "support/http_fixture.hpp"

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;
using test::FixtureReply;
using test::FixtureRequest;

TEST(DownloadClient, OneClientPerKindForTheWholeProcess) {
  auto first = download_client(DownloadClientKind::https_only);
  auto second = download_client(DownloadClientKind::https_only);
  auto any = download_client(DownloadClientKind::any_scheme);
  ASSERT_TRUE(first && second && any);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_NE(first->get(), any->get());
  EXPECT_EQ(any->get(), download_client(DownloadClientKind::any_scheme)->get());
}

TEST(DownloadClient, SendsItsUserAgentAndKeepsToItsSchemes) {
  test::TestNetworkScope network;
  test::HttpFixture tls{test::shared_test_ca().server};
  test::HttpFixture plain;
  for (auto* f : {&tls, &plain}) f->route("/doc", [](const FixtureRequest&) { return FixtureReply::text(200, "x"); });

  auto https_only = *download_client(DownloadClientKind::https_only);
  auto any = *download_client(DownloadClientKind::any_scheme);
  EXPECT_TRUE(https_only->send(build_get_request(tls.url("/doc")), http::Wait::at_most(60s)).has_value());
  EXPECT_FALSE(https_only->send(build_get_request(plain.url("/doc")), http::Wait::at_most(60s)).has_value());
  EXPECT_TRUE(any->send(build_get_request(plain.url("/doc")), http::Wait::at_most(60s)).has_value());

  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].header("user-agent"), "VantrelDesktop/0.1.0");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].header("user-agent"), "VantrelDesktop/0.1.0");
}

}  // namespace
}  // namespace vantrel::supervisor
