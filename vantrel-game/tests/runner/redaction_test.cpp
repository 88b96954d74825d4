#include "game/runner/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::game::runner {
namespace {

struct Case {
  const char* line;
  std::vector<std::string> secrets;
  const char* redacted;
};

TEST(RedactSecrets, HidesEverySecretWhereverItStands) {
  const Case cases[] = {
      // One secret at the start, in the middle, at the end, alone, twice.
      {"hunter2 is the password", {"hunter2"}, "[redacted] is the password"},
      {"rcon.password=hunter2 (set)", {"hunter2"}, "rcon.password=[redacted] (set)"},
      {"Logging in with token eyJhbGciOi.x-y_z", {"eyJhbGciOi.x-y_z"}, "Logging in with token [redacted]"},
      {"hunter2", {"hunter2"}, "[redacted]"},
      {"a hunter2 b hunter2 c", {"hunter2"}, "a [redacted] b [redacted] c"},
      {"hunter2hunter2", {"hunter2"}, "[redacted][redacted]"},
      // Text around a secret is kept byte for byte, multi-byte text included.
      {"\xC3\xA9t\xC3\xA9-s3cr\xC3\xA9t-\xE2\x9C\x93", {"s3cr\xC3\xA9t"}, "\xC3\xA9t\xC3\xA9-[redacted]-\xE2\x9C\x93"},
      // Several secrets of a request, each wherever it occurs.
      {"admin pw: adm1n, rcon pw: rc0n, world: w",
       {"rc0n", "adm1n"},
       "admin pw: [redacted], rcon pw: [redacted], world: w"},
      // Occurrences that overlap are hidden whole, not with a piece left over.
      {"aaaaa", {"aa"}, "[redacted]"},
      {"key=ababa-aba", {"aba"}, "key=[redacted]-[redacted]"},
      // A secret that begins another one, in either order, hides the longer one whole.
      {"pass: password1", {"pass", "password1"}, "[redacted]: [redacted]"},
      {"pass: password1", {"password1", "pass"}, "[redacted]: [redacted]"},
      {"token abc123def", {"abc123", "123def"}, "token [redacted]"},
      // A secret that only appears inside a mark is not in the line and hides nothing.
      {"user hunter2 dact", {"hunter2", "dact"}, "user [redacted] [redacted]"},
      {"user hunter2", {"hunter2", "dact"}, "user [redacted]"},
      // Empty secrets and lines without secrets change nothing.
      {"nothing to hide", {"", "absent"}, "nothing to hide"},
      {"", {"x"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_secrets(c.line, c.secrets), c.redacted) << c.line;
    for (const std::string& secret : c.secrets) {
      // A secret that is a piece of the mark itself is found in every mark.
      if (!secret.empty() && kRedactedMark.find(secret) == std::string_view::npos) {
        EXPECT_EQ(redact_secrets(c.line, c.secrets).find(secret), std::string::npos) << c.line << " / " << secret;
      }
    }
  }
}

TEST(RedactSecrets, SingleSecretForm) {
  EXPECT_EQ(redact_secrets("pw=hunter2;again hunter2", "hunter2"), "pw=[redacted];again [redacted]");
  EXPECT_EQ(redact_secrets("pw=hunter2", ""), "pw=hunter2");
  EXPECT_EQ(redact_secrets("pw=hunter2", std::string_view("hunter2")), "pw=[redacted]");
}

}  // namespace
}  // namespace vantrel::game::runner
