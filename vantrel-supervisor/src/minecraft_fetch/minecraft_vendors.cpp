#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

#include <mutex>

namespace vantrel::supervisor {
namespace {

std::mutex vendors_lock;  // guards vendors_in_force
MinecraftVendors vendors_in_force;

}  // namespace

MinecraftVendors minecraft_vendors() {
  std::lock_guard guard(vendors_lock);
  return vendors_in_force;
}

void set_minecraft_vendors(MinecraftVendors vendors) {
  std::lock_guard guard(vendors_lock);
  vendors_in_force = std::move(vendors);
}

}  // namespace vantrel::supervisor
