#include "core/reporting/app_error/app_error_request.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "core/net/product_endpoints.hpp"
#include "core/reporting/app_error/fingerprint.hpp"

namespace vantrel::core::reporting {
namespace {

Context host_context() {
  Context c;
  c.device_id = "dev1";
  c.session = "host-42";
  c.platform = "linux";
  c.app_version = "0.1.0";
  c.api_url = fmt::format("https://{}/", kProductionApiHost);
  return c;
}

Occurrence simple_occurrence() {
  Occurrence o;
  o.source = Source::native;
  o.kind = "panic";
  o.message = "boom";
  o.at_ms = 1700000000000;
  return o;
}

json::Value build_body(const Occurrence& o, const Context& c = host_context()) {
  const auto print = error_fingerprint(o);
  Request r = build_app_error_request(c, o, print.fingerprint, print.signature, ReportCounts{3, 7, -5});
  EXPECT_EQ(r.method, RequestMethod::post);
  EXPECT_EQ(r.auth, RequestAuth::device);
  EXPECT_EQ(r.path, "/api/app-error/");
  return r.body.get();
}

TEST(AppErrorRequest, BodyHasTheTwentyThreeKeysInByteOrder) {
  Occurrence o = simple_occurrence();
  const json::Value body = build_body(o);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "appVersion", "bundle",   "deployment", "device",   "extra",   "fingerprint", "firstSeenMs", "hostRevision",
      "http",       "kind",     "lastSeenMs", "location", "message", "occurrences", "platform",    "server",
      "session",    "severity", "signature",  "source",   "stack",   "suppressed",  "uiVersion"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(
      json::write_compact(body),
      fmt::format(R"({{"appVersion":"0.1.0","bundle":null,"deployment":"production","device":"dev1","extra":{{}},)"
                  R"("fingerprint":"{}","firstSeenMs":-5,"hostRevision":null,"http":null,"kind":"panic",)"
                  R"("lastSeenMs":1700000000000,"location":null,"message":"boom","occurrences":3,)"
                  R"("platform":"linux","server":null,"session":"host-42","severity":"error",)"
                  R"("signature":"boom","source":"native","stack":null,"suppressed":7,"uiVersion":null}})",
                  error_fingerprint(o).fingerprint));

  o.http = Http{"GET", "https://api.example.com/api/server/42/state/?x=1", 503, std::nullopt};
  EXPECT_EQ(json::write_compact(build_body(o)["http"]),
            R"({"body":null,"method":"GET","path":"/api/server/{id}/state/","status":503})");
  o.http->body = "server said password=hunter2";
  o.http->method = "VERYLONGMETHODNAME";
  const auto http = build_body(o)["http"];
  EXPECT_EQ(http["body"], "server said password=[secret redacted]");
  EXPECT_EQ(http["method"], "VERYL[truncated]");
}

TEST(AppErrorRequest, TextsAreRedactedThenCut) {
  Occurrence o = simple_occurrence();
  o.message = std::string(1030, 'm');
  EXPECT_EQ(build_body(o)["message"], std::string(1013, 'm') + "[truncated]");
  o.message = std::string(1024, 'm');
  EXPECT_EQ(build_body(o)["message"], o.message);

  // The cut applies to the redacted text: the address shrinks to its marker first.
  o.message = "mail alice.very.long.name@example.com " + std::string(1030, 'x');
  const std::string message = build_body(o)["message"];
  EXPECT_TRUE(message.starts_with("mail [email redacted] xxx")) << message;
  EXPECT_EQ(message.size(), 1024u);

  o.message = "m";
  o.stack = std::string(9000, 's');
  o.location = std::string(300, 'l');
  o.kind = std::string(130, 'k');
  const auto body = build_body(o);
  EXPECT_EQ(body["stack"].get<std::string>().size(), 8192u);
  EXPECT_EQ(body["location"].get<std::string>().size(), 256u);
  EXPECT_EQ(body["kind"], std::string(109, 'k') + "[truncated]");
}

TEST(AppErrorRequest, PrivateDataLeavesNoWhereButTheFingerprintStays) {
  Occurrence o = simple_occurrence();
  o.source = Source::host;
  o.kind = "login password=kindsecret";
  o.message = "login failed for alice@example.com password=hunter2 from 203.0.113.9";
  o.extra["user"] = json::Value("bob@example.org");
  o.extra["nested"] = json::Value::parse(R"({"ips":["10.1.2.3"],"n":5,"ok":true,"none":null})");
  const auto print = error_fingerprint(o);
  const Request r =
      build_app_error_request(host_context(), o, print.fingerprint, print.signature, ReportCounts{1, 0, 0});
  const std::string text = json::write_compact(r.body.get());
  for (std::string_view secret : {"alice", "hunter", "203.0.113.9", "kindsecret", "bob@", "10.1.2.3"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(r.body.get()["fingerprint"], print.fingerprint);
  EXPECT_EQ(r.body.get()["signature"], "login failed for [email redacted] password=[secret redacted] from #.#.#.#");
  EXPECT_EQ(json::write_compact(r.body.get()["extra"]),
            R"({"nested":{"ips":["[ip redacted]"],"n":5,"none":null,"ok":true},"user":"[email redacted]"})");
}

TEST(AppErrorRequest, ExtraAndBodySizeLimits) {
  // {"a":"xxx…"} is 8 bytes of JSON around the text.
  Occurrence o = simple_occurrence();
  o.extra["a"] = json::Value(std::string(2040, 'x'));
  EXPECT_EQ(json::write_compact(build_body(o)["extra"]).size(), 2048u);
  o.extra["a"] = json::Value(std::string(2041, 'x'));
  EXPECT_EQ(json::write_compact(build_body(o)["extra"]), R"({"_dropped":true})");

  // The context's texts are sent whole, so the bundle pads the body to any size.
  o.extra = {{"e", json::Value("x")}};
  o.stack = std::string(100, 's');
  Context padded = host_context();
  padded.bundle = "";
  const std::size_t base = json::write_compact(build_body(o, padded)).size();
  padded.bundle = std::string(kReportBodyLimit - base, 'b');
  const auto at_limit = build_body(o, padded);
  EXPECT_EQ(json::write_compact(at_limit).size(), kReportBodyLimit);
  EXPECT_EQ(at_limit["stack"], *o.stack);

  padded.bundle->push_back('b');
  const auto one_over = build_body(o, padded);
  EXPECT_EQ(one_over["stack"], kDroppedText);
  EXPECT_EQ(one_over["message"], "boom");
  EXPECT_EQ(one_over["extra"], json::Value({{"e", "x"}}));

  // Without a stack, dropping it makes the body longer: message and extra go together.
  o.stack.reset();
  padded.bundle = std::string(kReportBodyLimit - base + 100 + 2 - 4 + 1, 'b');
  const auto no_stack = build_body(o, padded);
  EXPECT_EQ(no_stack["stack"], kDroppedText);
  EXPECT_EQ(no_stack["message"], kDroppedText);
  EXPECT_EQ(json::write_compact(no_stack["extra"]), R"({"_dropped":true})");

  // Still too large after both: sent as it is.
  padded.bundle = std::string(20000, 'b');
  const auto huge = build_body(o, padded);
  EXPECT_GT(json::write_compact(huge).size(), kReportBodyLimit);
  EXPECT_EQ(huge["message"], kDroppedText);
}

TEST(AppErrorRequest, DeploymentFromTheApiAddress) {
  const std::pair<std::string, std::string_view> cases[] = {
      {fmt::format("https://{}/", kProductionApiHost), "production"},
      {fmt::format("https://{}:8443/api", kProductionApiHost), "production"},
      {std::string(kProductionApiHost), "production"},
      {fmt::format("https://{}/", kStagingApiHost), "staging"},
      {"https://api.other.example:8443", "staging"},
      {"api.other.example/x", "staging"},
      {"http://127.0.0.1:8000/", "unknown"},
      {"https://www.example.com/", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(deployment_of(url), expected) << url;
}

}  // namespace
}  // namespace vantrel::core::reporting
