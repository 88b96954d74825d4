#include "core/reporting/request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::core::reporting {
namespace {

TEST(WriteAppErrorRequest, GivesTheFourKeysInByteOrder) {
  struct Case {
    Request request;
    std::string_view expected;
  };
  const Case cases[] = {
      {Request{RequestMethod::patch, "/api/server/s1/", RequestAuth::user,
               json::Value::parse(R"({"environment_variables":{"OPS":"a"}})")},
       R"({"auth":"user","body":{"environment_variables":{"OPS":"a"}},"method":"patch","path":"/api/server/s1/"})"},
      {Request{RequestMethod::post, "/api/app-error/", RequestAuth::device, json::Value::parse(R"({"b":1,"a":2})")},
       R"({"auth":"device","body":{"a":2,"b":1},"method":"post","path":"/api/app-error/"})"},
      {Request{RequestMethod::get, "/api/x/", RequestAuth::device, json::Box()},
       R"({"auth":"device","body":null,"method":"get","path":"/api/x/"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(write_app_error_request(c.request)), c.expected);
}

}  // namespace
}  // namespace vantrel::core::reporting
