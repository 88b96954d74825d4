#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;

TEST(ValidateLicence, GoldenCases) {
  expect_golden({
      // Licence.
      {"licence without a name, its one document elsewhere",
       R"({"licence": {"name": "", "url": "https://example.com/terms",
                       "documents": [{"name": "EULA", "url": "https://example.com/eula"}]}})",
       {"this game has terms to accept but does not say what they are "
        "called or where to read them.",
        "this game's terms list several documents, but the single link it "
        "summarises them with is not one of them."},
       {}},
      {"licence document without a name, acceptance file outside",
       R"({"licence": {"name": "Terms", "url": "https://example.com/terms",
                       "documents": [{"name": "", "url": "https://example.com/terms"}],
                       "acceptVia": {"file": "/eula.txt", "contents": "eula=true"}}})",
       {"one of the documents in this game's terms does not say what it is "
        "called or where to read it.",
        R"(the file this game wants its acceptance written to is given as "/eula.txt", and it has to be inside the )"
        R"(server's own folder.)"},
       {}},
      {"acceptance file without a name",
       R"({"licence": {"name": "Terms", "url": "https://example.com/terms", "acceptVia": {"file": "", "contents": )"
       R"("x"}}})",
       {"the file this game wants its acceptance written to has no name."},
       {}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
