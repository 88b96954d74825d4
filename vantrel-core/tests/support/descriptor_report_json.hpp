// A developer's view of what the engine makes of a game descriptor on a given computer:
// the validation report and the hosting plan as one JSON document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/machine_facts.hpp"
#include "core/json/value.hpp"

namespace vantrel::test {

struct ReportRequest {
  core::MachineFacts machine;
  std::optional<std::string> installed;
  bool licence_accepted = false;
  std::optional<std::string> version;
};

// {"problems", "warnings", "hosting": {"blockers", "warnings", "licenceNotice" (only
// when there is one), "hostable", "serverPresent"}}.
[[nodiscard]] core::json::Value descriptor_report_json(const core::descriptor::GameDescriptor& descriptor,
                                                       const ReportRequest& request);

}  // namespace vantrel::test
