#include "game/host/instance/discovery.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::game::host {

namespace json = core::json;

namespace {

constexpr json::Shape<Discovery, 3> kDiscoveryShape{
    "struct Discovery",
    "struct Discovery with 3 elements",
    {
        json::field<&Discovery::endpoint>("endpoint", json::Presence::required),
        json::field<&Discovery::pid>("pid", json::Presence::required),
        json::field<&Discovery::build>("build", json::Presence::required),
    }};

// Far more than the three members take.
constexpr std::uint64_t kLargestDiscovery = 64 * 1024;

}  // namespace

json::Status read_value(const json::Node& node, Discovery& out, json::ReadContext& ctx) {
  if (node.kind != json::Node::Kind::object) return std::unexpected(json::invalid_type(node, kDiscoveryShape.expected));
  return json::read_record(node, out, kDiscoveryShape, ctx);
}

std::string discovery_text(const Discovery& record) {
  std::string out = "{\n  \"endpoint\": ";
  json::append_quoted(out, record.endpoint);
  out += fmt::format(",\n  \"pid\": {},\n  \"build\": ", record.pid);
  json::append_quoted(out, record.build);
  out += "\n}";
  return out;
}

std::optional<Discovery> read_discovery(const std::filesystem::path& folder) {
  // Only the file a host renamed into place: a link there is not followed.
  auto text = supervisor::read_record_file(folder / "host.json", kLargestDiscovery);
  if (!text) return std::nullopt;
  auto record = json::read_from_text<Discovery>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<void, std::string> write_discovery(const std::filesystem::path& folder, const Discovery& record) {
  // Left by hosts killed in the middle of their write; the host holds the lock, so no
  // other one is writing now.
  supervisor::remove_stale_atomic_temporaries(folder, "host.json");
  const std::filesystem::path path = folder / "host.json";
  if (auto written = supervisor::write_file_atomically(path, discovery_text(record)); !written) {
    // A folder there cannot be renamed over; it may hold the user's files.
    if (auto sentence = supervisor::not_regular_file_sentence(path, "host folder")) {
      return std::unexpected(fmt::format("The host could not record where it listens: {}", *sentence));
    }
    return std::unexpected(
        fmt::format("The host could not record where it listens: {}", supervisor::os_error_text(written.error())));
  }
  return {};
}

void remove_discovery_if_ours(const std::filesystem::path& folder, std::uint32_t pid) {
  if (auto record = read_discovery(folder); record && record->pid == pid) {
    (void)::unlink((folder / "host.json").c_str());
  }
}

}  // namespace vantrel::game::host
