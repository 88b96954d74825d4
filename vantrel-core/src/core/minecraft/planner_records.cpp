#include "core/minecraft/planner_records.hpp"

namespace vantrel::core::minecraft {
namespace {

using json::Presence;

constexpr json::Shape<ModRecord, 4> kModRecordShape{
    "struct ModRecord",
    "struct ModRecord with 4 elements",
    {
        json::field<&ModRecord::version_id>("versionId", Presence::required),
        json::field<&ModRecord::mc_version>("mcVersion", Presence::required),
        json::field<&ModRecord::loader>("loader", Presence::required),
        json::field<&ModRecord::file_path>("filePath", Presence::required),
    }};

}  // namespace

const std::string& planner_request_key(const PlannerRequest& request) {
  return std::visit([](const auto& form) -> const std::string& { return form.key; }, request.form);
}

json::Status read_value(const json::Node& node, ModRecord& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kModRecordShape, ctx);
}

void write_value(json::Node& out, const ModRecord& value) { json::write_record(out, value, kModRecordShape); }

}  // namespace vantrel::core::minecraft
