#include "supervisor/errors/stashed.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel::supervisor::errors {
namespace {

using core::reporting::Context;
using core::reporting::Http;
using core::reporting::Occurrence;
using core::reporting::Severity;
using core::reporting::Source;

Stashed certificate_failure() {
  Stashed s;
  s.context = Context{"d1", "s1", "linux", "0.1.0", std::nullopt, std::nullopt, std::nullopt, "u1", std::nullopt};
  s.occurrence.source = Source::native;
  s.occurrence.kind = "k1";
  s.occurrence.message = "m1";
  s.occurrence.location = "device-ws/tls";
  s.occurrence.at_ms = 1700000000000;
  return s;
}

TEST(StashedWriter, WritesEveryKeyInFieldOrder) {
  EXPECT_EQ(write_stashed(certificate_failure()),
            R"({"context":{"deviceId":"d1","session":"s1","platform":"linux","appVersion":"0.1.0","bundle":null,)"
            R"("uiVersion":null,"hostRevision":null,"apiUrl":"u1","serverId":null},"occurrence":{"source":"native",)"
            R"("severity":"error","kind":"k1","message":"m1","stack":null,"location":"device-ws/tls","http":null,)"
            R"("extra":{},"atMs":1700000000000}})");

  Stashed full = certificate_failure();
  full.context.reset();
  full.occurrence.severity = Severity::fatal;
  full.occurrence.stack = "line \"1\"\n\tline 2";
  full.occurrence.http = Http{"GET", "/api/x/", 503, std::nullopt};
  full.occurrence.extra["b"] = core::json::Value(1);
  full.occurrence.extra["a"] = core::json::Value::parse(R"({"z":[true,null],"y":"t"})");
  full.occurrence.at_ms = -5;
  const std::string text = write_stashed(full);
  EXPECT_EQ(text, R"({"context":null,"occurrence":{"source":"native","severity":"fatal","kind":"k1","message":"m1",)"
                  R"("stack":"line \"1\"\n\tline 2","location":"device-ws/tls","http":{"method":"GET","url":"/api/x/",)"
                  R"("status":503,"body":null},"extra":{"a":{"y":"t","z":[true,null]},"b":1},"atMs":-5}})");
  EXPECT_EQ(read_stashed(text), full);
  EXPECT_EQ(read_stashed(write_stashed(certificate_failure())), certificate_failure());
}

TEST(StashedReader, RefusesWhatIsNotExactlyOneWellFormedRecord) {
  const std::string_view unreadable[] = {
      R"({"occurrence":{},"occurrence":{}})",
      R"({"occurrence":{"kind":"a","kind":"b"}})",
      R"({"occurrence":{"extra":{"a":1,"a":2}}})",
      R"({"occurrence":{"extra":{"a":{"x":1,"x":1}}}})",
      R"({"occurrence":{},"future":{"k":1,"k":2}})",
      R"({"occurrence":{"severity":"warning"}})",
      R"({"occurrence":{"source":"UI"}})",
      R"({"occurrence":{"source":{"ui":null}}})",
      R"({"occurrence":{"http":{"method":"GET","url":"/"}}})",
      R"({"occurrence":{"http":{"method":"GET","url":"/","status":70000}}})",
      R"({"occurrence":{"http":{"method":"GET","url":"/","status":-1}}})",
      R"({"occurrence":{"http":["GET","/",500]}})",
      R"({"occurrence":{"extra":null}})",
      R"({"occurrence":{"extra":[]}})",
      R"({"occurrence":{"atMs":1.5}})",
      R"({"occurrence":{"atMs":1.0}})",
      R"({"occurrence":{"atMs":"1"}})",
      R"({"occurrence":{"kind":null}})",
      R"({"occurrence":{"message":5}})",
      R"({"occurrence":{}},{})",
      R"(x{"occurrence":{}})",
      R"({"occurrence":{}}x)",
      R"({"context":{"hostRevision":4294967296},"occurrence":{}})",
      R"({"context":{}})",
      R"({})",
      R"([null])",
      R"("occurrence")",
      "",
  };
  for (auto text : unreadable) EXPECT_FALSE(read_stashed(text)) << text;
}

TEST(StashedReader, FillsDefaultsSkipsUnknownKeysAndTakesArrays) {
  const auto bare = read_stashed(" \t\r\n{\"occurrence\":{}}\n");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->context);
  EXPECT_EQ(bare->occurrence, Occurrence{});
  EXPECT_EQ(bare->occurrence.source, Source::ui);
  EXPECT_EQ(bare->occurrence.severity, Severity::error);
  EXPECT_EQ(bare->occurrence.at_ms, 0);

  const auto null_context = read_stashed(R"({"context":null,"occurrence":{}})");
  ASSERT_TRUE(null_context);
  EXPECT_FALSE(null_context->context);

  const auto with_unknown = read_stashed(
      R"({"v":2,"context":{"deviceId":"d","future":{"a":[1]},"hostRevision":7},)"
      R"("occurrence":{"kind":"k","next":null,"http":{"method":"GET","url":"/u","status":404,"extra":1}}})");
  ASSERT_TRUE(with_unknown);
  ASSERT_TRUE(with_unknown->context);
  EXPECT_EQ(with_unknown->context->device_id, "d");
  EXPECT_EQ(with_unknown->context->host_revision, 7u);
  EXPECT_EQ(with_unknown->occurrence.http, (Http{"GET", "/u", 404, std::nullopt}));

  // Arrays in field order: short ones for context and occurrence, whole ones for the
  // http part and the stashed record.
  const auto arrays = read_stashed(R"([["d","s"],["host","fatal","k","m",null,"loc",["POST","/p",500,"b"]]])");
  ASSERT_TRUE(arrays);
  ASSERT_TRUE(arrays->context);
  EXPECT_EQ(arrays->context->session, "s");
  EXPECT_EQ(arrays->context->api_url, "");
  EXPECT_EQ(arrays->occurrence.source, Source::host);
  EXPECT_EQ(arrays->occurrence.severity, Severity::fatal);
  EXPECT_EQ(arrays->occurrence.location, "loc");
  EXPECT_EQ(arrays->occurrence.http, (Http{"POST", "/p", 500, "b"}));
  EXPECT_TRUE(arrays->occurrence.extra.empty());
  EXPECT_FALSE(read_stashed(R"([null])"));
  EXPECT_TRUE(read_stashed(R"([null,{}])"));
}

TEST(StashedReader, ContextCopiesStandAlone) {
  Context context = *certificate_failure().context;
  context.server_id = "srv";
  Context copy = core::reporting::clone_report_context(context);
  context.device_id = "changed";
  EXPECT_EQ(copy.device_id, "d1");
  EXPECT_EQ(copy.server_id, "srv");
}

}  // namespace
}  // namespace vantrel::supervisor::errors
