#include "supervisor/device_ws/peer/state.hpp"

namespace vantrel::supervisor::device_ws {
namespace {
std::atomic<std::uint64_t> next_peer_id_value{1};
}  // namespace

std::uint64_t take_peer_id() { return next_peer_id_value.fetch_add(1); }

std::uint64_t peek_next_peer_id() { return next_peer_id_value.load(); }

}  // namespace vantrel::supervisor::device_ws
