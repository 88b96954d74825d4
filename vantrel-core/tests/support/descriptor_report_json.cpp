#include "support/descriptor_report_json.hpp"

#include <nlohmann/json.hpp>

#include "core/engine/hosting.hpp"
#include "core/engine/validate/descriptor.hpp"

namespace vantrel::test {

core::json::Value descriptor_report_json(const core::descriptor::GameDescriptor& descriptor,
                                         const ReportRequest& request) {
  using core::json::Value;
  const core::engine::DescriptorReport report = core::engine::validate_descriptor(descriptor);
  const core::engine::HostingPlan plan = core::engine::plan_hosting(descriptor, request.machine, request.installed,
                                                                    request.licence_accepted, request.version);
  Value hosting = {
      {"blockers", plan.blockers},
      {"warnings", plan.warnings},
      {"hostable", plan.hostable},
      {"serverPresent", plan.server_present},
  };
  if (plan.licence_notice) hosting["licenceNotice"] = *plan.licence_notice;
  return Value{{"problems", report.problems}, {"warnings", report.warnings}, {"hosting", std::move(hosting)}};
}

}  // namespace vantrel::test
