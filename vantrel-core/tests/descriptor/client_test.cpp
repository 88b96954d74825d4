#include "core/descriptor/client.hpp"

#include <gtest/gtest.h>

#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

// Store entries: absent kind and join method are the catch-alls `other` and `info`, any
// unknown name reads as them, and the Steam id is a 32-bit whole number.
TEST(ClientStore, ReadsItsParticularShapes) {
  const testing::ReadCase<ClientStore> cases[] = {
      {"{}", "", [](const ClientStore& s) { return s.store == StoreKind::other && s.join == JoinMethod::info; }},
      {"[]", "", [](const ClientStore& s) { return s == ClientStore{}; }},
      {R"({"store": "epic", "join": "link"})", "",
       [](const ClientStore& s) { return s.store == StoreKind::other && s.join == JoinMethod::info; }},
      {R"({"store": "Steam"})", "", [](const ClientStore& s) { return s.store == StoreKind::other; }},
      {R"({"store": {"steam": null}, "join": {"args": null}, "appId": 0})", "",
       [](const ClientStore& s) {
         return s.store == StoreKind::steam && s.join == JoinMethod::args && s.app_id == 0u;
       }},
      {R"({"store": null})", "invalid type: null, expected string or map"},
      {R"({"join": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"appId": null})", "", [](const ClientStore& s) { return !s.app_id; }},
      {R"({"appId": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"appId": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"appId": 730.0})", "invalid type: floating point `730.0`, expected u32"},
      {R"(["xbox", null, "Pkg_1234567890abc", "App", "9NBLGGH2JHXJ", "url"])", "",
       [](const ClientStore& s) {
         return s.store == StoreKind::xbox && s.package_family_name == "Pkg_1234567890abc" &&
                s.application_id == "App" && s.store_id == "9NBLGGH2JHXJ" && s.join == JoinMethod::url;
       }},
  };
  testing::expect_read_cases<ClientStore>(cases);
}

TEST(Client, OptionalKeysTakeNullAndStoresDoNot) {
  const testing::ReadCase<Client> cases[] = {
      {R"({"joinUrl": null, "srv": null, "joinHint": null, "joinArgs": null})", "",
       [](const Client& c) { return c == Client{}; }},
      {R"({"joinArgs": []})", "", [](const Client& c) { return c.join_args == std::vector<std::string>{}; }},
      {R"({"stores": null})", "invalid type: null, expected a sequence"},
      {R"({"stores": []})", "", [](const Client& c) { return c == Client{}; }},
      {R"({"joinArgs": "+connect"})", R"(invalid type: string "+connect", expected a sequence)"},
  };
  testing::expect_read_cases<Client>(cases);
}

}  // namespace
}  // namespace vantrel::core::descriptor
