#include "core/reporting/request_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::reporting {
namespace {

json::Node node_of(std::string_view text) {
  auto node = json::parse_node(text);
  EXPECT_TRUE(node) << text;
  return node ? *node : json::Node{};
}

TEST(ReadRequestMethod, ReadsANameOrAOneKeyObjectWithNull) {
  struct Case {
    const char* text;
    RequestMethod method;
  };
  const Case cases[] = {
      {R"("post")", RequestMethod::post},      {R"("patch")", RequestMethod::patch},
      {R"("get")", RequestMethod::get},        {R"({"patch":null})", RequestMethod::patch},
      {R"({"get":null})", RequestMethod::get},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_request_method(node_of(c.text));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.method);
  }
}

TEST(ReadRequestMethod, RefusesOtherShapesNamingWhatWasExpected) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"patch":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"post":null,"get":null})", "invalid value: map, expected map with a single key"},
      {R"(["patch"])", "invalid type: sequence, expected string or map"},
      {R"("put")", "unknown variant `put`, expected one of `post`, `patch`, `get`"},
      {R"("POST")", "unknown variant `POST`, expected one of `post`, `patch`, `get`"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_request_method(node_of(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(ReadRequestAuth, ReadsBothTokensInBothFormsAndNothingElse) {
  EXPECT_EQ(read_request_auth(node_of(R"("device")")), RequestAuth::device);
  EXPECT_EQ(read_request_auth(node_of(R"({"user":null})")), RequestAuth::user);
  auto unknown = read_request_auth(node_of(R"("admin")"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown variant `admin`, expected `device` or `user`");
  EXPECT_FALSE(read_request_auth(node_of(R"({"user":{}})")));
  EXPECT_FALSE(read_request_auth(node_of("1")));
}

TEST(ReadRequest, ReadsAStoredRequestInObjectAndArrayForm) {
  auto from_object = json::read_from_text<Request>(
      R"({"path":"/api/app-error/","auth":{"device":null},"method":"patch","body":{"a":[1]},"extra":true})");
  ASSERT_TRUE(from_object) << from_object.error().text();
  EXPECT_EQ(from_object->method, RequestMethod::patch);
  EXPECT_EQ(from_object->path, "/api/app-error/");
  EXPECT_EQ(from_object->auth, RequestAuth::device);
  EXPECT_EQ(from_object->body.get(), nlohmann::json::parse(R"({"a":[1]})"));

  auto from_array = json::read_from_text<Request>(R"(["get","/api/server/",null,"user"])");
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(from_array->method, RequestMethod::get);
  EXPECT_EQ(from_array->auth, RequestAuth::user);
  EXPECT_TRUE(from_array->body.is_null());
}

TEST(ReadRequest, ARequestWhoseMethodOrAuthDoesNotReadFailsWhole) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"method":"put","path":"/api/x/","body":1,"auth":"device"})",
       "unknown variant `put`, expected one of `post`, `patch`, `get`"},
      {R"({"method":"post","path":"/api/x/","body":1,"auth":["user"]})",
       "invalid type: sequence, expected string or map"},
      {R"({"method":"post","path":"/api/x/","body":1})", "missing field `auth`"},
      {R"(["post","/api/x/",1])", "invalid length 3, expected struct Request with 4 elements"},
      {R"("post")", "invalid type: string \"post\", expected struct Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::read_from_text<Request>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace vantrel::core::reporting
