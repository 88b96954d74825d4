#include "core/descriptor/licence.hpp"

#include <gtest/gtest.h>

#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

// The required keys of the licence's documents and of its acceptance file, in both forms.
TEST(Licence, DocumentsAndAcceptanceFileHaveRequiredKeys) {
  const testing::ReadCase<Licence> cases[] = {
      {R"({"name": "EULA", "url": "https://example.com/eula", "acceptVia": null})", "",
       [](const Licence& l) { return l.documents.empty() && !l.accept_via; }},
      {R"({"name": "n", "url": "u", "documents": null})", "invalid type: null, expected a sequence"},
      {R"({"name": "n", "url": "u", "documents": [{"url": "d"}]})", "missing field `name`"},
      {R"({"name": "n", "url": "u", "documents": [{"name": "d"}]})", "missing field `url`"},
      {R"({"name": "n", "url": "u", "documents": [["d"]]})",
       "invalid length 1, expected struct LicenceDocument with 2 elements"},
      {R"({"name": "n", "url": "u", "documents": [["d", "e", "f"]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"name": "n", "url": "u", "documents": [["d", "e"]]})", "",
       [](const Licence& l) {
         return l.documents == std::vector<LicenceDocument>{{"d", "e"}};
       }},
      {R"({"name": "n", "url": "u", "acceptVia": {"file": "eula.txt"}})", "missing field `contents`"},
      {R"({"name": "n", "url": "u", "acceptVia": {"contents": "eula=true"}})", "missing field `file`"},
      {R"({"name": "n", "url": "u", "acceptVia": []})", "invalid length 0, expected struct AcceptVia with 2 elements"},
      {R"({"name": "n", "url": "u", "acceptVia": ["eula.txt"]})",
       "invalid length 1, expected struct AcceptVia with 2 elements"},
      {R"(["n", "u", [], ["eula.txt", "eula=true\n"]])", "",
       [](const Licence& l) {
         return l.accept_via == AcceptVia{"eula.txt", "eula=true\n"};
       }},
      // Present keys are read before a missing one is reported.
      {R"({"documents": [{"name": 1}]})", "invalid type: integer `1`, expected a string"},
  };
  testing::expect_read_cases<Licence>(cases);
}

}  // namespace
}  // namespace vantrel::core::descriptor
