#include "supervisor/device_ws/tls/pem_blocks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::supervisor::device_ws {
namespace {

std::string block(const std::string& label, const std::string& body) {
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

TEST(PemBlocks, ReadsTheCompleteValidBlocksOfOneLabelInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string label;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"two certificates",
       block("CERTIFICATE", "b25l") + "junk between\n" + block("CERTIFICATE", "dHdv"),
       "CERTIFICATE",
       {"one", "two"}},
      {"a * in a body skips that block only",
       block("CERTIFICATE", "b25l") + block("CERTIFICATE", "dH*v") + block("CERTIFICATE", "dGhyZWU="),
       "CERTIFICATE",
       {"one", "three"}},
      {"a missing end marker ends the scan",
       block("CERTIFICATE", "b25l") + "-----BEGIN CERTIFICATE-----\ndHdv\n",
       "CERTIFICATE",
       {"one"}},
      {"EC PRIVATE KEY is not PRIVATE KEY", block("EC PRIVATE KEY", "b25l"), "PRIVATE KEY", {}},
      {"the label asked for",
       block("EC PRIVATE KEY", "b25l") + block("PRIVATE KEY", "dHdv"),
       "EC PRIVATE KEY",
       {"one"}},
      {"white space of any kind, padding and what follows it",
       block("CERTIFICATE",
             "d\tH\r\nd\xc2\xa0v\x0b\x0c"
             "dGg=ignored!"),
       "CERTIFICATE",
       {"twoth"}},
      {"an empty body", block("CERTIFICATE", ""), "CERTIFICATE", {""}},
      {"leftover bits dropped", block("CERTIFICATE", "b25lX"), "CERTIFICATE", {"one"}},
      {"nothing", "plain text", "CERTIFICATE", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pem_blocks(c.text, c.label), c.expected);
  }
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
