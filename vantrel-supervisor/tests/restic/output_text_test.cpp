#include "supervisor/restic/output_text.hpp"

#include <gtest/gtest.h>

namespace vantrel::supervisor::restic {
namespace {

TEST(ResticErrorText, PrefersTheTrimmedErrorStreamThenTheOutputStream) {
  struct Case {
    const char* out;
    const char* err;
    const char* text;
  };
  const Case cases[] = {
      {"ignored\n", "  Fatal: wrong password\n\n", "Fatal: wrong password"},
      {"  done  \n", " \t\n", "done"},
      {"", "", ""},
      {"\n", "\xE2\x80\x83\n", ""},  // an em space is white space too
      {"", "line one\nline two\n", "line one\nline two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(restic_error_text(ResticOutput{c.out, c.err, 1}), c.text);
  }
}

TEST(ResticOutputUnauthorized, FindsTheWordOrTheStatusAsAWholeNumber) {
  struct Case {
    const char* text;
    bool unauthorized;
  };
  const Case cases[] = {
      {"Fatal: unexpected HTTP response (401): 401 Unauthorized", true},
      {"server answered 401", true},
      {"UNAUTHORIZED", true},
      {"access is Unauthorized here", true},
      {"abc401def", true},
      {"401", true},
      {"status 4010", false},
      {"id 14012 failed", false},
      {"unexpected HTTP response (403): 403 Forbidden", false},
      {"unauthorised", false},
      {"", false},
      {"40 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(restic_output_unauthorized(c.text), c.unauthorized);
  }
}

}  // namespace
}  // namespace vantrel::supervisor::restic
