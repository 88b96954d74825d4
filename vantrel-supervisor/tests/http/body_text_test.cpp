#include "supervisor/http/body_text.hpp"

#include <gtest/gtest.h>

namespace vantrel::supervisor::http {
namespace {

TEST(BodyText, WhiteSpaceRunsBecomeSingleSpaces) {
  EXPECT_EQ(collapse_white_space("  <html>\r\n\t<body>  Bad\xC2\xA0gateway\xE3\x80\x80</body>\n\n"),
            "<html> <body> Bad gateway </body>");
  EXPECT_EQ(collapse_white_space(" \n\t "), "");
}

}  // namespace
}  // namespace vantrel::supervisor::http
