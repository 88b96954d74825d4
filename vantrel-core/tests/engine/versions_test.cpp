#include "core/engine/versions.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vantrel::core::engine {
namespace {

std::string plain_message(std::string_view quoted) {
  return "\"" + std::string(quoted) +
         "\" is not a version Vantrel can download: a version is numbers separated by dots, such as 1.4.5.8.";
}

std::string vendor_message(std::string_view quoted) {
  return "\"" + std::string(quoted) +
         "\" is not a version Vantrel can download: a version is letters, numbers, dots and dashes, such as "
         "2026.01.22-6f8bdbdc4.";
}

TEST(PlainVersion, NumbersSeparatedByDots) {
  for (const std::string& ok : std::vector<std::string>{"1.4.5.8", "1.2.3.4.5.6", "7", "0.0", std::string(64, '9')}) {
    EXPECT_TRUE(check_plain_version(ok).has_value()) << ok;
  }
  const std::string long_digits(65, '1');
  const std::vector<std::string> refused = {"1.2.3.4.5.6.7", "1..2", "1.", ".1", "", "r1", "1.2a", "1 2", long_digits};
  for (const std::string& bad : refused) {
    auto checked = check_plain_version(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error(), plain_message(bad.substr(0, 64)));
  }
  // The quote is cut at whole characters.
  const std::string wide(70, 'x');
  EXPECT_EQ(check_plain_version("é" + wide).error(), plain_message("é" + wide.substr(0, 63)));
}

TEST(VendorVersion, LettersDigitsDotsDashes) {
  for (const std::string& ok : std::vector<std::string>{"2026.01.22-6f8bdbdc4", "build_7", "A", std::string(64, 'a')}) {
    EXPECT_TRUE(check_vendor_version(ok).has_value()) << ok;
  }
  const std::string too_long(65, 'a');
  for (const std::string& bad : std::vector<std::string>{"-1", ".1", "_1", "1..2", "1 2", "", "1/2", "é", too_long}) {
    auto checked = check_vendor_version(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error(), vendor_message(bad.substr(0, 64)));
  }
}

TEST(VersionedUrl, FirstFailingRuleGivesTheReason) {
  struct Case {
    std::string address;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {"https://example.com/{version}/server.zip", ""},
      {"https://example.com/{version}/server-{versionDigits}.zip", ""},
      {"http://example.com/v{versionDigits}", ""},
      {"example.com/{version}", "is not a web address"},
      {"https://{version}.example.com/x", "puts the version in the site's name rather than in the path"},
      {"https://example.com}/x/{version}", "puts the version in the site's name rather than in the path"},
      {"https://example.com/server.zip", "does not say where the version goes: it needs {version} or {versionDigits}"},
      {"https://example.com/{ver}.zip",
       "uses {ver}, and the only placeholders it may use are {version} and {versionDigits}"},
      {"https://example.com/}{version}", "has a '}' that was never opened"},
      {"https://example.com/{version}}", "has a '}' that was never opened"},
      {"https://example.com/{version}/a}b/{version}", "has a '}' that was never opened"},
      {"https://example.com/{version", "has a '{' that is never closed"},
      {"https://example.com/{version}/{", "has a '{' that is never closed"},
      {"https://example.com/{{version}",
       "uses {{version}, and the only placeholders it may use are {version} and "
       "{versionDigits}"},
  };
  for (const auto& c : cases) {
    auto checked = check_versioned_url(c.address);
    if (c.reason.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.address << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.address;
      EXPECT_EQ(checked.error(), c.reason) << c.address;
    }
  }
}

TEST(VendorVersionList, ReleaseThenLatestThenFirstVersion) {
  const std::string repository = R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>com.example</groupId>
  <versioning>
    <latest>2026.02.01-beta</latest>
    <release>
      2026.01.22-6f8bdbdc4
    </release>
    <versions>
      <version>2025.12.01</version>
      <version>2026.01.22-6f8bdbdc4</version>
    </versions>
  </versioning>
</metadata>)";
  EXPECT_EQ(current_vendor_version(repository), "2026.01.22-6f8bdbdc4");

  const std::string empty_release = "<latest>3.1</latest><release> </release>";
  EXPECT_EQ(current_vendor_version(empty_release), "3.1");

  const std::string only_versions = "<versions><version>1.0</version><version>2.0</version></versions>";
  EXPECT_EQ(current_vendor_version(only_versions), "1.0");

  const std::string none = "<metadata><Release>1</Release><latest>2</Latest></metadata>";
  EXPECT_EQ(current_vendor_version(none).error(), "the vendor's list of server versions does not name a current one.");

  EXPECT_EQ(current_vendor_version("<release>1..2</release>").error(), vendor_message("1..2"));
}

TEST(XmlTagText, FirstElementTrimmed) {
  EXPECT_EQ(xml_tag_text("<a> x </a><a>y</a>", "a"), "x");
  EXPECT_EQ(xml_tag_text("</a><a>x", "a"), std::nullopt);
  EXPECT_EQ(xml_tag_text("<a id=\"1\">x</a>", "a"), std::nullopt);
  EXPECT_EQ(xml_tag_text("<a>\n\t</a>", "a"), std::nullopt);
  EXPECT_EQ(xml_tag_text("", "a"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::core::engine
