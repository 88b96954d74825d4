#include "core/text/percent_encode.hpp"

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

TEST(PercentEncode, EncodesEverythingOutsideTheSafeSet) {
  struct Case {
    std::string_view text;
    std::string_view modrinth;
    std::string_view component;
  };
  const Case cases[] = {
      {"s1", "s1", "s1"},
      {"/", "%2F", "%2F"},
      {"a/../b?x", "a%2F..%2Fb%3Fx", "a%2F..%2Fb%3Fx"},
      {"dev 1", "dev%201", "dev%201"},
      {"[\"1.20.1\"]", "%5B%221.20.1%22%5D", "%5B%221.20.1%22%5D"},
      {"A-z_0.9~", "A-z_0.9~", "A-z_0.9~"},
      {"!'()*", "!'()*", "%21%27%28%29%2A"},
      {"t1&x=2#f", "t1%26x%3D2%23f", "t1%26x%3D2%23f"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {std::string_view("\0", 1), "%00", "%00"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.modrinth) << c.text;
    EXPECT_EQ(url_component(c.text), c.component) << c.text;
  }
}

}  // namespace
}  // namespace vantrel::core
