#include "supervisor/restic/output_text.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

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
      // restic 0.18 under --json: its errors as JSON lines, of which only the sentence counts.
      {"",
       R"({"message_type":"exit_error","code":12,"message":"Fatal: wrong password or no key found"})"
       "\n",
       "Fatal: wrong password or no key found"},
      {"",
       "unable to open cache: mkdir /c: permission denied\r\n"
       R"({"message_type":"exit_error","code":1,"message":"Fatal: all source directories/files do not exist"})",
       "unable to open cache: mkdir /c: permission denied\nFatal: all source directories/files do not exist"},
      {"",
       R"({"message_type":"error","error":{"message":"open /w/x: permission denied"},"during":"archival","item":"/w/x"})",
       "open /w/x: permission denied"},
      {R"({"message_type":"exit_error","code":10,"message":"Fatal: repository does not exist"})", " \n",
       "Fatal: repository does not exist"},
      // restic's other JSON lines tell how far it got, never why it failed; JSON that is not
      // restic's stays as it was.
      {R"({"message_type":"status","percent_done":0.5})"
       "\n"
       R"({"message_type":"summary","snapshot_id":"a"})",
       "", ""},
      {"", R"({"message_type":"status","percent_done":0.5})", ""},
      {"", "{not json\n", "{not json"},
      {"", R"({"percent_done":0.5})", R"({"percent_done":0.5})"},
      // Terminal escapes go, in plain lines and in the sentences of JSON ones.
      {"", "\x1b[31mFatal:\x1b[0m red\n", "Fatal: red"},
      {"", R"({"message_type":"exit_error","code":1,"message":"Fatal: open /x\u001b[2J: gone"})",
       "Fatal: open /x: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(restic_error_text(ResticOutput{c.out, c.err, 1, std::nullopt}), c.text);
  }
}

// A restic ended from outside before it said a word (the out-of-memory killer sends SIGKILL)
// is told as such, never by the status lines it printed before.
TEST(ResticErrorText, AResticEndedBySignalBeforeItSaidWhyIsToldAsSuch) {
  const std::string status = R"({"message_type":"status","percent_done":0.25,"bytes_done":1000})"
                             "\n";
  struct Case {
    std::string out;
    std::string err;
    std::optional<int> signal;
    std::string text;
  };
  const Case cases[] = {
      {status + status, "", SIGKILL,
       "restic was killed (signal 9) before it said why; the system kills programs so when it runs out of memory."},
      {status, "", SIGSEGV, "restic was ended by signal 11 (SIGSEGV) before it said why."},
      {status, "Fatal: out of space\n", SIGKILL, "Fatal: out of space"},
      {status, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(restic_error_text(ResticOutput{c.out, c.err, std::nullopt, c.signal}), c.text);
  }
}

// What a failed run is told as: a signal that ended restic as that signal, whatever restic
// printed before; otherwise what it said, held to a few lines where it says why it failed
// (last), never pages of what it met on the way.
TEST(ResticFailureText, NamesTheSignalOrKeepsTheLastLinesWithinItsLimit) {
  std::string warnings;
  while (warnings.size() < 300 * 1024) warnings += "error: lstat /srv/w/region/r.0.0.mca: permission denied\n";
  const std::string fatal = "Fatal: unable to save snapshot: context canceled";
  // A character across the limit is not cut in two.
  const std::string long_line = "Fatal: " + std::string(992, 'x') + "\xC3\xA9" + std::string(3000, 'x');
  struct Case {
    std::string name;
    std::string err;
    std::optional<std::int32_t> exit_code;
    std::optional<int> signal;
    std::string text;
  };
  const Case cases[] = {
      {"killed after it spoke", "Fatal: out of space\n", std::nullopt, SIGKILL,
       "restic was killed (signal 9) before it said why; the system kills programs so when it runs out of memory."},
      {"a short reason", fatal + "\n", 1, std::nullopt, fatal},
      {"pages of warnings before the reason", warnings + fatal + "\n", 1, std::nullopt, ""},
      {"one line longer than the limit", long_line, 1, std::nullopt, ""},
      {"nothing said", "", 1, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = restic_failure_text(ResticOutput{"", c.err, c.exit_code, c.signal});
    if (!c.text.empty() || c.err.empty()) {
      EXPECT_EQ(text, c.text);
      continue;
    }
    EXPECT_LE(text.size(), restic_reason_limit + 4);
    if (c.name.starts_with("pages")) {
      EXPECT_TRUE(text.starts_with("\u2026\nerror: lstat ")) << text.substr(0, 80);
      EXPECT_TRUE(text.ends_with("\n" + fatal)) << text;
    } else {
      EXPECT_EQ(text, long_line.substr(0, restic_reason_limit - 1) + "\u2026");
    }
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
