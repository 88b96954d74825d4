#include "core/descriptor/port.hpp"

#include <gtest/gtest.h>

#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

// A port without `proto` is UDP, and its number is a 16-bit whole number.
TEST(Port, ReadsItsParticularShapes) {
  const testing::ReadCase<Port> cases[] = {
      {R"({"name": "game", "port": 7777})", "",
       [](const Port& p) {
         return p == Port{"game", PortProto::udp, 7777, false, std::nullopt};
       }},
      {R"({"port": 65535})", "", [](const Port& p) { return p.port == 65535; }},
      {R"({"port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port": 7777.0})", "invalid type: floating point `7777.0`, expected u16"},
      {R"({"port": null})", "invalid type: null, expected u16"},
      {R"({"name": null})", "invalid type: null, expected a string"},
      {R"({"expose": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"proto": "TCP"})", "unknown variant `TCP`, expected `tcp` or `udp`"},
      {R"({"service": null})", "", [](const Port& p) { return !p.service; }},
      {R"(["query", "tcp", 27015, true, "game"])", "",
       [](const Port& p) {
         return p == Port{"query", PortProto::tcp, 27015, true, "game"};
       }},
      {R"(["query", "tcp", 27015, true, "game", null])", "invalid length 6, expected fewer elements in array"},
  };
  testing::expect_read_cases<Port>(cases);
}

}  // namespace
}  // namespace vantrel::core::descriptor
