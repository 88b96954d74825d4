#include "core/engine/validate/rules.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/engine/safe_path.hpp"

namespace vantrel::core::engine {

void DescriptorValidation::check_licence() {
  if (!d_.licence) return;
  const descriptor::Licence& licence = *d_.licence;
  if (licence.name.empty() || licence.url.empty()) {
    problem(
        "this game has terms to accept but does not say what they are "
        "called or where to read them.");
  }
  for (const descriptor::LicenceDocument& document : licence.documents) {
    if (document.name.empty() || document.url.empty()) {
      problem(
          "one of the documents in this game's terms does not say what "
          "it is called or where to read it.");
    }
  }
  if (!licence.documents.empty() &&
      std::ranges::find(licence.documents, licence.url, &descriptor::LicenceDocument::url) == licence.documents.end()) {
    problem(
        "this game's terms list several documents, but the single link "
        "it summarises them with is not one of "
        "them.");
  }
  if (licence.accept_via) {
    static constexpr std::string_view kSubject = "the file this game wants its acceptance written to";
    // An empty path names the server folder itself, which cannot be written as a file.
    if (licence.accept_via->file.empty()) problem(fmt::format("{} has no name.", kSubject));
    check_server_path(licence.accept_via->file, kSubject, report_.problems);
  }
}

}  // namespace vantrel::core::engine
