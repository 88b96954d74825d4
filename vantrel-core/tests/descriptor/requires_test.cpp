#include "core/descriptor/requires.hpp"

#include <gtest/gtest.h>

#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

using testing::parsed;

// The Java requirement is the one record whose array form is exactly one element long;
// its short-array text is singular.
TEST(Requires, ReadsItsParticularShapes) {
  const testing::ReadCase<Requires> cases[] = {
      {R"({"ramMb": 4096})", "",
       [](const Requires& r) {
         return r == Requires{4096, 0, std::nullopt, std::nullopt};
       }},
      {R"({"cpuCores": null, "java": null})", "", [](const Requires& r) { return r == Requires{}; }},
      {R"({"ramMb": null})", "invalid type: null, expected u64"},
      {R"({"diskMb": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"ramMb": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"cpuCores": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"java": {"major": 21, "vendor": "zulu"}})", "",
       [](const Requires& r) { return r.java == JavaRequirement{21}; }},
      {R"({"java": {"vendor": "zulu"}})", "missing field `major`"},
      {R"({"java": [17]})", "", [](const Requires& r) { return r.java == JavaRequirement{17}; }},
      {R"({"java": []})", "invalid length 0, expected struct JavaRequirement with 1 element"},
      {R"({"java": [17, 21]})", "invalid length 2, expected fewer elements in array"},
      {R"({"java": 17})", "invalid type: integer `17`, expected struct JavaRequirement"},
      {R"({"java": {"major": -8}})", "invalid value: integer `-8`, expected u32"},
      {"[1, 2, 3, [4]]", "",
       [](const Requires& r) {
         return r == Requires{1, 2, 3, JavaRequirement{4}};
       }},
      {"[1, 2, 3, [4], 5]", "invalid length 5, expected fewer elements in array"},
  };
  testing::expect_read_cases<Requires>(cases);
  EXPECT_EQ(testing::take(deserialize_java_requirement(parsed("null"))), std::optional<JavaRequirement>{});
  EXPECT_EQ(deserialize_requires(parsed("null")).error().message, "invalid type: null, expected struct Requires");
}

}  // namespace
}  // namespace vantrel::core::descriptor
