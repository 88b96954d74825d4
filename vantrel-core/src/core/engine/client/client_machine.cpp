#include "core/engine/client/client_machine.hpp"

namespace vantrel::core::client {

ClientMachine list_store_apps(const std::vector<descriptor::ClientStore>& /*stores*/) { return ClientMachine{}; }

}  // namespace vantrel::core::client
